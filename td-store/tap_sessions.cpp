/*
 * Ends a tap session whose time is up and reads its samples in pages, each with a single
 * statement.
 */
#include "td-store/tap_sessions.hpp"

#include "td-store/pg/pg_json.hpp"

namespace td::store {

StoreResult<std::int64_t> finish_ended_tap_session(Tx& tx, const Uuid& tenant,
                                                   const Uuid& session) {
  // The conditions sit in the update itself, so a repeated or early call matches no row and
  // returns 0. In PostgreSQL now() is the start of the transaction, so one begun before ends_at
  // does not finish the session.
  auto n = tx.execute(
      "UPDATE agent_session SET state = 'done', finished_at = now(), "
      "result = ('{\"events\":' || sample_count || '}')::json "
      "WHERE tenant_id = $1 AND id = $2 AND state = 'running' AND connector_id IS NULL "
      "AND ends_at <= now()",
      tenant, session);
  if (!n) return store_fail(std::move(n.error()));
  return *n;
}

StoreResult<std::vector<TapSample>> list_tap_samples(Tx& tx, const Uuid& tenant,
                                                     const Uuid& session, std::int32_t first,
                                                     std::int64_t limit) {
  // The bound is inclusive: after a page ending at seq 41, the next call passes 42.
  auto rows = tx.query(
      "SELECT seq, event FROM tap_sample WHERE tenant_id = $1 AND session_id = $2 AND seq >= $3 "
      "ORDER BY seq LIMIT $4",
      tenant, session, first, limit);
  if (!rows) return store_fail(std::move(rows.error()));
  std::vector<TapSample> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto seq = row.get<std::int32_t>(0);
    // One undecodable row fails the whole page.
    if (!seq) return store_fail(std::move(seq.error()));
    auto event = row.get<boost::json::value>(1);
    if (!event) return store_fail(std::move(event.error()));
    out.push_back({*seq, std::move(*event)});
  }
  return out;
}

}  // namespace td::store
