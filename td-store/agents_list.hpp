#pragma once
// The agent list: one page of agents joined with their hosts, filtered by
// an AgentQuery (td-store/inventory_query.hpp), sorted by one of eight
// fixed fields and continued by keyset; and the count of the filtered
// agents.
//
// The statements name no tenant of their own: a tenant's list starts its
// query with `h.tenant_id = {}`, and row-level security confines the
// transaction in any case.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/result.hpp"
#include "td-core/types/host.hpp"
#include "td-store/agents.hpp"
#include "td-store/inventory_query.hpp"

namespace td::store {

struct AgentPageRow {
  AgentInstance agent;
  std::string host_name;
  core::HostAvailability host_availability = core::HostAvailability::always_on;
  std::optional<Uuid> host_owner;
  boost::json::value host_labels;  // the host's effective labels
  std::optional<std::string> sort_key;
};

// The agent's columns, its host's over the alias `h` and the sort key of
// the page `p`.
template <>
struct RowShape<AgentPageRow> {
  using T = AgentPageRow;
  static constexpr auto columns = row_columns<T>(
      nest(&T::agent), col("host_name", &T::host_name).computed("h.name"),
      col("host_availability", &T::host_availability).computed("h.availability::text"),
      col("host_owner", &T::host_owner).computed("h.owner_team_id"),
      col("host_labels", &T::host_labels).computed("h.labels"),
      col("sort_key", &T::sort_key).of("p."));
};

// external_id (default), host_name, kind, health, sync, version,
// applied_revision, last_seen_at; tie-break a.id.
extern const std::array<SortField, 8> agent_sort_fields;

td::Result<PageSort, std::string> resolve_agent_sort_column(std::optional<std::string_view> text);

// At most `limit` agents meeting the query's conditions, in sort order.
StoreResult<std::vector<AgentPageRow>> query_agent_page(Tx& tx, const PageSort& sort,
                                                        const AgentQuery& query,
                                                        std::int64_t limit);
// The same in the default order (external_id ascending).
StoreResult<std::vector<AgentPageRow>> list_agent_page_default_sort(Tx& tx, const AgentQuery& query,
                                                                    std::int64_t limit);
// The number of agents meeting the query's conditions. A query that names
// nothing but its tenant (as a list starts, and a tenant-wide policy filter
// adds) reads the tenant's agent counts, which the database keeps as agents
// are added and removed; any other is counted agent by agent.
StoreResult<std::int64_t> count_agent_page(Tx& tx, const AgentQuery& query);

// An agent held by a rollout that is running, paused or halted, and the
// revision that rollout moves it to.
struct AgentRolloutTarget {
  Uuid agent_instance_id;
  Uuid rollout_id;
  std::int64_t to_revision_id = 0;
};

// The active rollouts' assignments of these agents (one statement; none
// for an empty list).
StoreResult<std::vector<AgentRolloutTarget>> list_agent_rollout_targets(
    Tx& tx, const Uuid& tenant, const std::vector<Uuid>& agents);

// The eight faceted fields' expressions, in the order of the filters of
// the agent list: kind, health, sync, sync_reason, version,
// desired_revision, applied_revision, pending_approval.
inline constexpr std::size_t agent_facet_count = 8;
extern const std::array<std::string_view, agent_facet_count> agent_facet_expressions;

// One value of one facet: the eight expressions' values (only the grouped
// one means anything), the GROUPING mask (the grouped facet i has bit
// 7 - i clear) and the eight counts.
struct AgentFacetRow {
  std::vector<std::optional<std::string>> values;
  std::int32_t grouping = 0;
  std::vector<std::int64_t> counts;
};

// One scan of the agents meeting the query's conditions, one row for each
// value of each faceted field; facet i counts only the agents that meet the
// filters[j] of every other facet j (each a condition assembled by program
// code over values already bound in the query; none: no filter).
StoreResult<std::vector<AgentFacetRow>> count_agent_facets(
    Tx& tx, const AgentQuery& query,
    const std::array<std::optional<std::string>, agent_facet_count>& filters);

// One group of agents: the key expressions' values and its size.
struct AgentGroupRow {
  std::vector<std::optional<std::string>> key;
  std::int64_t count = 0;
};

// The agents meeting the query's conditions grouped by the key
// expressions (program-written SQL over `a` and `h`, whose values are bound
// in the query), largest group first, equal sizes by key ascending; with
// no expression all agents form one group (none without agents).
StoreResult<std::vector<AgentGroupRow>> group_agent_page(
    Tx& tx, const AgentQuery& query, const std::vector<std::string>& key_expressions);

}  // namespace td::store
