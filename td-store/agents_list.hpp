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
// The number of agents meeting the query's conditions.
StoreResult<std::int64_t> count_agent_page(Tx& tx, const AgentQuery& query);

}  // namespace td::store
