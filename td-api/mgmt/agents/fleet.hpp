#pragma once
// The reads over the caller's whole fleet: one page of agents, the counts
// behind the list's filters, counts grouped by agent fields or host labels,
// and the counts per state over the last hours. Each runs on the blocking
// pool in one tenant transaction, sees only the agents whose hosts the
// caller may read (host.read, in the statement itself), and writes nothing.

#include <cstdint>
#include <vector>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-core/api/agents.hpp"
#include "td-core/api/page.hpp"
#include "td-core/api/queries.hpp"
#include "td-store/agents_list.hpp"

namespace td::api::mgmt::agents {

common::HandlerAnswer list_agents(auth::TenantAuth& auth, const api::AgentSortQuery& sort,
                                  const api::AgentFilterQuery& filter,
                                  const core::api::PageQuery& page);

common::HandlerAnswer list_agent_facets(auth::TenantAuth& auth,
                                        const api::AgentFilterQuery& filter);

common::HandlerAnswer agent_summary(auth::TenantAuth& auth, const api::AgentSummaryQuery& query);

common::HandlerAnswer agent_history(auth::TenantAuth& auth, const api::AgentHistoryQuery& query);

// The facet lists of one facet statement's rows, each ordered by count
// descending, then value in byte order; NULL values and counts below one
// left out.
std::vector<std::vector<api::FacetValue>> collect_facet_values(
    const std::vector<store::AgentFacetRow>& rows);

// The window of the history: `end` the request time in whole seconds, the
// step from the window (`hours`, capped by the retention cut to whole days,
// at least one) over 144 steps, at least one second.
struct HistoryWindow {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t step = 0;
};
HistoryWindow history_window(std::int64_t now_seconds, std::int64_t hours,
                             std::uint64_t retention_seconds);

}  // namespace td::api::mgmt::agents
