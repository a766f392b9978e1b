// The exploration poll of a runner: sessions it lost are ended, then it
// waits (up to 25 s) until it has requests to take or its live views
// changed, and gets each request with the Secrets the rule for unreviewed
// code lets it have.

#include "td-api/agent/taldrin_agent/explore_poll.hpp"

#include <chrono>
#include <utility>

#include <boost/json/serialize.hpp>

#include "td-api/agent/body.hpp"
#include "td-api/agent/taldrin_agent/handlers.hpp"
#include "td-api/agent/taldrin_agent/identity.hpp"
#include "td-api/agent/unreviewed.hpp"
#include "td-api/error_map.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/wait/waiter.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/record/core.hpp"
#include "td-store/explore_poll.hpp"
#include "td-store/inventory.hpp"

namespace td::api::agent::taldrin_agent {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

auto db_failure(const store::StoreError& e) {
  return std::unexpected(convert_db_error_to_api_error(e));
}

ApiError unauthenticated() {
  return make_api_error(401, "auth.unauthenticated", "missing or invalid credentials");
}

// The text members of an object member of `from`, by key.
std::map<std::string, std::string> text_members(const json::object* from, std::string_view name) {
  std::map<std::string, std::string> out;
  if (from == nullptr) return out;
  const auto* member = from->if_contains(name);
  const auto* object = member ? member->if_object() : nullptr;
  if (object == nullptr) return out;
  for (const auto& [key, value] : *object)
    if (const auto* text = value.if_string()) out.emplace(std::string(key), std::string(*text));
  return out;
}

bool has_non_null(const json::object* from, std::string_view name) {
  if (from == nullptr) return false;
  const auto* member = from->if_contains(name);
  return member != nullptr && !member->is_null();
}

json::object string_object(const std::map<std::string, std::string>& entries) {
  json::object out;
  for (const auto& [key, value] : entries) out[key] = value;
  return out;
}

// Ends the runner's sessions it no longer lists although it took their
// opening, in one transaction.
td::Result<void, ApiError> end_lost_sessions(state::AppState& state,
                                             const store::AgentInstance& agent,
                                             const std::vector<core::Uuid>& reported) {
  const auto& tenant = agent.tenant_id;
  auto tx = store::begin_tenant_tx(state.db, tenant);
  if (!tx) return db_failure(tx.error());
  auto lost = store::select_lost_explore_sessions(*tx, tenant, agent.id, reported);
  if (!lost) return db_failure(lost.error());
  for (const auto& session : *lost)
    if (auto closed =
            store::close_explore_session(*tx, tenant, session, store::EXPLORE_CLOSE_RUNNER_LOST);
        !closed)
      return db_failure(closed.error());
  if (auto committed = tx->commit(); !committed) return db_failure(committed.error());
  return {};
}

td::Result<ExplorePoll, ApiError> build_answer(state::AppState& state,
                                               const store::AgentInstance& agent,
                                               bool assurance_high, ExplorePass pass) {
  ExplorePoll answer;
  for (const auto& view : pass.views) answer.watch.push_back(live_watch(view));
  for (auto& request : pass.requests) {
    auto op = core::enum_from_text<ExploreOp>(request.op);
    if (!op)
      return std::unexpected(make_internal_error("exploration request with op " + request.op));
    json::object body;
    if (auto* object = request.body.if_object()) body = std::move(*object);
    auto filled = fill_request_secrets(state, agent, assurance_high, request.op, std::move(body));
    if (!filled) return std::unexpected(std::move(filled.error()));
    answer.requests.push_back({request.id, request.session_id, *op, std::move(*filled)});
  }
  return answer;
}

[[gnu::noinline]] asio::awaitable<td::Result<void, ApiError>> end_lost_sessions_async(
    std::shared_ptr<state::AppState> state, const store::AgentInstance& agent,
    const std::vector<core::Uuid>& reported) {
  co_return co_await state::run_blocking(
      *state->blocking, [&] { return end_lost_sessions(*state, agent, reported); });
}

[[gnu::noinline]] asio::awaitable<td::Result<std::optional<ExplorePass>, ApiError>>
run_explore_pass_async(std::shared_ptr<state::AppState> state, const store::AgentInstance& agent,
                       std::uint32_t capacity, const std::optional<std::set<core::Uuid>>& live,
                       bool final) {
  co_return co_await state::run_blocking(*state->blocking, [&] {
    return run_explore_pass(*state, agent, capacity, live, final);
  });
}

[[gnu::noinline]] asio::awaitable<td::Result<ExplorePoll, ApiError>> build_answer_async(
    std::shared_ptr<state::AppState> state, const store::AgentInstance& agent,
    bool assurance_high, ExplorePass pass) {
  co_return co_await state::run_blocking(*state->blocking, [&] {
    return build_answer(*state, agent, assurance_high, std::move(pass));
  });
}

}  // namespace

bool agent_explores_desktop(const store::AgentInstance& agent) {
  boost::system::error_code ec;
  const auto* value = agent.facts.find_pointer("/explore/desktop", ec);
  return value != nullptr && value->is_bool() && value->get_bool();
}

std::optional<ExploreSecretAsk> explore_secret_ask(std::string_view op, const json::object& body) {
  ExploreSecretAsk ask;
  if (op == store::EXPLORE_OP_OPEN) {
    ask.names = text_members(&body, "secrets");
    ask.desktop = has_non_null(&body, "app");
    ask.context = "explore_open";
  } else if (op == store::EXPLORE_OP_TRY) {
    const auto* test = body.if_contains("test");
    const json::object* object = test ? test->if_object() : nullptr;
    ask.names = text_members(object, "secrets");
    ask.desktop = has_non_null(object, "desktop");
    ask.context = "explore_try";
  } else {
    return std::nullopt;
  }
  if (ask.names.empty()) return std::nullopt;
  return ask;
}

void add_explore_secrets(std::string_view op, json::object& body, const ExploreSecretAsk& ask,
                         const std::map<std::string, std::string>& values,
                         const std::map<std::string, std::string>& reasons) {
  if (op == store::EXPLORE_OP_TRY) {
    if (!values.empty()) body["secrets"] = string_object(values);
    if (!reasons.empty()) body["secrets_withheld"] = string_object(reasons);
    return;
  }
  std::map<std::string, std::string> by_key_values;
  std::map<std::string, std::string> by_key_reasons;
  for (const auto& [key, name] : ask.names) {
    if (auto value = values.find(name); value != values.end())
      by_key_values.emplace(key, value->second);
    else if (auto reason = reasons.find(name); reason != reasons.end())
      by_key_reasons.emplace(key, reason->second);
  }
  if (!by_key_values.empty()) body["secret_values"] = string_object(by_key_values);
  if (!by_key_reasons.empty()) body["secrets_withheld"] = string_object(by_key_reasons);
}

td::Result<json::object, ApiError> fill_request_secrets(state::AppState& state,
                                                        const store::AgentInstance& agent,
                                                        bool assurance_high, std::string_view op,
                                                        json::object body) {
  const auto ask = explore_secret_ask(op, body);
  if (!ask) return body;
  const auto& tenant = agent.tenant_id;
  auto tx = store::begin_tenant_tx(state.db, tenant);
  if (!tx) return db_failure(tx.error());
  auto host = store::find_host_by_id(*tx, tenant, agent.host_id);
  if (!host) return db_failure(host.error());
  if (!*host) return std::unexpected(unauthenticated());
  UnreviewedSecretsRequest request;
  request.context = std::string(ask->context);
  request.agent = &agent;
  request.host_labels = host_label_map(**host);
  for (const auto& [key, name] : ask->names) request.names.insert(name);
  request.desktop = ask->desktop;
  request.request_assurance_high = assurance_high;
  auto resolved = resolve_unreviewed_secrets(state, *tx, request);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (auto committed = tx->commit(); !committed) return db_failure(committed.error());
  std::map<std::string, std::string> values;
  for (const auto& [name, value] : resolved->values) values.emplace(name, value.view());
  add_explore_secrets(op, body, *ask, values, resolved->reasons);
  return body;
}

TaldrinAgentLiveWatch live_watch(const store::LiveView& view) {
  TaldrinAgentLiveWatch watch;
  watch.view = view.id;
  watch.frames = view.frames;
  if (view.target_kind == store::LIVE_TARGET_MONITOR) {
    watch.monitor = view.target;
  } else if (auto id = core::Uuid::parse(view.target)) {
    if (view.target_kind == store::LIVE_TARGET_CASE) watch.case_id = *id;
    if (view.target_kind == store::LIVE_TARGET_SESSION) watch.session = *id;
  }
  return watch;
}

bool live_views_differ(const std::set<core::Uuid>& reported,
                       const std::vector<store::LiveView>& views) {
  if (views.size() != reported.size()) return true;
  for (const auto& view : views)
    if (!reported.contains(view.id)) return true;
  return false;
}

td::Result<std::optional<ExplorePass>, ApiError> run_explore_pass(
    state::AppState& state, const store::AgentInstance& agent, std::uint32_t capacity,
    const std::optional<std::set<core::Uuid>>& live, bool final) {
  const auto& tenant = agent.tenant_id;
  auto tx = store::begin_tenant_tx(state.db, tenant);
  if (!tx) return db_failure(tx.error());
  auto fresh = store::find_agent_instance_by_id(*tx, tenant, agent.id);
  if (!fresh) return db_failure(fresh.error());
  // A row gone meanwhile takes nothing new and keeps no desktop.
  const store::AgentInstance& row = *fresh ? **fresh : agent;
  const std::uint32_t room = (!*fresh || row.drained_at) ? 0 : capacity;

  if (!*fresh || !agent_explores_desktop(row)) {
    auto failed =
        store::fail_pending_desktop_requests(*tx, tenant, agent.id, DESKTOP_EXPLORE_REFUSAL);
    if (!failed) return db_failure(failed.error());
    for (const auto& request : *failed) {
      if (auto woken = store::notify_explore_waiter(*tx, request.request_id); !woken)
        return db_failure(woken.error());
      if (auto closed = store::close_explore_session(*tx, tenant, request.session_id,
                                                     store::EXPLORE_CLOSE_FAILED);
          !closed)
        return db_failure(closed.error());
    }
  }

  ExplorePass pass;
  auto claimed = store::claim_explore_requests(*tx, tenant, agent.id, room);
  if (!claimed) return db_failure(claimed.error());
  pass.requests = std::move(*claimed);
  if (live) {
    auto views = store::select_runner_live_views(*tx, tenant, agent.id);
    if (!views) return db_failure(views.error());
    pass.views = std::move(*views);
  }
  if (auto committed = tx->commit(); !committed) return db_failure(committed.error());
  const bool changed = live && live_views_differ(*live, pass.views);
  if (pass.requests.empty() && !changed && !final) return std::nullopt;
  return pass;
}

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

http::Handler taldrin_agent_explore_poll_handler(const std::shared_ptr<state::AppState>& state) {
  return reading_body<ExplorePollBody>([state](http::Request& request) -> asio::awaitable<http::Response> {
    // The body is judged before the caller.
    auto body = parse_agent_json_body<ExplorePollBody>(request);
    if (!body) co_return server::api_error_response(body.error(), request);
    auto agent = co_await authenticate_polling_runner(state, request);
    if (!agent) co_return server::api_error_response(agent.error(), request);

    const store::AgentInstance& runner = *agent;
    auto ended = co_await end_lost_sessions_async(state, runner, body->sessions);
    if (!ended) co_return server::api_error_response(ended.error(), request);

    const bool high = verify_credential_hash(runner, request.client_certs.get());
    const auto deadline = wait::Clock::now() + std::chrono::duration_cast<wait::Clock::duration>(
                                                   std::chrono::seconds(EXPLORE_POLL_WAIT_SECONDS));
    std::optional<std::set<core::Uuid>> live;
    if (body->live) live.emplace(body->live->begin(), body->live->end());
    const std::uint32_t capacity = body->capacity;

    auto pass = co_await wait::wait_with_deadline<ExplorePass>(
        *state->waiters, runner.id, deadline,
        [&](bool last) -> asio::awaitable<wait::CheckResult<ExplorePass>> {
          auto attempt = co_await run_explore_pass_async(state, runner, capacity, live, last);
          if (!attempt) co_return std::unexpected(std::move(attempt.error()));
          if (!*attempt) co_return wait::PollStep<ExplorePass>::wait();
          co_return wait::PollStep<ExplorePass>::done(std::move(**attempt));
        });
    if (!pass) co_return server::api_error_response(pass.error(), request);
    // The claim is committed: a failure here leaves the requests claimed,
    // and a later poll ends the sessions the runner never got as lost.
    auto answer = co_await build_answer_async(state, runner, high, std::move(*pass));
    if (!answer) co_return server::api_error_response(answer.error(), request);
    co_return http::json_response(200, core::to_json(*answer));
  });
}

#pragma GCC diagnostic pop

}  // namespace td::api::agent::taldrin_agent
