/*
 * Turns a stored tenant row, the installation's default limits and the measured usage counts into
 * the record the API answers with. The limits are resolved key by key, the tenant's own value
 * first and the default second, while the usage is folded from the store's finer counts.
 * build_tenant_view does the one database read and leaves the rest to functions that need no
 * transaction. The entity tag is computed from the row alone, beside the view and not from it.
 */
#include "td-api/mgmt/platform/tenant_view.hpp"

#include <boost/json/object.hpp>

#include "td-api/common/conditional.hpp"
#include "td-api/error_map.hpp"
#include "td-api/limits.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/json_write.hpp"

namespace td::api::mgmt::platform {

namespace {

// None stands for three cases alike: the limits are not a JSON object, the key is absent, or its
// value does not read as a limit. The caller falls through to the next source in each of them.
std::optional<std::int64_t> limit_under(const boost::json::value& limits, std::string_view key) {
  const auto* object = limits.if_object();
  if (!object) return std::nullopt;
  const auto* value = object->if_contains(key);
  if (!value) return std::nullopt;
  return read_limit_value(*value);
}

std::optional<std::int64_t> effective(const boost::json::value& own,
                                      const boost::json::value& defaults, std::string_view key) {
  // Tests whether a value is present, not whether it is non-zero: an own limit of 0 stays 0 and
  // does not fall back to the default.
  if (auto mine = limit_under(own, key)) return mine;
  return limit_under(defaults, key);
}

}  // namespace

TenantLimits effective_tenant_limits(const boost::json::value& own,
                                     const boost::json::value& defaults) {
  return {.agents = effective(own, defaults, "agents"),
          .object_bytes = effective(own, defaults, "object_bytes"),
          .chat_bytes = effective(own, defaults, "chat_bytes"),
          .api_rate = effective(own, defaults, "api_rate")};
}

// Evidence and diagnostics count together against object_bytes: 3 and 4 bytes give 7.
TenantUsage tenant_usage_of(const store::TenantUsageCounts& counts) {
  return {.agents = counts.agents,
          .object_bytes = counts.evidence_bytes + counts.diagnostics_bytes,
          .chat_bytes = counts.chat_bytes};
}

Tenant tenant_view(const store::TenantRecord& row, const boost::json::value& default_limits,
                   const store::TenantUsageCounts& usage) {
  return {.id = row.id,
          .slug = row.slug,
          .display_name = row.display_name,
          .state = row.state,
          .limits = effective_tenant_limits(row.limits, default_limits),
          .usage = tenant_usage_of(usage),
          .created_at = row.created_at};
}

td::Result<Tenant, ApiError> build_tenant_view(store::Tx& tx, const store::TenantRecord& row,
                                               const boost::json::value& default_limits) {
  auto usage = store::read_tenant_usage(tx, row.id);
  if (!usage) return std::unexpected(convert_db_error_to_api_error(usage.error()));
  return tenant_view(row, default_limits, *usage);
}

std::string compute_tenant_etag(const store::TenantRecord& row) {
  boost::json::object o;
  o["id"] = row.id.to_string();
  o["slug"] = row.slug;
  o["display_name"] = row.display_name;
  o["state"] = core::enum_text(row.state);
  // The stored JSON goes in, not the limits in force, so changing agents from 5 to "5" gives a new
  // tag even if both read as the same number.
  o["limits"] = row.limits;
  return common::json_text_etag(core::to_json_text(o));
}

}  // namespace td::api::mgmt::platform
