#pragma once
// Exploration sessions and the requests sent to their runners.
//
// A session binds one user to one runner (a taldrin-agent host agent) for a
// short interactive exchange. Requests and answers pass only through the
// database: the API inserts a request row and wakes the runner's long poll
// on "agent_actions" with the runner's id; the runner claims the row, works
// and writes its answer into it; the waiting API request is woken on the
// same channel with the request id. Everything runs in the caller's
// transaction and never commits; notifications go out when it commits.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "td-store/pg/db.hpp"
#include "td-store/pg/error.hpp"
#include "td-store/pg/pg_conn.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

// Channel that wakes runners' polls and the API requests waiting for answers.
inline constexpr std::string_view EXPLORE_WAKE_CHANNEL = "agent_actions";

// Session kinds.
inline constexpr std::string_view EXPLORE_KIND_SESSION = "session";
inline constexpr std::string_view EXPLORE_KIND_TRY = "try";
inline constexpr std::string_view EXPLORE_KIND_RUN = "run";

// Request ops.
inline constexpr std::string_view EXPLORE_OP_OPEN = "open";
inline constexpr std::string_view EXPLORE_OP_DO = "do";
inline constexpr std::string_view EXPLORE_OP_OBSERVE = "observe";
inline constexpr std::string_view EXPLORE_OP_CLOSE = "close";
inline constexpr std::string_view EXPLORE_OP_TRY = "try";
inline constexpr std::string_view EXPLORE_OP_RUN = "run";

// Close reasons.
inline constexpr std::string_view EXPLORE_CLOSE_STOPPED = "stopped";
inline constexpr std::string_view EXPLORE_CLOSE_IDLE = "idle";
inline constexpr std::string_view EXPLORE_CLOSE_EXPIRED = "expired";
inline constexpr std::string_view EXPLORE_CLOSE_RUNNER_LOST = "runner_lost";
inline constexpr std::string_view EXPLORE_CLOSE_FAILED = "failed";
inline constexpr std::string_view EXPLORE_CLOSE_DONE = "done";

// A poll claims at most this many requests.
inline constexpr std::int64_t EXPLORE_CLAIM_LIMIT = 50;

struct ExploreSession {
  Uuid id;
  Uuid tenant_id;
  Uuid agent_instance_id;
  std::string kind;
  Uuid created_by;
  std::string start_url;  // empty for a desktop session
  std::vector<std::string> allow_hosts;
  std::optional<std::string> app;  // the desktop app of a desktop session
  Timestamp created_at{};
  Timestamp last_used_at{};
  std::optional<Timestamp> closed_at;
  std::optional<std::string> close_reason;
};

template <>
struct RowShape<ExploreSession> {
  using T = ExploreSession;
  static constexpr std::string_view table = "explore_session";
  static constexpr auto columns =
      row_columns<T>(col("id", &T::id), col("tenant_id", &T::tenant_id),
                     col("agent_instance_id", &T::agent_instance_id), col("kind", &T::kind),
                     col("created_by", &T::created_by), col("start_url", &T::start_url),
                     col("allow_hosts", &T::allow_hosts), col("app", &T::app),
                     col("created_at", &T::created_at), col("last_used_at", &T::last_used_at),
                     col("closed_at", &T::closed_at), col("close_reason", &T::close_reason));
};

struct ExploreRequest {
  Uuid id;
  Uuid session_id;
  std::string op;
  boost::json::value body;
  std::optional<Timestamp> claimed_at;
  std::optional<boost::json::value> answer;
};

template <>
struct RowShape<ExploreRequest> {
  using T = ExploreRequest;
  static constexpr std::string_view table = "explore_request";
  static constexpr auto columns = row_columns<T>(
      col("id", &T::id), col("session_id", &T::session_id), col("op", &T::op),
      col("body", &T::body), col("claimed_at", &T::claimed_at), col("answer", &T::answer));
};

struct NewExploreSession {
  Uuid id;         // chosen by the caller
  Uuid runner_id;  // the agent instance that serves it
  std::string kind;
  Uuid created_by;
  std::string start_url;
  std::vector<std::string> allow_hosts;
  std::optional<std::string> app;
};

// Inserts the session; absent when its id is taken (the existing row stays
// as it was).
StoreResult<std::optional<ExploreSession>> create_explore_session(Tx& tx, const Uuid& tenant_id,
                                                                  const NewExploreSession& session);

// The session, open or closed.
StoreResult<std::optional<ExploreSession>> fetch_explore_session_rows(Tx& tx, const Uuid& tenant_id,
                                                                      const Uuid& session_id);

// The user's open sessions of kind "session", newest first.
StoreResult<std::vector<ExploreSession>> list_user_explore_sessions(Tx& tx, const Uuid& tenant_id,
                                                                    const Uuid& user_id);

// Open sessions of every kind per runner; runners without one are left out.
StoreResult<std::map<Uuid, std::int64_t>> select_explore_session(Tx& tx, const Uuid& tenant_id);

// last_used_at = now.
StoreResult<void> touch_explore_session(Tx& tx, const Uuid& tenant_id, const Uuid& session_id);

// Whether the session has an unanswered request other than "close".
StoreResult<bool> explore_session_has_pending_request(Tx& tx, const Uuid& tenant_id,
                                                      const Uuid& session_id);

// Inserts a request (new v7 id) for the session's runner and wakes that
// runner's poll. Returns the request id.
StoreResult<Uuid> insert_explore_request(Tx& tx, const Uuid& tenant_id, const Uuid& session_id,
                                         const Uuid& runner_id, std::string_view op,
                                         const boost::json::value& body);

// Notifies "agent_actions" with the id's text (delivered at commit).
StoreResult<void> notify_explore_waiter(Tx& tx, const Uuid& id);

StoreResult<std::optional<ExploreRequest>> select_explore_request(Tx& tx, const Uuid& tenant_id,
                                                                  const Uuid& request_id);

// Withdraws a request that no runner claimed yet; 0 when it was claimed (it
// stays and is answered later) or does not exist.
StoreResult<std::int64_t> delete_unclaimed_explore_request(Tx& tx, const Uuid& tenant_id,
                                                           const Uuid& request_id);

// Closes an open session with the reason and answers its pending requests
// (all but "close") with {"error": "the session ended (<reason>)"}, waking
// each waiter. False, with nothing done, when the session is unknown or
// already closed: exactly one closer answers the requests.
StoreResult<bool> close_explore_session(Tx& tx, const Uuid& tenant_id, const Uuid& session_id,
                                        std::string_view reason);

// The runner's open sessions that it no longer reports although it had
// claimed their "open" or "try" request; the caller closes each as
// "runner_lost".
StoreResult<std::vector<Uuid>> select_lost_explore_sessions(Tx& tx, const Uuid& tenant_id,
                                                            const Uuid& runner_id,
                                                            const std::vector<Uuid>& reported_open);

struct FailedExploreRequest {
  Uuid request_id;
  Uuid session_id;
  friend bool operator==(const FailedExploreRequest&, const FailedExploreRequest&) = default;
};

template <>
struct RowShape<FailedExploreRequest> {
  using T = FailedExploreRequest;
  static constexpr auto columns =
      row_columns<T>(col("id", &T::request_id), col("session_id", &T::session_id));
};

// For a runner that does not explore desktop apps: answers at once each of
// its unclaimed requests (other than "close") of desktop sessions of kind
// "session" or "try" with {"error": error_text}. The caller notifies each
// returned request id.
StoreResult<std::vector<FailedExploreRequest>> fail_pending_desktop_requests(
    Tx& tx, const Uuid& tenant_id, const Uuid& runner_id, std::string_view error_text);

// Claiming a runner's requests in its poll: claim_explore_requests
// (explore_poll.hpp).

// A runner's answer is stored once: store_explore_answer_once
// (runner_answers.hpp).

// The creator of the session of a "run" request of that runner.
StoreResult<std::optional<Uuid>> select_explore_run_creator(Tx& tx, const Uuid& tenant_id,
                                                            const Uuid& request_id,
                                                            const Uuid& runner_id);

// The "test" member of the body of the session's first "try" request
// (oldest created_at, then lowest id); absent when there is no such request
// or its body has no "test".
StoreResult<std::optional<boost::json::value>> select_trial_request_test(Tx& tx,
                                                                         const Uuid& tenant_id,
                                                                         const Uuid& session_id);

// The stored copy of an opening's or a trial's browser target loses its
// secrets (the HTTP authentication password and the cookie values become
// the empty text) once the runner has them: at its answer and at the
// session's close. Other members stay as they were.
boost::json::value scrub_explore_request_body(boost::json::value body);

// Applies scrub_explore_request_body to the stored body of the request.
StoreResult<void> scrub_explore_request_secrets(Tx& tx, const Uuid& tenant_id,
                                                const Uuid& request_id);

// The same for every request of the session.
StoreResult<void> scrub_explore_session_secrets(Tx& tx, const Uuid& tenant_id,
                                                const Uuid& session_id);

// ------------------------------------------------------ housekeeping (platform)

struct StaleExploreSession {
  Uuid tenant_id;
  Uuid id;
  std::string reason;  // "expired" (created over 30 minutes ago) or "idle"
};

template <>
struct RowShape<StaleExploreSession> {
  using T = StaleExploreSession;
  static constexpr auto columns = row_columns<T>(
      col("tenant_id", &T::tenant_id), col("id", &T::id),
      col("reason", &T::reason)
          .computed("CASE WHEN created_at < now() - interval '30 minutes' THEN 'expired' "
                    "ELSE 'idle' END"));
};

// Open sessions unused for over 10 minutes or created over 30 minutes ago.
StoreResult<std::vector<StaleExploreSession>> list_stale_explore_sessions(Tx& tx);

// Deletes sessions closed over an hour ago, with their requests.
StoreResult<std::int64_t> delete_closed_explore_sessions(Tx& tx);

struct StalePairedAgent {
  Uuid tenant_id;
  Uuid id;
  Uuid host_id;
};

template <>
struct RowShape<StalePairedAgent> {
  using T = StalePairedAgent;
  static constexpr auto columns = row_columns<T>(col("tenant_id", &T::tenant_id), col("id", &T::id),
                                                 col("host_id", &T::host_id));
};

// Computers paired for exploration (facts member "paired_by") not seen for
// over an hour (counting from enrolment when never seen).
StoreResult<std::vector<StalePairedAgent>> list_stale_paired_agents(Tx& tx);

}  // namespace td::store
