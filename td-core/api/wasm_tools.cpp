#include "td-core/api/wasm_tools.hpp"

#include <map>
#include <set>

#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"

TD_RECORD_INSTANTIATE(td::api::VrlModuleRequest)
TD_RECORD_INSTANTIATE(td::api::VrlResponse)
TD_RECORD_INSTANTIATE(td::api::ParseModuleRequest)
TD_RECORD_INSTANTIATE(td::api::ParseRawResponse)
TD_RECORD_INSTANTIATE(td::api::SampleResult)
TD_RECORD_INSTANTIATE(td::api::VectorVrlRequest)
TD_RECORD_INSTANTIATE(td::api::TelegrafParseRequest)
TD_RECORD_INSTANTIATE(td::api::TelegrafParseResult)

namespace td::api {

namespace {

// The first reading of an answer: only `error` matters.
struct ErrorEnvelope {
  std::optional<std::string> error;
  static constexpr auto describe() {
    return record<ErrorEnvelope>("ErrorEnvelope", {}, field("error", &ErrorEnvelope::error));
  }
};

}  // namespace

td::Result<std::variant<VrlResponse, VrlRejection>, VrlInvalidAnswer> read_vrl_answer(
    std::string_view bytes) {
  auto value = core::read_json(bytes);
  if (!value) return std::unexpected(VrlInvalidAnswer{value.error().message()});
  auto envelope = core::from_json<ErrorEnvelope>(*value);
  if (!envelope) return std::unexpected(VrlInvalidAnswer{envelope.error().detail()});
  if (envelope->error) return VrlRejection{std::move(*envelope->error)};
  auto response = core::from_json<VrlResponse>(*value);
  if (!response) return std::unexpected(VrlInvalidAnswer{response.error().detail()});
  return std::move(*response);
}

namespace {

std::string_view value_type_name(const boost::json::value& value) {
  if (value.is_bool()) return "boolean";
  if (value.is_int64() || value.is_uint64()) return "integer";
  if (value.is_double()) return "float";
  if (value.is_string()) return "string";
  return "other";
}

boost::json::array text_array(const std::set<std::string>& texts) {
  boost::json::array out;
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

}  // namespace

boost::json::object summarize_parse_results(std::span<const SampleResult> results) {
  std::int64_t metrics = 0;
  std::int64_t errors = 0;
  std::set<std::string> tag_keys;
  std::set<std::string> field_keys;
  std::map<std::string, std::set<std::string>> types;
  for (const auto& result : results) {
    if (result.error) ++errors;
    for (const auto& metric : result.metrics) {
      ++metrics;
      for (const auto& [key, value] : metric.tags) tag_keys.insert(key);
      for (const auto& [key, value] : metric.fields) {
        field_keys.insert(key);
        types[key].emplace(value_type_name(value));
      }
    }
  }
  boost::json::object conflicts;
  for (const auto& [key, names] : types)
    if (names.size() > 1) conflicts[key] = text_array(names);
  return boost::json::object{{"metrics", metrics},
                             {"tag_keys", text_array(tag_keys)},
                             {"field_keys", text_array(field_keys)},
                             {"type_conflicts", std::move(conflicts)},
                             {"errors", errors}};
}

}  // namespace td::api
