#pragma once
// What every list over hosts, or over agents joined with their hosts
// (alias `h`), shares: the start of its conditions (the tenant, then what
// the caller's policies let it reach), label selectors over the hosts'
// effective labels, the re-check of the rows such a list returned, and
// the keyset of its sort.
//
//   auto query = start_host_query_filter<store::AgentRowsTag>(auth, Action::host_read);
//   push_host_label_selector_sql(query, selector);
//   ...
//   if (cursor) push_keyset_condition(query, sort, cursor->key, cursor->id);
//   auto rows = store::query_agent_page(tx, sort, query, fetch);
//   if (auto seen = check_sql_filter_rows_by_cedar(auth, Action::host_read, hosts); !seen) ...

#include <optional>
#include <span>
#include <string>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/error.hpp"
#include "td-authz/engine.hpp"
#include "td-core/result.hpp"
#include "td-core/selector.hpp"
#include "td-core/uuid.hpp"
#include "td-store/inventory_query.hpp"

namespace td::api::common {

// "h.tenant_id = $1" with the tenant id, then the caller's list filter for
// the action over the hosts `h`, with its own bound values ("FALSE" for an
// action that cannot list).
template <class Rows>
store::ListQuery<Rows> start_host_query_filter(const auth::TenantAuth& auth, auth::Action action);

// One condition over `h.labels` holding the selector's requirements, its
// values bound after those already in the query.
template <class Rows>
void push_host_label_selector_sql(store::ListQuery<Rows>& query, const core::Selector& selector);

// The `selector` query value of a host or agent list: none when absent or
// blank, else its parsed requirements; one that does not parse answers 400
// "selector.invalid" with the parser's reason.
td::Result<std::optional<core::Selector>, ApiError> read_list_selector(
    const std::optional<std::string>& text);

// The policies decide on every host a filtered list returned, in one batch.
// A denied host, like a failed evaluation, answers 500
// "authz.evaluation_failed"; the log tells "<n> of <m> rows of the SQL
// filter denied by Cedar". A denied row is never just left out.
td::Result<void, ApiError> check_sql_filter_rows_by_cedar(
    const auth::TenantAuth& auth, auth::Action action, std::span<const authz::AuthzResource> hosts);

// The canonical text of a sort: "-" and the field when descending, else
// the field; a keyset cursor names it.
std::string format_sort_spec(const store::PageSort& sort);

// Only the rows after the cursor's row (sort value `key`, none for SQL
// null, and `id`) in the order of `sort`: NULL values last in both
// directions, ties by the tie-break ascending.
template <class Rows>
void push_keyset_condition(store::ListQuery<Rows>& query, const store::PageSort& sort,
                           const std::optional<std::string>& key, const core::Uuid& id);

extern template store::AgentQuery start_host_query_filter<store::AgentRowsTag>(
    const auth::TenantAuth&, auth::Action);
extern template store::HostQuery start_host_query_filter<store::HostRowsTag>(
    const auth::TenantAuth&, auth::Action);
extern template void push_host_label_selector_sql(store::AgentQuery&, const core::Selector&);
extern template void push_host_label_selector_sql(store::HostQuery&, const core::Selector&);
extern template void push_keyset_condition(store::AgentQuery&, const store::PageSort&,
                                           const std::optional<std::string>&, const core::Uuid&);
extern template void push_keyset_condition(store::HostQuery&, const store::PageSort&,
                                           const std::optional<std::string>&, const core::Uuid&);

}  // namespace td::api::common
