/*
 * Hands a runner its pending requests in two statements on the caller's transaction. A locking
 * select picks the candidates, a loop drops the openings and trials that exceed the capacity, and
 * an update stamps the rest and returns them. The select's row locks last until that transaction
 * ends, so the choice still holds when the update runs.
 */
#include "td-store/explore_poll.hpp"

#include <string>

#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/rows.hpp"

namespace td::store {

StoreResult<std::vector<ExploreRequest>> claim_explore_requests(Tx& tx, const Uuid& tenant_id,
                                                                const Uuid& runner_id,
                                                                std::uint32_t capacity) {
  auto candidates = tx.query(
      "SELECT id, op FROM explore_request "
      "WHERE tenant_id = $1 AND agent_instance_id = $2 AND claimed_at IS NULL "
      "AND answered_at IS NULL "
      "ORDER BY created_at, id LIMIT $3 FOR UPDATE SKIP LOCKED",
      tenant_id, runner_id, EXPLORE_CLAIM_LIMIT);
  if (!candidates) return store_fail(std::move(candidates.error()));
  std::vector<Uuid> kept;
  std::uint32_t room = capacity;
  for (const auto& row : *candidates) {
    RowReader r(row);
    auto id = r.get<Uuid>("id");
    auto op = r.get<std::string>("op");
    if (auto st = r.status(); !st) return store_fail(st.error());
    if (op == EXPLORE_OP_OPEN || op == EXPLORE_OP_TRY) {
      // Skipping rather than stopping lets later requests through: capacity 1 with open, open, do
      // keeps the first open and the do.
      if (room == 0) continue;
      --room;
    }
    kept.push_back(id);
  }
  if (kept.empty()) return std::vector<ExploreRequest>{};
  // RETURNING promises no order, so the outer select sorts again by the candidates' keys.
  return decode_rows<ExploreRequest>(
      tx.query("WITH claimed AS ("
               "  UPDATE explore_request SET claimed_at = now() "
               "  WHERE tenant_id = $1 AND id = ANY($2) "
               "  RETURNING id, session_id, op, body, claimed_at, answer, "
               "    created_at AS queued_at) "
               "SELECT id, session_id, op, body, claimed_at, answer FROM claimed "
               "ORDER BY queued_at, id",
               tenant_id, kept));
}

}  // namespace td::store
