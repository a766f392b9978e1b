/*
 * Opens, lists, drives and stops a user's exploration sessions. Opening and acting share one
 * pattern: a transaction on the blocking pool stores a request for the runner and commits, the
 * coroutine waits for the answer, and the answer is turned into an observation or an error. The
 * commit has to come before the wait, since other connections cannot see the request until then.
 * Stopping also stores a request but does not wait for it. Sessions are looked up by tenant,
 * creator and kind, so a caller reaches only their own.
 */
#include "td-api/mgmt/explore/sessions.hpp"

#include <optional>
#include <string>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/error_map.hpp"
#include "td-api/mgmt/explore/exchange.hpp"
#include "td-api/mgmt/explore/open_body.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-core/json_write.hpp"

namespace td::api::mgmt::explore {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using auth::TenantAuth;
using common::HandlerAnswer;

ApiError db_error(const store::StoreError& error) { return convert_db_error_to_api_error(error); }

http::Response no_content() {
  http::Response response;
  response.status = 204;
  return response;
}

http::Response json_answer(int status, const json::object& body) {
  return http::json_response(status, core::to_json_text(body));
}

// The same answer serves an unreadable id, a missing row, another user's session and a session of
// another kind, so the caller cannot tell these apart.
ApiError session_not_found() {
  return make_api_error(404, "not_found", "explore session not found");
}

json::array texts(const std::vector<std::string>& list) {
  json::array out;
  for (const auto& text : list) out.emplace_back(text);
  return out;
}

// The caller's own session of kind "session", open or closed.
td::Result<store::ExploreSession, ApiError> load_own_explore_session(TenantAuth& auth,
                                                                     store::Tx& tx,
                                                                     std::string_view id_text) {
  // An id that does not parse cannot name a session, so it ends as 404 without a query.
  const auto id = core::Uuid::parse(id_text);
  if (!id) return std::unexpected(session_not_found());
  auto row = store::fetch_explore_session_rows(tx, auth.tenant_id(), *id);
  if (!row) return std::unexpected(db_error(row.error()));
  // The test for a missing row must stay first, as the other two dereference it. A closed session
  // is returned too; callers decide what that means.
  if (!*row || (*row)->created_by != auth.principal.id() ||
      (*row)->kind != store::EXPLORE_KIND_SESSION)
    return std::unexpected(session_not_found());
  return std::move(**row);
}

// What the opening committed: the session, its runner's name and the
// request to wait for.
struct Opened {
  store::ExploreSession session;
  std::string runner_name;
  core::Uuid request;
};

// Session row, open request and audit entry are written in one transaction, so a failure at any
// step leaves none of them. The request must already have come through check_open_body.
td::Result<Opened, ApiError> write_opening(TenantAuth& auth, const api::OpenBody& body,
                                           const json::object& request) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The last argument tells the choice whether the session is for a desktop app.
  auto runner = choose_explore_runner(auth, *tx, body.runner, body.app.has_value());
  if (!runner) return std::unexpected(std::move(runner.error()));

  store::NewExploreSession fresh;
  fresh.id = core::Uuid::v7();
  fresh.runner_id = runner->row.agent.id;
  fresh.kind = std::string(store::EXPLORE_KIND_SESSION);
  fresh.created_by = auth.principal.id();
  fresh.start_url = body.start_url.value_or("");
  fresh.allow_hosts = body.allow_hosts;
  fresh.app = body.app;
  // Two layers come back: an error if the store failed, and an empty value if no row was created.
  auto created = store::create_explore_session(*tx, auth.tenant_id(), fresh);
  if (!created) return std::unexpected(db_error(created.error()));
  // A new time-ordered id that is taken already: nothing was written.
  if (!*created) return std::unexpected(make_internal_error("new exploration session id taken"));

  // The request is bound to the runner chosen above, the same one that is stored in the session.
  auto id = store::insert_explore_request(*tx, auth.tenant_id(), fresh.id, fresh.runner_id,
                                          store::EXPLORE_OP_OPEN, request);
  if (!id) return std::unexpected(db_error(id.error()));

  // Records where the session goes and on which runner. Browser settings, arguments and secret
  // names are left out of the audit entry.
  json::object details;
  details["runner"] = fresh.runner_id.to_string();
  details["start_url"] = fresh.start_url;
  if (fresh.app)
    details["app"] = *fresh.app;
  else
    details["app"] = nullptr;
  details["allow_hosts"] = texts(fresh.allow_hosts);
  // The transaction is moved away here, so nothing may use tx afterwards. The runner's name was
  // already read by then.
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "explore.open",
                                                     "explore_session", fresh.id,
                                                     std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  return Opened{std::move(**created), runner->row.host_name, *id};
}

// An answer that is neither an object nor null is no observation.
std::optional<ApiError> malformed_answer(const json::value& answer) {
  if (answer.is_object() || answer.is_null()) return std::nullopt;
  return make_api_error(502, "explore.runner_error",
                        "the exploration runner answered neither an object nor null");
}

// Carries the result of write_action over the wait. The session is as it was read before the
// action ran.
struct Sent {
  store::ExploreSession session;
  std::string runner_name;
  core::Uuid request;
};

// The order of the checks decides which error a caller sees: not found, closed, not allowed, busy.
// Nothing is written until all four have passed, and the writes then commit together.
td::Result<Sent, ApiError> write_action(TenantAuth& auth, std::string_view id,
                                        const api::DoBody& body) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto session = load_own_explore_session(auth, *tx, id);
  if (!session) return std::unexpected(std::move(session.error()));
  // Told with the stored reason, so the caller learns why the session ended.
  if (session->closed_at) return std::unexpected(explore_closed_error(session->close_reason));

  // The right to use the runner is asked again for each action, as it may have changed since the
  // opening. The list is narrowed to the session's own runner, so an empty list means the caller
  // may not use it.
  auto usable = list_explore_runner_candidates(
      auth, *tx, session->agent_instance_id.to_string(), false, false);
  if (!usable) return std::unexpected(std::move(usable.error()));
  if (usable->empty())
    return std::unexpected(
        make_api_error(403, "authz.denied", "needs host.explore on the session's runner"));

  // A session takes one request at a time. While an earlier one is pending, a new action gets 409
  // and is not queued.
  auto busy = store::explore_session_has_pending_request(*tx, auth.tenant_id(), session->id);
  if (!busy) return std::unexpected(db_error(busy.error()));
  if (*busy)
    return std::unexpected(make_api_error(409, "explore.busy",
                                          "the previous request of this session is still running"));
  // Placed after the busy check, so a refused action leaves the session untouched.
  if (auto touched = store::touch_explore_session(*tx, auth.tenant_id(), session->id); !touched)
    return std::unexpected(db_error(touched.error()));

  json::object request;
  request["script"] = body.script;
  request["screenshot"] = body.screenshot;
  // Goes to the runner that already holds the session; no new choice is made.
  auto request_id = store::insert_explore_request(*tx, auth.tenant_id(), session->id,
                                                  session->agent_instance_id,
                                                  store::EXPLORE_OP_DO, request);
  if (!request_id) return std::unexpected(db_error(request_id.error()));
  // Read while the transaction is still open, because the commit below takes it away.
  auto name = load_runner_host_name(*tx, auth.tenant_id(), session->agent_instance_id);
  if (!name) return std::unexpected(std::move(name.error()));

  // The fragment itself is never recorded: its digest and length are.
  json::object details;
  details["script_sha256"] = core::hex_encode(core::sha256(body.script));
  details["bytes"] = body.script.size();
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "explore.do",
                                                     "explore_session", session->id,
                                                     std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  return Sent{std::move(*session), std::move(*name), *request_id};
}

}  // namespace

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// in these handlers (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<HandlerAnswer> open_explore_session(TenantAuth auth, api::OpenBody body) {
  // Runs before any database work, so a bad body costs no transaction and leaves no session
  // behind.
  auto request = check_open_body(body);
  if (!request) co_return std::unexpected(std::move(request.error()));
  // The lambda captures by reference. This holds because the coroutine stays suspended here, with
  // its frame and locals alive, until the work is done.
  auto opened = co_await state::run_blocking(*auth.state->blocking,
                                             [&] { return write_opening(auth, body, *request); });
  if (!opened) co_return std::unexpected(std::move(opened.error()));

  auto answer = co_await await_runner_answer(auth, opened->request, OPEN_WAIT);
  if (!answer) {
    // The session is already committed when the wait fails, so it has to be closed in a separate
    // step or it would stay open without a user. If closing fails as well, that error is returned
    // instead of the one from the wait.
    auto closed = co_await state::run_blocking(*auth.state->blocking, [&] {
      return close_session_alone(auth, opened->session.id, store::EXPLORE_CLOSE_FAILED);
    });
    if (!closed) co_return std::unexpected(std::move(closed.error()));
    co_return std::unexpected(std::move(answer.error()));
  }
  // The host-agent API closes an opening answered with an error.
  if (auto refused = runner_answer_error(*answer)) co_return std::unexpected(std::move(*refused));
  // Checked after the runner's own error, so that a reported error keeps its meaning.
  if (auto malformed = malformed_answer(*answer)) co_return std::unexpected(std::move(*malformed));
  co_return json_answer(
      201, explore_observation(explore_session_view(opened->session, opened->runner_name), *answer));
}

// The runner's name is looked up for each row within the same transaction. One failed lookup fails
// the whole list rather than leaving a gap.
HandlerAnswer list_explore_sessions(TenantAuth& auth) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto rows = store::list_user_explore_sessions(*tx, auth.tenant_id(), auth.principal.id());
  if (!rows) return std::unexpected(db_error(rows.error()));
  json::array items;
  for (const auto& row : *rows) {
    auto name = load_runner_host_name(*tx, auth.tenant_id(), row.agent_instance_id);
    if (!name) return std::unexpected(std::move(name.error()));
    items.emplace_back(explore_session_view(row, *name));
  }
  if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));
  json::object out;
  out["items"] = std::move(items);
  return json_answer(200, out);
}

asio::awaitable<HandlerAnswer> do_explore_action(TenantAuth auth, std::string id,
                                                 api::DoBody body) {
  // Measured in bytes, and a fragment of exactly FRAGMENT_LIMIT bytes still passes. Checking here
  // keeps an oversized one away from the blocking pool.
  if (body.script.size() > FRAGMENT_LIMIT)
    co_return std::unexpected(explore_invalid_error("a fragment has at most " +
                                                    std::to_string(FRAGMENT_LIMIT) + " bytes"));
  auto sent = co_await state::run_blocking(*auth.state->blocking,
                                           [&] { return write_action(auth, id, body); });
  if (!sent) co_return std::unexpected(std::move(sent.error()));

  auto answer = co_await await_runner_answer(auth, sent->request, DO_WAIT);
  // Unlike a failed opening, a failed wait does not close the session here; the caller gets the
  // error only.
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Holds the first problem found, but it is not returned yet: the state of the session decides
  // below which error is told.
  std::optional<ApiError> refused = runner_answer_error(*answer);
  if (!refused) refused = malformed_answer(*answer);

  // The session may have been closed while the runner worked, so its row is read again instead of
  // trusting the one from before the wait.
  auto now = co_await state::run_blocking(*auth.state->blocking,
                                          [&] { return reread_session(auth, sent->session.id); });
  if (!now) co_return std::unexpected(std::move(now.error()));
  // Falls back to the earlier copy if the row is gone. The reference points into now or sent, both
  // of which live until the coroutine ends.
  const store::ExploreSession& session = *now ? **now : sent->session;
  // A closed session explains a failed action better than the runner's error does, so it wins. A
  // good answer is still returned with 200 even if the session has closed since, and the view then
  // shows the fresh row.
  if (refused) {
    if (session.closed_at) co_return std::unexpected(explore_closed_error(session.close_reason));
    co_return std::unexpected(std::move(*refused));
  }
  co_return json_answer(200,
                        explore_observation(explore_session_view(session, sent->runner_name),
                                            *answer));
}

HandlerAnswer stop_explore_session(TenantAuth& auth, std::string_view id) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto session = load_own_explore_session(auth, *tx, id);
  if (!session) return std::unexpected(std::move(session.error()));
  // Yields false when there was nothing left to close, as on a second DELETE of the same session.
  auto closed = store::close_explore_session(*tx, auth.tenant_id(), session->id,
                                             store::EXPLORE_CLOSE_STOPPED);
  if (!closed) return std::unexpected(db_error(closed.error()));
  // Repeating a stop is therefore harmless: it gives 204 again, without another close request or
  // audit entry.
  if (!*closed) {
    if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));
    return no_content();
  }
  // Tells the runner to end its side. It is stored with the closing of the row, so both take
  // effect or neither does.
  auto request = store::insert_explore_request(*tx, auth.tenant_id(), session->id,
                                               session->agent_instance_id,
                                               store::EXPLORE_OP_CLOSE, json::object());
  if (!request) return std::unexpected(db_error(request.error()));
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "explore.close",
                                                     "explore_session", session->id,
                                                     json::object());
      !audited)
    return std::unexpected(std::move(audited.error()));
  // Sent as soon as the commit is through; the runner may still be shutting the session down.
  return no_content();
}

#pragma GCC diagnostic pop

}  // namespace td::api::mgmt::explore
