// A runner's answer to an exploration request it claimed: stored once,
// the waiting user request woken, and the session ended when the answer
// says it cannot go on or a trial or manual run is over.

#include <optional>
#include <string_view>

#include "td-api/agent/body.hpp"
#include "td-api/agent/taldrin_agent/bounded_body.hpp"
#include "td-api/agent/taldrin_agent/explore_answers.hpp"
#include "td-api/agent/taldrin_agent/handlers.hpp"
#include "td-api/agent/taldrin_agent/identity.hpp"
#include "td-api/error_map.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-store/explore.hpp"
#include "td-store/runner_answers.hpp"

namespace td::api::agent::taldrin_agent {

namespace asio = boost::asio;

namespace {

td::Result<void, ApiError> store_answer(state::AppState& state, const store::AgentInstance& agent,
                                        const api::ExploreAnswerBody& post) {
  auto db = [](const store::StoreError& e) {
    return std::unexpected(convert_db_error_to_api_error(e));
  };
  const auto& tenant = agent.tenant_id;
  auto tx = store::begin_tenant_tx(state.db, tenant);
  if (!tx) return db(tx.error());
  auto stored = store::store_explore_answer_once(*tx, tenant, agent.id, post.id, post.answer.value);
  if (!stored) return db(stored.error());
  if (!*stored) return std::unexpected(make_api_error(404, "not_found", "request not found"));
  if ((*stored)->stored) {
    if (auto woken = store::notify_explore_waiter(*tx, post.id); !woken) return db(woken.error());
    if (auto reason = explore_answer_end_reason((*stored)->request.op, post.answer.value))
      if (auto closed =
              store::close_explore_session(*tx, tenant, (*stored)->request.session_id, *reason);
          !closed)
        return db(closed.error());
  }
  if (auto committed = tx->commit(); !committed) return db(committed.error());
  return {};
}

[[gnu::noinline]] asio::awaitable<td::Result<void, ApiError>> store_answer_async(
    std::shared_ptr<state::AppState> state, const store::AgentInstance& agent,
    const api::ExploreAnswerBody& post) {
  co_return co_await state::run_blocking(*state->blocking,
                                         [&] { return store_answer(*state, agent, post); });
}

}  // namespace

std::optional<std::string_view> explore_answer_end_reason(std::string_view op,
                                                          const boost::json::value& answer) {
  const auto* object = answer.if_object();
  const bool error = object != nullptr && object->contains("error");
  if (op == "open") return error ? std::optional<std::string_view>("failed") : std::nullopt;
  if (op == "do" || op == "observe")
    return error ? std::optional<std::string_view>("runner_lost") : std::nullopt;
  if (op == "try" || op == "run") return error ? "failed" : "done";
  return std::nullopt;
}

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

http::Handler taldrin_agent_explore_answer_handler(const std::shared_ptr<state::AppState>& state) {
  return reading_body<api::ExploreAnswerBody>([state](http::Request& request) -> asio::awaitable<http::Response> {
    // The limit is on the body as received, before any inflation.
    if (request.body.size() > EXPLORE_ANSWER_LIMIT)
      co_return server::api_error_response(
          make_api_error(413, "too_large", "an answer has at most 8 MiB"), request);
    // An answer may carry a screenshot: its texts are bounded by the 8 MiB.
    auto body = parse_runner_body<api::ExploreAnswerBody>(request.headers, request.body);
    if (!body) co_return server::api_error_response(body.error(), request);
    auto agent = co_await authenticate_host_agent(state, request);
    if (!agent) co_return server::api_error_response(agent.error(), request);
    auto stored = co_await store_answer_async(state, *agent, *body);
    if (!stored) co_return server::api_error_response(stored.error(), request);
    http::Response response;
    response.status = 204;
    co_return response;
  });
}

#pragma GCC diagnostic pop

}  // namespace td::api::agent::taldrin_agent
