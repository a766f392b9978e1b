// The sessions users start on a connector's pods: the long poll in which
// the connector claims them, and the results it posts back.

#include <chrono>
#include <limits>

#include "td-api/agent/connector/handlers.hpp"
#include "td-api/agent/connector/records.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/common/page.hpp"
#include "td-api/error_map.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/wait/waiter.hpp"
#include "td-api/trust/crl_wait.hpp"
#include "td-core/record/core.hpp"
#include "td-core/time.hpp"
#include "td-store/connector_agent.hpp"
#include "td-store/pg/db.hpp"
#include "td-vector/tap.hpp"

namespace td::api::agent::connector {

namespace asio = boost::asio;

namespace {

// The deadline is counted from the end of authentication, so a request can last longer than this
// by the time authentication takes, plus that of the last check.
constexpr auto kPollDuration = std::chrono::seconds(25);
// Upper bound for one claim, not a batch to wait for: a poll answers as soon as a claim returns
// one session.
constexpr std::int64_t kClaimLimit = 16;
// 4 << 20 is 4,194,304 bytes. The check against it is strict, so a body of exactly that size is
// still accepted.
constexpr std::size_t kResultLimit = std::size_t{4} << 20;

// Falls back to an empty string when the instance is absent, its facts are not an object, or "pod"
// is missing or not a string. A claimed session is therefore still handed out when its pod is
// unknown.
std::string pod_of(const std::optional<store::AgentInstance>& instance) {
  if (!instance) return {};
  if (const auto* facts = instance->facts.if_object())
    if (const auto* pod = facts->if_contains("pod"))
      if (const auto* text = pod->if_string()) return std::string(*text);
  return {};
}

// The claim and the instance lookups share one tenant transaction, and a store error in any lookup
// fails the whole call instead of returning a partial list.
td::Result<ConnectorSessions, ApiError> claim_now(state::AppState& state,
                                                  const ConnectorAuth& auth) {
  const core::Uuid tenant = auth.tenant.id;
  auto claimed = store::transact(
      state.db, store::TxScope::tenant(tenant),
      [&](store::Tx& tx) -> store::StoreResult<ConnectorSessions> {
        auto rows = store::claim_connector_sessions(tx, tenant, auth.connector.id, kClaimLimit);
        if (!rows) return std::unexpected(std::move(rows.error()));
        ConnectorSessions out;
        for (auto& row : *rows) {
          auto instance = store::find_agent_instance_by_id(tx, tenant, row.agent_instance_id);
          if (!instance) return std::unexpected(std::move(instance.error()));
          // The values are matched to the record by position, so their order must follow its
          // declaration. The row's body is moved out and must not be read afterwards.
          out.sessions.push_back({row.id.to_string(), row.kind, row.agent_instance_id.to_string(),
                                  pod_of(*instance), std::move(row.body),
                                  core::format_rfc3339(row.expires_at)});
        }
        return out;
      });
  if (!claimed) return std::unexpected(convert_db_error_to_api_error(claimed.error()));
  return std::move(*claimed);
}

// Collects the field names listed under "redact" in a session's body. Entries that are not strings
// are skipped, so {"redact": ["password", 7]} gives just "password"; a missing or differently
// shaped list gives no names.
std::vector<std::string> redaction_keys(const boost::json::value& body) {
  std::vector<std::string> keys;
  if (const auto* object = body.if_object())
    if (const auto* redact = object->if_contains("redact"))
      if (const auto* list = redact->if_array())
        for (const auto& key : *list)
          if (const auto* text = key.if_string()) keys.emplace_back(*text);
  return keys;
}

// A JSON integer within 32 bits; anything else stores no event.
std::int32_t max_events(const boost::json::value& body) {
  const auto* object = body.if_object();
  const auto* value = object ? object->if_contains("max_events") : nullptr;
  if (value == nullptr) return 0;
  std::int64_t n = 0;
  // Boost.JSON keeps signed, unsigned and floating numbers as separate kinds, so both integer
  // kinds are tried. A value such as 3.0 is a double and gives 0.
  if (const auto* i = value->if_int64())
    n = *i;
  else if (const auto* u = value->if_uint64(); u && *u <= std::uint64_t{INT32_MAX})
    n = static_cast<std::int64_t>(*u);
  else
    return 0;
  // Checked before the cast, which would otherwise wrap: 2147483648 gives 0 here, not a negative
  // number. Negative values within range are returned unchanged.
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
    return 0;
  return static_cast<std::int32_t>(n);
}

// Checks the size before parsing, so an oversized body costs no parse, and authenticates before
// opening the transaction. Events, the final state and the notices to waiters then go through that
// one transaction, and the commit is reached only when each step has succeeded.
td::Result<ConnectorSessionAccepted, ApiError> store_result_now(state::AppState& state,
                                                                http::Request& request,
                                                                const core::Uuid& id) {
  if (request.body.size() > kResultLimit)
    return std::unexpected(make_api_error(413, "too_large", "a result has at most 4 MiB"));
  auto body = read_connector_body<ConnectorSessionResult>(request);
  if (!body) return std::unexpected(std::move(body.error()));
  auto auth = authenticate_connector_request_now(state, request);
  if (!auth) return std::unexpected(std::move(auth.error()));
  const core::Uuid tenant = auth->tenant.id;
  const core::Uuid connector = auth->connector.id;

  auto db = [](const store::StoreError& e) -> td::Result<ConnectorSessionAccepted, ApiError> {
    return std::unexpected(convert_db_error_to_api_error(e));
  };
  auto tx = store::begin_tenant_tx(state.db, tenant);
  if (!tx) return db(tx.error());
  auto session = store::find_agent_session_by_id(*tx, tenant, id);
  if (!session) return db(session.error());
  // Another connector's session gets the same answer as one that does not exist, so the reply does
  // not reveal that the id is in use.
  if (!*session || (*session)->connector_id != connector)
    return std::unexpected(make_not_found_error("session"));
  if ((*session)->state != core::SessionState::running)
    return std::unexpected(
        make_api_error(409, "session.not_running", "the session is not running"));

  // Stays 0 for a post without events; this count is also what the connector gets back.
  std::int32_t stored = 0;
  if (!body->events.empty()) {
    if ((*session)->kind != core::SessionKind::tap)
      return std::unexpected(
          make_api_error(400, "session.events", "only tap sessions have events"));
    // The names come from the stored session, not from the posted result. Redaction changes the
    // events in place and must come before the append, or the unredacted fields would be stored.
    const auto keys = redaction_keys((*session)->body);
    for (auto& event : body->events) vector::redact_json_fields_by_name(event, keys);
    auto appended = store::append_tap_samples(
        *tx, tenant, id, store::SessionRunnerConnector{connector}, max_events((*session)->body),
        store::tap_sample_bytes_limit, body->events);
    if (!appended) return db(appended.error());
    // An append that succeeds without a count is treated as nothing stored, not as an error.
    stored = appended->value_or(0);
  }
  // One post may carry events and also finish the session: the events are appended first, and a
  // single notice covers both. The ok flag matters only here, choosing between done and failed.
  if (body->done) {
    auto finished = store::finish_connector_session(
        *tx, tenant, connector, id,
        body->ok ? core::SessionState::done : core::SessionState::failed, body->result,
        body->error);
    if (!finished) return db(finished.error());
    // Waiters are notified only if exactly one session was finished. With any other count the
    // request still commits and succeeds.
    if (*finished == 1)
      if (auto notified = store::notify_session_waiters(*tx, id); !notified)
        return db(notified.error());
  } else if (stored > 0) {
    // A post that stored nothing and does not finish the session gives waiters nothing new, so it
    // skips the notice.
    if (auto notified = store::notify_session_waiters(*tx, id); !notified)
      return db(notified.error());
  }
  if (auto committed = tx->commit(); !committed) return db(committed.error());
  return ConnectorSessionAccepted{static_cast<std::uint64_t>(stored)};
}

}  // namespace

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

http::Handler connector_sessions_handler(const std::shared_ptr<state::AppState>& state) {
  // The captured state lives in the lambda object, not in the coroutine frame, so the handler,
  // like the request, must outlive the coroutine it returns.
  return [state](http::Request& request) -> asio::awaitable<http::Response> {
    auto auth = co_await authenticate_connector_request(state, request);
    if (!auth) co_return server::api_error_response(auth.error(), request);
    const wait::Instant deadline = wait::Clock::now() + kPollDuration;
    // Each round claims in a short transaction of its own; none is held
    // while the poll sleeps.
    auto check = [&](bool last) -> asio::awaitable<wait::CheckResult<ConnectorSessions>> {
      auto claimed =
          co_await state::run_blocking(*state->blocking, [&] { return claim_now(*state, *auth); });
      if (!claimed) co_return std::unexpected(std::move(claimed.error()));
      // On the last round even an empty list completes the poll, so running out of time is a
      // normal answer with no sessions rather than an error.
      if (last || !claimed->sessions.empty())
        co_return wait::PollStep<ConnectorSessions>::done(std::move(*claimed));
      co_return wait::PollStep<ConnectorSessions>::wait();
    };
    auto answer = co_await wait::wait_with_deadline<ConnectorSessions>(
        *state->waiters, auth->connector.id, deadline, check);
    if (!answer) co_return server::api_error_response(answer.error(), request);
    co_return common::json_record_response(*answer);
  };
}

http::Handler connector_session_result_handler(const std::shared_ptr<state::AppState>& state) {
  return reading_connector_body<ConnectorSessionResult>([state](http::Request& request) -> asio::awaitable<http::Response> {
    auto id = common::PathParam<"id", core::Uuid>::extract(request);
    // A bad id already comes with a finished response, so it is returned as it is, without the
    // conversion the ApiError below needs.
    if (!id) co_return std::move(id.error());
    auto work = [&] { return store_result_now(*state, request, id->value); };
    auto answer = co_await run_blocking_fetching_crls(*state, work);
    if (!answer) co_return server::api_error_response(answer.error(), request);
    co_return common::json_record_response(*answer);
  });
}

#pragma GCC diagnostic pop

}  // namespace td::api::agent::connector
