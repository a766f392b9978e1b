/*
 * Keeps the session and request rows through which a waiting user and a runner exchange work. A
 * session is open while closed_at is null; a request moves on as claimed_at, answered_at and
 * answer are filled. Closing a session ties the parts together: it marks the row, answers what is
 * still pending, wakes the waiters and blanks stored secrets, all in the caller's transaction. The
 * housekeeping queries at the end take no tenant and span all of them.
 */
#include "td-store/explore.hpp"

#include "td-store/json_text.hpp"
#include "td-store/pg/notify.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/rows.hpp"

namespace td::store {

StoreResult<std::optional<ExploreSession>> create_explore_session(Tx& tx, const Uuid& tenant_id,
                                                                  const NewExploreSession& s) {
  // Every unique index is an arbiter: with `id` alone as the target, two
  // creations of one id racing each other fail on the (tenant_id, id)
  // index instead of the later one finding the id taken.
  static const std::string sql =
      "INSERT INTO explore_session (id, tenant_id, agent_instance_id, "
      "kind, created_by, start_url, allow_hosts, app) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8) "
      "ON CONFLICT DO NOTHING RETURNING " +
      select_list<ExploreSession>();
  // A conflict makes RETURNING yield no row, so a taken id arrives as an empty optional and not as
  // an error. Columns the insert leaves out, such as created_at, come back as the database set
  // them.
  return decode_opt_row<ExploreSession>(tx.query_opt(
      sql, s.id, tenant_id, s.runner_id, s.kind, s.created_by, s.start_url, s.allow_hosts, s.app));
}

StoreResult<std::optional<ExploreSession>> fetch_explore_session_rows(Tx& tx, const Uuid& tenant_id,
                                                                      const Uuid& session_id) {
  return find_tenant_row<ExploreSession>(tx, tenant_id, session_id);
}

StoreResult<std::vector<ExploreSession>> list_user_explore_sessions(Tx& tx, const Uuid& tenant_id,
                                                                    const Uuid& user_id) {
  return query_rows<ExploreSession>(
      tx,
      "FROM explore_session WHERE tenant_id = $1 "
      "AND created_by = $2 AND kind = 'session' AND closed_at IS NULL "
      "ORDER BY created_at DESC, id DESC",
      tenant_id, user_id);
}

// The result holds counts, not sessions. A caller looking up a runner that is missing from the map
// must read that as zero.
StoreResult<std::map<Uuid, std::int64_t>> select_explore_session(Tx& tx, const Uuid& tenant_id) {
  auto rows = tx.query(
      "SELECT agent_instance_id, count(*) AS open FROM explore_session "
      "WHERE tenant_id = $1 AND closed_at IS NULL GROUP BY agent_instance_id",
      tenant_id);
  if (!rows) return store_fail(std::move(rows.error()));
  std::map<Uuid, std::int64_t> out;
  for (const auto& row : *rows) {
    RowReader r(row);
    auto runner = r.get<Uuid>("agent_instance_id");
    auto open = r.get<std::int64_t>("open");
    // One status check covers both reads above, so it has to come before their values are used.
    if (auto st = r.status(); !st) return store_fail(st.error());
    out.emplace(runner, open);
  }
  return out;
}

// This postpones the 10 minute idle limit of list_stale_explore_sessions but not its 30 minute
// limit, which counts from creation. An unknown session updates no row and still succeeds.
StoreResult<void> touch_explore_session(Tx& tx, const Uuid& tenant_id, const Uuid& session_id) {
  auto r = tx.execute(
      "UPDATE explore_session SET last_used_at = now() "
      "WHERE tenant_id = $1 AND id = $2",
      tenant_id, session_id);
  if (!r) return store_fail(std::move(r.error()));
  return {};
}

// A claimed request still counts until it is answered. "close" is left out because
// close_explore_session leaves such requests unanswered, and they would otherwise keep the session
// looking busy.
StoreResult<bool> explore_session_has_pending_request(Tx& tx, const Uuid& tenant_id,
                                                      const Uuid& session_id) {
  return tx.query_value<bool>(
      "SELECT EXISTS (SELECT 1 FROM explore_request WHERE tenant_id = $1 AND session_id = $2 "
      "AND answered_at IS NULL AND op <> 'close')",
      tenant_id, session_id);
}

StoreResult<void> notify_explore_waiter(Tx& tx, const Uuid& id) {
  auto r = publish_notification(tx, EXPLORE_WAKE_CHANNEL, id.to_string());
  if (!r) return store_fail(std::move(r.error()));
  return {};
}

StoreResult<Uuid> insert_explore_request(Tx& tx, const Uuid& tenant_id, const Uuid& session_id,
                                         const Uuid& runner_id, std::string_view op,
                                         const boost::json::value& body) {
  // A v7 id starts with a timestamp, so the id works as a tie-breaker close to creation order
  // where queries sort by created_at, id.
  const Uuid id = Uuid::v7();
  auto r = tx.execute(
      "INSERT INTO explore_request (id, tenant_id, session_id, agent_instance_id, op, body) "
      "VALUES ($1, $2, $3, $4, $5, $6::json)",
      id, tenant_id, session_id, runner_id, op, json_column_text(body));
  if (!r) return store_fail(std::move(r.error()));
  if (auto n = notify_explore_waiter(tx, runner_id); !n) return store_fail(std::move(n.error()));
  return id;
}

StoreResult<std::optional<ExploreRequest>> select_explore_request(Tx& tx, const Uuid& tenant_id,
                                                                  const Uuid& request_id) {
  return find_tenant_row<ExploreRequest>(tx, tenant_id, request_id);
}

// The claim test is part of the DELETE and not a separate read before it, so no claim can slip in
// between the check and the removal.
StoreResult<std::int64_t> delete_unclaimed_explore_request(Tx& tx, const Uuid& tenant_id,
                                                           const Uuid& request_id) {
  return tx.execute(
      "DELETE FROM explore_request WHERE tenant_id = $1 AND id = $2 AND claimed_at IS NULL",
      tenant_id, request_id);
}

StoreResult<bool> close_explore_session(Tx& tx, const Uuid& tenant_id, const Uuid& session_id,
                                        std::string_view reason) {
  // The condition on closed_at makes exactly one closer win; a second one
  // (the user and the job at once) waits for the first and then finds the
  // session closed.
  auto closed = tx.execute(
      "UPDATE explore_session SET closed_at = now(), close_reason = $3 "
      "WHERE tenant_id = $1 AND id = $2 AND closed_at IS NULL",
      tenant_id, session_id, reason);
  if (!closed) return store_fail(std::move(closed.error()));
  // Returning here keeps a losing closer from answering, notifying or scrubbing a second time.
  if (*closed == 0) return false;

  // UPDATE ... RETURNING cannot be ordered, hence the CTE: the outer SELECT lists the ids oldest
  // first and the waiters are notified in that order. Reason "idle" gives the error "the session
  // ended (idle)". Claimed and unclaimed requests are both answered, and claimed_at stays as it
  // was.
  auto answered = decode_column<Uuid>(tx.query(
      "WITH answered AS ("
      "  UPDATE explore_request SET answered_at = now(), "
      "    answer = jsonb_build_object('error', 'the session ended (' || $3 || ')')::json "
      "  WHERE tenant_id = $1 AND session_id = $2 AND answered_at IS NULL AND op <> 'close' "
      "  RETURNING id, created_at) "
      "SELECT id FROM answered ORDER BY created_at, id",
      tenant_id, session_id, reason));
  if (!answered) return store_fail(std::move(answered.error()));
  for (const auto& id : *answered) {
    if (auto n = notify_explore_waiter(tx, id); !n) return store_fail(std::move(n.error()));
  }
  // Requests that the runner never answered may still hold secrets, so the whole session is
  // scrubbed here whatever state its requests are in.
  if (auto scrubbed = scrub_explore_session_secrets(tx, tenant_id, session_id); !scrubbed)
    return store_fail(std::move(scrubbed.error()));
  return true;
}

namespace {

// Empties the password and the cookie values of one browser target.
void scrub_browser(boost::json::value* browser) {
  // A null pointer stands for a missing "browser" member, as if_contains returns it. The body's
  // shape is not assumed: a part of another JSON type is skipped and stays unchanged.
  auto* object = browser ? browser->if_object() : nullptr;
  if (object == nullptr) return;
  if (auto* auth = object->if_contains("httpAuth"); auth && auth->is_object()) {
    if (auto* password = auth->as_object().if_contains("password"); password)
      *password = "";
  }
  if (auto* cookies = object->if_contains("cookies"); cookies && cookies->is_array()) {
    // Just the value is emptied: {"name": "sid", "value": "x"} keeps its name and gets "value":
    // "".
    for (auto& cookie : cookies->as_array()) {
      if (!cookie.is_object()) continue;
      if (auto* value = cookie.as_object().if_contains("value"); value) *value = "";
    }
  }
}

}  // namespace

// Works on its own copy, which lets scrub_bodies compare the result with the original. The target
// sits either at body.browser or at body.test.browser, and both places are handled. Scrubbing a
// scrubbed body changes nothing.
boost::json::value scrub_explore_request_body(boost::json::value body) {
  auto* object = body.if_object();
  if (object == nullptr) return body;
  scrub_browser(object->if_contains("browser"));
  if (auto* test = object->if_contains("test"); test && test->is_object())
    scrub_browser(test->as_object().if_contains("browser"));
  return body;
}

namespace {

struct StoredBody {
  Uuid id;
  boost::json::value body;
};

}  // namespace

// The specialization has to stand in the template's own namespace, so the unnamed namespace is
// closed before it and reopened after it.
template <>
struct RowShape<StoredBody> {
  using T = StoredBody;
  static constexpr std::string_view table = "explore_request";
  static constexpr auto columns = row_columns<T>(col("id", &T::id), col("body", &T::body));
};

namespace {

StoreResult<void> scrub_bodies(Tx& tx, const Uuid& tenant_id, std::vector<StoredBody> rows) {
  for (auto& row : rows) {
    auto scrubbed = scrub_explore_request_body(row.body);
    // Bodies without secrets, or scrubbed earlier at the answer, compare equal and cost no write
    // when the session closes.
    if (scrubbed == row.body) continue;
    auto r =
        tx.execute("UPDATE explore_request SET body = $3::json WHERE tenant_id = $1 AND id = $2",
                   tenant_id, row.id, json_column_text(scrubbed));
    if (!r) return store_fail(std::move(r.error()));
  }
  return {};
}

}  // namespace

// The stored values are overwritten for good, so this must not run while the runner still has to
// read them. An unknown request, or one with another op, gives no rows and succeeds.
StoreResult<void> scrub_explore_request_secrets(Tx& tx, const Uuid& tenant_id,
                                                const Uuid& request_id) {
  auto rows = query_rows<StoredBody>(
      tx, "FROM explore_request WHERE tenant_id = $1 AND id = $2 AND op IN ('open', 'try')",
      tenant_id, request_id);
  if (!rows) return store_fail(std::move(rows.error()));
  return scrub_bodies(tx, tenant_id, std::move(*rows));
}

StoreResult<void> scrub_explore_session_secrets(Tx& tx, const Uuid& tenant_id,
                                                const Uuid& session_id) {
  auto rows = query_rows<StoredBody>(
      tx,
      "FROM explore_request WHERE tenant_id = $1 AND session_id = $2 AND op IN ('open', 'try')",
      tenant_id, session_id);
  if (!rows) return store_fail(std::move(rows.error()));
  return scrub_bodies(tx, tenant_id, std::move(*rows));
}

// The EXISTS test spares sessions whose opening the runner has not claimed yet, since it cannot
// report what it has not picked up. An empty reported_open makes ANY false for each row, so all
// sessions with a claimed "open" or "try" are returned. A session with just a "run" request is not
// selected.
StoreResult<std::vector<Uuid>> select_lost_explore_sessions(
    Tx& tx, const Uuid& tenant_id, const Uuid& runner_id, const std::vector<Uuid>& reported_open) {
  return decode_column<Uuid>(tx.query(
      "SELECT s.id FROM explore_session s "
      "WHERE s.tenant_id = $1 AND s.agent_instance_id = $2 AND s.closed_at IS NULL "
      "AND NOT (s.id = ANY($3)) "
      "AND EXISTS (SELECT 1 FROM explore_request r WHERE r.tenant_id = s.tenant_id "
      "  AND r.session_id = s.id AND r.op IN ('open', 'try') AND r.claimed_at IS NOT NULL) "
      "ORDER BY s.created_at, s.id",
      tenant_id, runner_id, reported_open));
}

// Unlike close_explore_session, this sends no notification itself. A session counts as a desktop
// one when its app is set. claimed_at is filled together with the answer, so the request no longer
// looks unclaimed, for instance to delete_unclaimed_explore_request. The cast on $3 is needed
// because jsonb_build_object accepts arguments of any type and gives the parameter none.
StoreResult<std::vector<FailedExploreRequest>> fail_pending_desktop_requests(
    Tx& tx, const Uuid& tenant_id, const Uuid& runner_id, std::string_view error_text) {
  static const std::string sql =
      "WITH failed AS ("
      "  UPDATE explore_request r SET claimed_at = coalesce(r.claimed_at, now()), "
      "    answered_at = now(), answer = jsonb_build_object('error', $3::text)::json "
      "  FROM explore_session s "
      "  WHERE r.tenant_id = $1 AND r.agent_instance_id = $2 AND r.claimed_at IS NULL "
      "    AND r.answered_at IS NULL AND r.op <> 'close' "
      "    AND s.tenant_id = r.tenant_id AND s.id = r.session_id "
      "    AND s.kind IN ('session', 'try') AND s.app IS NOT NULL "
      "  RETURNING r.id, r.session_id, r.created_at) "
      "SELECT " +
      select_list<FailedExploreRequest>() + " FROM failed ORDER BY created_at, id";
  return decode_rows<FailedExploreRequest>(tx.query(sql, tenant_id, runner_id, error_text));
}

// The runner id is part of the match, so a runner naming another runner's request gets an empty
// result, the same as for an unknown id.
StoreResult<std::optional<Uuid>> select_explore_run_creator(Tx& tx, const Uuid& tenant_id,
                                                            const Uuid& request_id,
                                                            const Uuid& runner_id) {
  return decode_opt_row<Uuid>(
      tx.query_opt("SELECT s.created_by FROM explore_request r "
                   "JOIN explore_session s ON s.tenant_id = r.tenant_id AND s.id = r.session_id "
                   "WHERE r.tenant_id = $1 AND r.id = $2 AND r.agent_instance_id = $3 "
                   "AND r.op = 'run'",
                   tenant_id, request_id, runner_id),
      [](const Row& row) { return row.get<Uuid>(0); });
}

// Once the trial has been scrubbed, the test returned here carries the emptied password and cookie
// values.
StoreResult<std::optional<boost::json::value>> select_trial_request_test(Tx& tx,
                                                                         const Uuid& tenant_id,
                                                                         const Uuid& session_id) {
  auto row = tx.query_opt(
      "SELECT body -> 'test' AS test FROM explore_request "
      "WHERE tenant_id = $1 AND session_id = $2 AND op = 'try' "
      "ORDER BY created_at, id LIMIT 1",
      tenant_id, session_id);
  if (!row) return store_fail(std::move(row.error()));
  // The outer optional is empty when there is no "try" request. A row whose body lacks "test"
  // holds SQL NULL instead, which the optional read below turns into the same empty result.
  if (!*row) return std::optional<boost::json::value>();
  return (*row)->get<std::optional<boost::json::value>>("test");
}

// Created 20 minutes ago and last used 12 minutes ago gives "idle"; created 35 minutes ago and
// used just now gives "expired". When both limits are passed the age is tested first, so the
// reason is "expired". Nothing is closed here, and a session closed in the meantime makes
// close_explore_session return false.
StoreResult<std::vector<StaleExploreSession>> list_stale_explore_sessions(Tx& tx) {
  return query_rows<StaleExploreSession>(tx,
                                         "FROM explore_session WHERE closed_at IS NULL "
                                         "AND (last_used_at < now() - interval '10 minutes' "
                                         "  OR created_at < now() - interval '30 minutes') "
                                         "ORDER BY created_at, id");
}

// Open sessions need no test of their own: a null closed_at makes the comparison null, which does
// not match.
StoreResult<std::int64_t> delete_closed_explore_sessions(Tx& tx) {
  return tx.execute("DELETE FROM explore_session WHERE closed_at < now() - interval '1 hour'");
}

// The ? operator tests that the key exists, whatever its value. An agent enrolled two hours ago
// and never seen is listed; one last seen ten minutes ago is not, however old its enrolment.
StoreResult<std::vector<StalePairedAgent>> list_stale_paired_agents(Tx& tx) {
  return query_rows<StalePairedAgent>(
      tx,
      "FROM agent_instance "
      "WHERE facts ? 'paired_by' "
      "AND coalesce(last_seen_at, enrolled_at) < now() - interval '1 hour' "
      "ORDER BY tenant_id, id");
}

}  // namespace td::store
