/*
 * Instantiates the connection records, gives two of the reads a plain function each, and words the
 * refusal for kinds that own no label keys. Both readers pass the ReadError of from_json on
 * unchanged.
 */
#include "td-core/api/connections.hpp"

#include "td-core/record/core.hpp"

TD_RECORD_INSTANTIATE(td::api::InputRecord)
TD_RECORD_INSTANTIATE(td::api::ConnectionUpdate)
TD_RECORD_INSTANTIATE(td::api::Effect)
TD_RECORD_INSTANTIATE(td::api::GitConfig)
TD_RECORD_INSTANTIATE(td::api::GrafanaConfig)
TD_RECORD_INSTANTIATE(td::api::InfobloxConfig)

namespace td::api {

td::Result<std::vector<InputRecord>, core::ReadError> read_input_records(
    const boost::json::value& value) {
  return core::from_json<std::vector<InputRecord>>(value);
}

td::Result<Effect, core::ReadError> read_effect(const boost::json::value& value) {
  return core::from_json<Effect>(value);
}

std::optional<std::string_view> label_keys_refusal(core::ConnectionKind kind) {
  switch (kind) {
    case core::ConnectionKind::grafana:
      // The view points at a string literal, so callers may keep it.
      return "grafana connections sync alert rules and own no label keys";
    case core::ConnectionKind::grafana_cloud:
      return "Grafana Cloud uses reviewed writer Secrets and owns no label keys";
    case core::ConnectionKind::infoblox:
      return "an Infoblox connection writes target sets and owns no label keys";
    // Kinds added later land here too, so one that owns no label keys needs its own case.
    default: return std::nullopt;
  }
}

}  // namespace td::api
