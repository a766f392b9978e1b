/*
 * Stores a runner's answer to an explore request at most once: the row is locked, an existing
 * answer is returned untouched, and storing a new one also scrubs the request's secrets in the
 * same transaction.
 */
#include "td-store/runner_answers.hpp"

#include "td-store/json_text.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

StoreResult<std::optional<StoredExploreAnswer>> store_explore_answer_once(
    Tx& tx, const Uuid& tenant_id, const Uuid& runner_id, const Uuid& request_id,
    const boost::json::value& answer) {
  auto locked = query_opt_row<ExploreRequest>(
      tx,
      "FROM explore_request WHERE tenant_id = $1 AND id = $2 AND agent_instance_id = $3 "
      "FOR UPDATE",
      tenant_id, request_id, runner_id);
  if (!locked) return store_fail(std::move(locked.error()));
  // An unknown request and one addressed to another runner look the same to the caller.
  if (!*locked) return std::nullopt;
  StoredExploreAnswer out{std::move(**locked), false};
  if (out.request.answer) return out;
  auto r = tx.execute(
      "UPDATE explore_request SET answered_at = now(), answer = $3::json, "
      "claimed_at = coalesce(claimed_at, now()) WHERE tenant_id = $1 AND id = $2 "
      "AND answered_at IS NULL",
      tenant_id, request_id, json_column_text(answer));
  if (!r) return store_fail(std::move(r.error()));
  out.stored = *r == 1;
  // The runner has the opening's secrets now; the stored copy keeps none.
  if (out.stored)
    if (auto scrubbed = scrub_explore_request_secrets(tx, tenant_id, request_id); !scrubbed)
      return store_fail(std::move(scrubbed.error()));
  // The request in the result is the row as read, before the update and the scrub.
  return out;
}

}  // namespace td::store
