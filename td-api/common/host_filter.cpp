/*
 * Builds the SQL conditions that host and agent lists share, then has Cedar confirm the rows that
 * came back. A list starts its query with the tenant and policy conditions, adds the selector
 * parsed from the request and the cursor's keyset, runs it, and hands the returned hosts to the
 * re-check. The order of these steps matters, because the conditions bind into one argument list
 * and so number their placeholders in the order they are added.
 */
#include "td-api/common/host_filter.hpp"

#include <fmt/format.h>

#include "td-api/auth/checks.hpp"
#include "td-authz/plan.hpp"
#include "td-core/unicode.hpp"

namespace td::api::common {

td::Result<std::optional<core::Selector>, ApiError> read_list_selector(
    const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // A view into the caller's string, so "  " ends up empty and counts as no selector instead of
  // reaching the parser and failing there.
  const std::string_view trimmed = core::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  auto parsed = core::parse_selector_expression(trimmed);
  if (!parsed)
    return std::unexpected(make_api_error(400, "selector.invalid", parsed.error().message));
  return std::optional<core::Selector>(std::move(*parsed));
}

template <class Rows>
store::ListQuery<Rows> start_host_query_filter(const auth::TenantAuth& auth, auth::Action action) {
  store::ListQuery<Rows> query;
  query.where("h.tenant_id = {}", auth.tenant_id());
  // The filter writes into the query's own argument list, which is why its placeholders follow on
  // from the tenant's $1.
  query.where_generated([&](std::string_view alias, core::SqlArgs& args) {
    return authz::authz_list_filter_sql(auth.access, action, alias, args);
  });
  return query;
}

template <class Rows>
void push_host_label_selector_sql(store::ListQuery<Rows>& query, const core::Selector& selector) {
  query.where_labels_match(selector);
}

td::Result<void, ApiError> check_sql_filter_rows_by_cedar(
    const auth::TenantAuth& auth, auth::Action action,
    std::span<const authz::AuthzResource> hosts) {
  if (hosts.empty()) return {};
  // Two levels of outcome: the result itself fails when the policies could not be evaluated, while
  // its value holds the denials.
  auto denied = auth::check_authz_allowed_for_resource(auth, action, hosts);
  if (!denied) return std::unexpected(std::move(denied.error()));
  if (denied->empty()) return {};
  return std::unexpected(make_authz_evaluation_error(fmt::format(
      "{} of {} rows of the SQL filter denied by Cedar", denied->size(), hosts.size())));
}

std::string format_sort_spec(const store::PageSort& sort) {
  // Descending by host_name gives "-host_name", the same form the sort resolver reads. The field
  // pointer must be set.
  return (sort.descending ? "-" : "") + std::string(sort.field->name);
}

template <class Rows>
void push_keyset_condition(store::ListQuery<Rows>& query, const store::PageSort& sort,
                           const std::optional<std::string>& key, const core::Uuid& id) {
  query.continue_after(sort, key, id);
}

// These match the extern template declarations in the header; a new row type needs both, or its
// callers will not link.
template store::AgentQuery start_host_query_filter<store::AgentRowsTag>(const auth::TenantAuth&,
                                                                        auth::Action);
template store::HostQuery start_host_query_filter<store::HostRowsTag>(const auth::TenantAuth&,
                                                                      auth::Action);
template void push_host_label_selector_sql(store::AgentQuery&, const core::Selector&);
template void push_host_label_selector_sql(store::HostQuery&, const core::Selector&);
template void push_keyset_condition(store::AgentQuery&, const store::PageSort&,
                                    const std::optional<std::string>&, const core::Uuid&);
template void push_keyset_condition(store::HostQuery&, const store::PageSort&,
                                    const std::optional<std::string>&, const core::Uuid&);

}  // namespace td::api::common
