#include "td-store/agents_list.hpp"
#include "td-core/result.hpp"

#include <cstdio>
#include <cstdlib>

namespace td::store {
namespace {

constexpr std::string_view agent_host_join =
    "agent_instance a JOIN host h ON h.tenant_id = a.tenant_id AND h.id = a.host_id";

std::string health_order(std::string_view x) {
  return "array_position(ARRAY['healthy', 'pending', 'degraded', 'not_reporting', 'failed']::text[], " +
         std::string(x) + ")";
}

std::string sync_order(std::string_view x) {
  return "array_position(ARRAY['in_sync', 'updating', 'out_of_sync', 'render_error']::text[], " +
         std::string(x) + ")";
}

// Versions order by their dot-separated parts as numbers (a part's leading
// digits, -1 without any), then by their text.
std::string version_order(std::string_view x) {
  std::string v(x);
  return "ROW(COALESCE((SELECT array_agg(COALESCE(substring(p.part FROM '^[0-9]+')::numeric, -1) "
         "ORDER BY p.n) FROM unnest(string_to_array(" +
         v + ", '.')) WITH ORDINALITY AS p(part, n)), ARRAY[]::numeric[]), " + v + ")";
}

std::string bigint_order(std::string_view x) { return "(" + std::string(x) + ")::bigint"; }
std::string timestamptz_order(std::string_view x) {
  return "(" + std::string(x) + ")::timestamptz";
}

}  // namespace

const std::array<SortField, 8> agent_sort_fields = {
    SortField("external_id", "a.external_id"),
    SortField("host_name", "h.name"),
    SortField("kind", "a.kind::text"),
    SortField("health", "a.health::text", health_order),
    SortField("sync", "a.sync::text", sync_order),
    SortField("version", "a.version", version_order),
    SortField("applied_revision", "a.applied_revision_id", bigint_order),
    SortField("last_seen_at", "a.last_seen_at", timestamptz_order),
};

td::Result<PageSort, std::string> resolve_agent_sort_column(std::optional<std::string_view> text) {
  return resolve_page_sort(text, agent_sort_fields, "a.id");
}

StoreResult<std::vector<AgentPageRow>> query_agent_page(Tx& tx, const PageSort& sort,
                                                        const AgentQuery& query,
                                                        std::int64_t limit) {
  QueryParts parts = query.parts();
  std::string limit_ph = push_query_arg(parts, limit);
  // The page is picked over the narrow sort values first; only its rows are
  // then read whole, so a sort over many agents carries no wide rows.
  const std::string column(sort.field->column);
  std::string sql =
      "SELECT " + select_list<AgentPageRow>() + " FROM (SELECT a.id AS page_id, " +
      page_sort_key_column(sort) + ", (" + column + ") IS NULL AS page_null, " +
      sort.field->order_expression(column) + " AS page_order FROM " + std::string(agent_host_join) +
      " WHERE " + join_where_conditions(parts) + " ORDER BY " + page_order_by_clause(sort) +
      " LIMIT " + limit_ph +
      ") p JOIN agent_instance a ON a.id = p.page_id JOIN host h ON h.tenant_id = a.tenant_id "
      "AND h.id = a.host_id ORDER BY p.page_null, p.page_order" +
      (sort.descending ? " DESC" : "") + ", p.page_id";
  return decode_rows<AgentPageRow>(tx.run(sql, parts.args));
}

StoreResult<std::vector<AgentPageRow>> list_agent_page_default_sort(Tx& tx, const AgentQuery& query,
                                                                    std::int64_t limit) {
  auto sort = resolve_agent_sort_column(std::nullopt);
  if (!sort) {
    std::fputs("default sort\n", stderr);
    std::abort();
  }
  return query_agent_page(tx, *sort, query, limit);
}

StoreResult<std::int64_t> count_agent_page(Tx& tx, const AgentQuery& query) {
  const QueryParts& parts = query.parts();
  auto rows = tx.run("SELECT count(*) FROM " + std::string(agent_host_join) + " WHERE " +
                         join_where_conditions(parts),
                     parts.args);
  if (!rows) return store_fail(std::move(rows.error()));
  if (rows->empty()) return store_fail(StoreError::database("query returned no rows"));
  return (*rows)[0].get<std::int64_t>(0);
}

}  // namespace td::store
