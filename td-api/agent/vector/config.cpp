#include "td-api/agent/vector/config.hpp"

#include "td-api/agent/auth.hpp"
#include "td-api/agent/config.hpp"
#include "td-api/agent/vector/tap.hpp"
#include "td-api/auth/principal.hpp"
#include "td-api/error_map.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-store/agents_sessions.hpp"
#include "td-vector/branch.hpp"
#include "td-vector/serve.hpp"

namespace td::api::agent::vector {

namespace asio = boost::asio;

namespace {

std::uint64_t non_negative(const boost::json::value& body, std::string_view key,
                           std::uint64_t fallback) {
  const auto* object = body.if_object();
  const auto* value = object ? object->if_contains(key) : nullptr;
  if (value && value->is_int64() && value->get_int64() >= 0)
    return static_cast<std::uint64_t>(value->get_int64());
  if (value && value->is_uint64()) return value->get_uint64();
  return fallback;
}

struct ClaimedTap {
  std::string id;
  boost::json::value body;
};

// The running tap session of the agent, or the oldest queued one, which
// this starts; none when there is none or it has all the events it wants.
// Committed before the delivery, so a session starts even when the answer
// then refuses.
std::optional<ClaimedTap> claimed_tap_of(std::optional<store::AgentSessionRecord> session) {
  if (!session) return std::nullopt;
  if (session->sample_count >= read_tap_max_events(session->body)) return std::nullopt;
  return ClaimedTap{session->id.to_string(), session->body};
}

td::Result<std::optional<ClaimedTap>, ApiError> claim_tap_in(store::Tx& tx,
                                                             const store::AgentInstance& agent) {
  auto session = store::claim_agent_session(tx, agent.tenant_id, agent.id);
  if (!session) return std::unexpected(convert_db_error_to_api_error(session.error()));
  return claimed_tap_of(std::move(*session));
}

td::Result<std::optional<ClaimedTap>, ApiError> claim_tap(state::AppState& state,
                                                          const store::AgentInstance& agent) {
  auto tx = store::begin_tenant_tx(state.db, agent.tenant_id);
  if (!tx) return std::unexpected(convert_db_error_to_api_error(tx.error()));
  auto claimed = claim_tap_in(*tx, agent);
  if (!claimed) return claimed;
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(convert_db_error_to_api_error(committed.error()));
  return claimed;
}

[[gnu::noinline]] asio::awaitable<td::Result<std::optional<ClaimedTap>, ApiError>> claim_tap_async(
    std::shared_ptr<state::AppState> state, const store::AgentInstance& agent) {
  co_return co_await state::run_blocking(*state->blocking,
                                         [&] { return claim_tap(*state, agent); });
}

}  // namespace

std::optional<std::string> build_vector_tap_for_session(std::string_view artifact,
                                                        const std::string& session_id,
                                                        const boost::json::value& session_body) {
  td::vector::VectorTapSettings settings;
  settings.tap_id = session_id;
  settings.redact = read_tap_redact_keys(session_body);
  settings.limit = non_negative(session_body, "limit", 5);
  settings.interval_ms = non_negative(session_body, "interval_ms", 500);
  const auto points = vector_tap_points_for_session(artifact, session_body);
  return td::vector::render_vector_tap_branch(artifact, points, settings);
}

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

http::Handler vector_config_handler(const std::shared_ptr<state::AppState>& state) {
  return [state](http::Request& request) -> asio::awaitable<http::Response> {
    // The tap claim commits with the authentication where it can (the
    // caller always has a bearer token by then): one transaction. A poll
    // this replica's serving view answers opens none: no tap waits.
    td::Result<std::optional<ClaimedTap>, ApiError> tap = std::nullopt;
    bool session_found = false;
    AgentAuthStep claim = [&tap, &session_found](
                              store::Tx& tx,
                              const store::AgentInstance& agent) -> td::Result<void, ApiError> {
      auto session = store::claim_agent_session(tx, agent.tenant_id, agent.id);
      if (!session) return std::unexpected(convert_db_error_to_api_error(session.error()));
      session_found = session->has_value();
      tap = claimed_tap_of(std::move(*session));
      return {};
    };
    auto poll = co_await authenticate_agent_poll(state, request, core::AgentKind::vector,
                                                 std::move(claim), false, AgentPollRows::shared);
    if (!poll) co_return server::api_error_response(poll.error(), request);
    const store::AgentInstance& polled = poll->agent();
    // The configuration carries the agent's own token: a caller known by
    // its certificate alone gets none.
    auto token = auth::read_bearer_token(request.headers);
    if (!token) co_return server::api_error_response(auth::unauthenticated_error(), request);
    const bool assurance_high = request_has_bound_certificate(request, polled.identity_fingerprint);
    if (!poll->from_view && !poll->auth.step_done) tap = co_await claim_tap_async(state, polled);
    if (!tap) co_return server::api_error_response(tap.error(), request);
    if (!poll->from_view && poll->auth.step_done && !session_found)
      remember_agent_serving(*state, request, *poll);
    ConfigFiller filler = [token = *token, tap = std::move(*tap)](
                              std::string_view text, std::string_view hash,
                              const core::SecretPlaceholderResolver& secrets) {
      if (!tap) return td::vector::fill_vector_artifact_placeholders(text, hash, token, secrets);
      std::string extended(text);
      if (auto branch = build_vector_tap_for_session(text, tap->id, tap->body)) extended += *branch;
      return td::vector::fill_vector_artifact_placeholders(extended, hash, token, secrets);
    };
    if (auto known = serve_known_agent_config(*state, polled, core::AgentKind::vector, filler)) {
      if (!*known) co_return server::api_error_response(known->error(), request);
      co_return std::move(**known);
    }
    // The rows go on by value: a view's entry is copied, the long way's moved.
    store::AgentInstance agent = poll->entry ? polled : std::move(poll->auth.agent);
    auto answer = co_await serve_agent_config(state, std::move(agent), assurance_high,
                                              core::AgentKind::vector, std::move(filler));
    if (!answer) co_return server::api_error_response(answer.error(), request);
    co_return std::move(*answer);
  };
}

#pragma GCC diagnostic pop

}  // namespace td::api::agent::vector
