/*
 * Runs the list views' queries, each limited to the tenant bound as $1. The two plain reads hand
 * query_rows the text from FROM onwards, and the selected columns come from the row type. The pin
 * count instead builds its SQL and its parameter list side by side, so a placeholder's number is
 * the size of that list just after its value was added.
 */
#include "td-store/views_lists.hpp"

#include <string>

#include <fmt/format.h>

#include "td-core/selector.hpp"
#include "td-core/selector_sql.hpp"
#include "td-store/pg/sql_args.hpp"

namespace td::store {

StoreResult<std::vector<SpecRevisionRecord>> select_spec_revisions_by_ids(
    Tx& tx, const Uuid& tenant_id, std::span<const std::int64_t> revision_ids) {
  // Bound as one array, so the statement's text is the same for any number of ids. An empty list
  // matches no row, and a repeated id still yields its row once.
  std::vector<std::int64_t> ids(revision_ids.begin(), revision_ids.end());
  return query_rows<SpecRevisionRecord>(
      tx, "FROM spec_revision WHERE tenant_id = $1 AND id = ANY($2::bigint[])", tenant_id, ids);
}

StoreResult<std::vector<std::int64_t>> count_pin_agents(Tx& tx, const Uuid& tenant_id,
                                                        std::span<const PinRecord> pins) {
  // Pins that are skipped below keep this 0.
  std::vector<std::int64_t> counts(pins.size(), 0);
  // Selector pins are counted in one pass over the tenant's agents, each
  // selector evaluated once per host (the materialised host list); agent
  // pins are key lookups. Values travel only as bound parameters.
  std::vector<Param> params;
  // Has to be added first, since the SQL below calls the tenant $1.
  params.emplace_back(tenant_id);
  std::vector<std::string> host_matches;  // "<predicate> AS m<i>"
  std::vector<std::string> columns;
  std::vector<std::size_t> counted;  // the pin of each column
  for (std::size_t i = 0; i < pins.size(); ++i) {
    const PinRecord& pin = pins[i];
    if (pin.agent_instance_id) {
      params.emplace_back(*pin.agent_instance_id);
      columns.push_back(
          fmt::format("(SELECT count(*) FROM agent_instance WHERE tenant_id = $1 AND id = ${})",
                      params.size()));
      counted.push_back(i);
      continue;
    }
    if (!pin.selector || !pin.agent_kinds) continue;
    auto selector = core::parse_label_selector_value(*pin.selector);
    if (!selector) continue;
    std::vector<std::string> kinds;
    for (auto kind : *pin.agent_kinds) kinds.emplace_back(core::enum_text(kind));
    params.emplace_back(std::move(kinds));
    // Taken before the selector adds its own values. If this is the first pin, the kinds are $2
    // and the selector's values start at $3, which the offset tells the predicate builder.
    const std::size_t kinds_at = params.size();
    core::SqlArgs args;
    args.offset = params.size();
    std::string predicate = core::selector_to_sql_predicate(*selector, "h.labels", args);
    for (auto& arg : args.args) params.push_back(sql_arg_param(std::move(arg)));
    // Numbers selector pins only, so it can differ from i: for an agent pin followed by a selector
    // pin, i is 1 and m is 0.
    const std::size_t m = host_matches.size();
    host_matches.push_back(fmt::format("{} AS m{}", predicate, m));
    columns.push_back(fmt::format(
        "count(*) FILTER (WHERE a.kind::text = ANY(${}::text[]) AND hm.m{})", kinds_at, m));
    counted.push_back(i);
  }
  if (columns.empty()) return counts;
  std::string sql;
  if (!host_matches.empty()) {
    sql = "WITH hm AS MATERIALIZED (SELECT h.id";
    for (const auto& match : host_matches) sql += ", " + match;
    sql += " FROM host h WHERE h.tenant_id = $1) ";
  }
  sql += "SELECT ";
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (c) sql += ", ";
    sql += columns[c];
  }
  // With agent pins alone the select list is nothing but subqueries and needs no FROM. With it,
  // the aggregates have no GROUP BY, so one row comes back even when no agent matches.
  if (!host_matches.empty())
    sql += " FROM agent_instance a JOIN hm ON hm.id = a.host_id WHERE a.tenant_id = $1";
  auto rows = tx.run(sql, params);
  if (!rows) return store_fail(std::move(rows.error()));
  if (rows->size() != 1) return counts;
  const Row row = (*rows)[0];
  for (std::size_t c = 0; c < counted.size(); ++c) {
    auto n = row.get<std::int64_t>(static_cast<int>(c));
    if (!n) return store_fail(std::move(n.error()));
    // Columns exist only for counted pins: if pin 0 was skipped and pin 1 counted, column 0
    // belongs to counts[1].
    counts[counted[c]] = *n;
  }
  return counts;
}

StoreResult<std::vector<OAuthGrantRow>> list_oauth_grants(Tx& tx, const Uuid& tenant_id,
                                                          const std::optional<Uuid>& user_id) {
  // A null user makes the second condition true for every grant; the id settles the order of
  // grants created at the same moment.
  return query_rows<OAuthGrantRow>(
      tx,
      "FROM oauth_grant g JOIN oauth_client c ON c.id = g.client_id\n"
      "WHERE g.tenant_id = $1 AND ($2::uuid IS NULL OR g.user_id = $2) "
      "ORDER BY g.created_at DESC, g.id DESC",
      tenant_id, user_id);
}

}  // namespace td::store
