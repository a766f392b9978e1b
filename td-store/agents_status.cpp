/*
 * Reads agent history back with SQL that does the filtering, ordering and limiting, and for the
 * state counts the whole replay, while the C++ side binds arguments and turns rows into structs.
 * The two listings page by key instead of by offset: the last row a caller saw is the bound for
 * its next page. The state counts take conditions and arguments from the caller's query and add
 * their own arguments behind them. The functions share no state and can be called in any order.
 */
#include "td-store/agents_status.hpp"

#include "td-store/paging.hpp"

namespace td::store {

// A null $3 switches the bound off, and its cast gives the parameter a type. The id alone orders
// this listing, so it is also the whole page key: with ids 5, 8 and 9, a `before` of 9 and a limit
// of 1 yield 8, and passing 8 next yields 5.
StoreResult<std::vector<AgentStatusEventRow>> list_agent_status_events(
    Tx& tx, const Uuid& tenant, const Uuid& agent, const std::optional<std::int64_t>& before,
    std::int64_t limit) {
  return decode_rows<AgentStatusEventRow>(tx.query(
      "SELECT id, ts, field, from_value, to_value, detail FROM agent_status_event\n"
      "          WHERE tenant_id = $1 AND agent_instance_id = $2 AND ($3::bigint IS NULL OR id < "
      "$3) ORDER BY id DESC LIMIT $4",
      tenant, agent, before, limit));
}

StoreResult<std::vector<AgentLogEntryRow>> list_agent_log_entries(Tx& tx, const Uuid& tenant,
                                                                  const Uuid& agent,
                                                                  const AgentLogFilter& filter,
                                                                  std::int64_t limit) {
  // The time alone tells the query whether there is a bound. While it stays null, the $5 test
  // admits each row and the 0 in before_id decides nothing.
  std::optional<Timestamp> before_ts;
  std::int64_t before_id = 0;
  if (filter.before) {
    before_ts = filter.before->first;
    before_id = filter.before->second;
  }
  // The row comparison uses the same two keys as the ORDER BY, so entries sharing a timestamp are
  // not lost between pages. After (12:00, 7) the entry (12:00, 6) still qualifies; comparing ts
  // alone would drop it.
  return decode_rows<AgentLogEntryRow>(tx.query(
      "SELECT id, ts, level, source, instance_key, message, attributes FROM agent_log_entry\n"
      "          WHERE tenant_id = $1 AND agent_instance_id = $2 AND ($3::text IS NULL OR level = "
      "$3)\n"
      "          AND ($4::text IS NULL OR instance_key = $4)\n"
      "          AND ($5::timestamptz IS NULL OR (ts, id) < ($5, $6))\n"
      "          ORDER BY ts DESC, id DESC LIMIT $7",
      tenant, agent, filter.level, filter.instance_key, before_ts, before_id, limit));
}

StoreResult<std::optional<boost::json::value>> find_newest_render_failure(Tx& tx,
                                                                           const Uuid& tenant,
                                                                           const Uuid& agent) {
  // Newest means the highest id here; ts plays no part.
  auto row = tx.query_opt(
      "SELECT detail FROM agent_status_event WHERE tenant_id = $1 AND agent_instance_id = $2 "
      "AND field = 'sync' AND to_value = 'render_error' ORDER BY id DESC LIMIT 1",
      tenant, agent);
  if (!row) return store_fail(std::move(row.error()));
  if (!*row) return std::optional<boost::json::value>();
  return (*row)->get<std::optional<boost::json::value>>("detail");
}

// Sample k stands for start + k * step, and a span covers the samples from ceil((since - start) /
// step) to ceil((until - start) / step) - 1. With start 0 and step 500, a span from 1000 to 1500
// gets 2 and 3 - 1 = 2, so it counts at 1000 only: a transition exactly on a sample already shows
// the later state.
StoreResult<std::vector<AgentStateCount>> count_agent_states_over_time(
    Tx& tx, const AgentQuery& visible, std::int64_t start, std::int64_t end, std::int64_t step,
    const std::string& field) {
  QueryParts parts = visible.parts();
  const std::string conditions = join_where_conditions(parts);
  const std::string start_ph = push_query_arg(parts, start);
  const std::string end_ph = push_query_arg(parts, end);
  const std::string step_ph = push_query_arg(parts, step);
  // The CASE takes the sync column for anything but 'health', while the event filter compares the
  // text as given, so only "health" and "sync" make both halves speak of the same field.
  const std::string field_ph = push_query_arg(parts, field);
  // One pass over the visible agents' transitions of the field after the
  // first sample rather than a lookup per (sample, agent): each transition
  // holds its from-value over the samples since the one before it (or since
  // the agent was created), the current value holds from the last one on.
  // Each span adds one at its first sample and takes one away after its
  // last; the counts are the running sums of those steps.
  const std::string sql =
      "WITH visible AS MATERIALIZED (\n"
      "SELECT a.id, a.tenant_id, a.created_at,\n"
      "CASE WHEN " + field_ph + " = 'health' THEN a.health::text ELSE a.sync::text END AS current\n"
      "FROM agent_instance a JOIN host h ON h.tenant_id = a.tenant_id AND h.id = a.host_id "
      "WHERE " + conditions +
      "\n), last AS (\n"
      "SELECT count(*) - 1 AS k FROM generate_series(" + start_ph + "::bigint, " + end_ph +
      "::bigint, " + step_ph + "::bigint)\n"
      "), changes AS (\n"
      "SELECT v.id, v.created_at, COALESCE(e.from_value, v.current) AS state,\n"
      "lag(e.ts) OVER (PARTITION BY v.id ORDER BY e.ts, e.id) AS since, e.ts AS until\n"
      "FROM visible v JOIN agent_status_event e ON e.tenant_id = v.tenant_id AND "
      "e.agent_instance_id = v.id\n"
      "WHERE e.field = " + field_ph + " AND e.ts > to_timestamp(" + start_ph + "::bigint)\n"
      "), spans AS (\n"
      "SELECT created_at, state, since, until FROM changes\n"
      "UNION ALL\n"
      "SELECT v.created_at, v.current, c.since, NULL FROM visible v\n"
      "LEFT JOIN (SELECT id, max(until) AS since FROM changes GROUP BY id) c ON c.id = v.id\n"
      "), ranges AS (\n"
      "SELECT state,\n"
      "GREATEST(0, ceil((extract(epoch FROM GREATEST(since, created_at)) - " + start_ph +
      "::bigint) / " + step_ph + "::bigint))::bigint AS first,\n"
      "LEAST((SELECT k FROM last), ceil((extract(epoch FROM until) - " + start_ph +
      "::bigint) / " + step_ph + "::bigint)::bigint - 1) AS final\n"
      "FROM spans\n"
      "), steps AS (\n"
      "SELECT k, state, sum(d) AS d FROM (\n"
      "SELECT first AS k, state, 1 AS d FROM ranges WHERE first <= final\n"
      "UNION ALL\n"
      "SELECT final + 1, state, -1 FROM ranges WHERE first <= final\n"
      ") s GROUP BY k, state\n"
      "), counted AS (\n"
      "SELECT g.k, st.state,\n"
      "sum(COALESCE(s.d, 0)) OVER (PARTITION BY st.state ORDER BY g.k) AS count\n"
      "FROM generate_series(0, (SELECT k FROM last)) g(k)\n"
      "CROSS JOIN (SELECT DISTINCT state FROM steps) st\n"
      "LEFT JOIN steps s ON s.k = g.k AND s.state = st.state\n"
      ")\n"
      "SELECT to_timestamp(" + start_ph + "::bigint + k * " + step_ph +
      "::bigint) AS ts, state, count::bigint AS count\n"
      "FROM counted WHERE count > 0 ORDER BY ts, state";
  // GREATEST and LEAST skip nulls in PostgreSQL, and the query relies on it: a span without
  // `since` starts at created_at, and one without `until` runs to the last sample.
  auto rows = tx.run(sql, parts.args);
  if (!rows) return store_fail(std::move(rows.error()));
  std::vector<AgentStateCount> out;
  out.reserve(static_cast<std::size_t>(rows->size()));
  for (const auto& row : *rows) {
    // One value that cannot be read ends the call, so the caller gets the full list or an error,
    // not a part of it.
    auto ts = row.get<Timestamp>("ts");
    if (!ts) return store_fail(std::move(ts.error()));
    auto state = row.get<std::string>("state");
    if (!state) return store_fail(std::move(state.error()));
    auto count = row.get<std::int64_t>("count");
    if (!count) return store_fail(std::move(count.error()));
    out.push_back({*ts, std::move(*state), *count});
  }
  return out;
}

}  // namespace td::store
