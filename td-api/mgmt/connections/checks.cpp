#include "td-api/mgmt/connections/checks.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "td-api/connections/driver.hpp"
#include "td-api/connections/inventory/settings.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-spec/objects/placement.hpp"
#include "td-store/connection_admin.hpp"

namespace td::api::mgmt::connections {

namespace {

namespace json = boost::json;

bool is_count(const json::value& v) {
  return v.is_uint64() || (v.is_int64() && v.get_int64() >= 0);
}

bool is_percent(const json::value& v) {
  if (!v.is_number()) return false;
  const double d = v.to_number<double>();
  return d >= 0.0 && d <= 100.0;
}

bool limit_accepted(std::string_view key, const json::value& value) {
  if (key == "agents_changed_percent") return is_percent(value);
  if (key == "agents_changed_min" || key == "hosts_losing_labels" || key == "members_removed")
    return is_count(value);
  return false;
}

bool is_reserved(std::string_view key) {
  return std::find(RESERVED_LABEL_KEYS.begin(), RESERVED_LABEL_KEYS.end(), key) !=
         RESERVED_LABEL_KEYS.end();
}

}  // namespace

api::connections::ApiResult<json::value> check_connection_settings(
    const api::connections::ConnectionDriver& driver, const json::value& config,
    const std::optional<api::connections::WrittenJson>& written,
    const api::connections::SettingsPolicy& policy) {
  return driver.check_settings(
      api::connections::SettingsInput(config, written ? &*written : nullptr), policy);
}

td::Result<json::value, ApiError> check_connection_limits(const json::value& limits) {
  const auto* object = limits.if_object();
  if (object == nullptr)
    return std::unexpected(make_validation_error("connection.limits", "limits is an object", {}));
  for (const auto& entry : *object) {
    const std::string_view key = entry.key();
    if (!limit_accepted(key, entry.value()))
      return std::unexpected(make_validation_error_with_detail(
          "connection.limits", fmt::format("invalid limit {}", key), {}));
  }
  return limits;
}

td::Result<std::vector<std::string>, ApiError> check_connection_label_keys(
    const auth::TenantAuth& auth, store::Tx& tx, std::span<const std::string> keys,
    core::ConnectionKind kind) {
  std::vector<std::string> sorted(keys.begin(), keys.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

  if (auto refusal = api::connections::driver_for_kind(kind).label_key_refusal();
      refusal && !sorted.empty())
    return std::unexpected(
        make_validation_error_with_detail("connection.config", std::string(*refusal), {}));
  for (const auto& key : sorted) {
    if (!api::connections::label_key_is_valid(key) || is_reserved(key))
      return std::unexpected(make_validation_error_with_detail(
          "connection.label_key", fmt::format("{} is not a label key a connection can own", key),
          {}));
  }

  // A key a Placement sets is the placement's to write; an empty list reads
  // the spec too, so that a broken head fails the same way either way.
  auto head =
      db(render::get_head_spec_tree(render::process_spec_tree_cache(), tx, auth.tenant_id()));
  if (!head) return std::unexpected(std::move(head.error()));
  for (const auto& [path, file] : head->tree->objects) {
    const auto* placement = std::get_if<spec::Placement>(&file->object.spec);
    if (placement == nullptr) continue;
    for (const auto& [label, value] : placement->label) {
      if (std::binary_search(sorted.begin(), sorted.end(), label))
        return std::unexpected(make_validation_error_with_detail(
            "connection.label_key",
            fmt::format("label key {} belongs to Placement {}", label, file->object.metadata.name),
            {}));
    }
  }
  return sorted;
}

td::Result<std::vector<std::string>, ApiError> replace_connection_label_keys(
    store::Tx& tx, const core::Uuid& tenant_id, const core::Uuid& connection_id,
    std::span<const std::string> keys) {
  auto owned_elsewhere = [&]() -> td::Result<void, ApiError> {
    auto taken = db(store::find_label_key_owned_elsewhere(tx, tenant_id, connection_id, keys));
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken)
      return std::unexpected(
          make_api_error_with_detail(409, "connection.key_taken",
                                     fmt::format("another connection owns label key {}", **taken)));
    return {};
  };
  if (auto free = owned_elsewhere(); !free) return std::unexpected(std::move(free.error()));
  auto released = db(store::release_label_keys_except(tx, tenant_id, connection_id, keys));
  if (!released) return std::unexpected(std::move(released.error()));
  if (auto claimed = db(store::claim_label_keys(tx, tenant_id, connection_id, keys)); !claimed)
    return std::unexpected(std::move(claimed.error()));
  // A claim that another transaction committed while this insert waited
  // for it is skipped by the insert; asking again (a new statement sees
  // that commit) refuses the request rather than answering keys it does
  // not own.
  if (auto free = owned_elsewhere(); !free) return std::unexpected(std::move(free.error()));
  return std::move(*released);
}

}  // namespace td::api::mgmt::connections
