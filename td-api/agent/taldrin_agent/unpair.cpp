// A paired runner removes itself when it stops: credential, instance and,
// when no other agent lives on it, its host, in one audited transaction.

#include "td-api/agent/enroll_checks.hpp"
#include "td-api/agent/taldrin_agent/handlers.hpp"
#include "td-api/agent/taldrin_agent/identity.hpp"
#include "td-api/error_map.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-store/audit.hpp"
#include "td-store/credentials.hpp"
#include "td-store/inventory.hpp"

namespace td::api::agent::taldrin_agent {

namespace asio = boost::asio;

namespace {

td::Result<void, ApiError> unpair_runner(state::AppState& state,
                                         const store::AgentInstance& agent) {
  auto db = [](const store::StoreError& e) {
    return std::unexpected(convert_db_error_to_api_error(e));
  };
  const auto& tenant = agent.tenant_id;
  auto tx = store::begin_tenant_tx(state.db, tenant);
  if (!tx) return db(tx.error());
  if (auto cleared = store::clear_credential_hash(*tx, store::CredentialOwner::agent_instance,
                                                  tenant, agent.id);
      !cleared)
    return db(cleared.error());
  if (auto deleted = store::delete_agent_instance(*tx, tenant, agent.id); !deleted)
    return db(deleted.error());
  // The host goes only with its last agent: a paired runner's host is its
  // own, but nothing else that lives there is taken along.
  auto others = store::list_agent_instances_of_host(*tx, tenant, agent.host_id);
  if (!others) return db(others.error());
  if (others->empty())
    if (auto gone = store::delete_host(*tx, tenant, agent.host_id); !gone) return db(gone.error());
  if (auto appended = store::append_audit_event(
          *tx, tenant, build_agent_audit_event(agent.id, "agent.unpair", boost::json::object()));
      !appended)
    return db(appended.error());
  if (auto committed = tx->commit(); !committed) return db(committed.error());
  evict_agent_cache_entries(state, agent.id);
  return {};
}

[[gnu::noinline]] asio::awaitable<td::Result<void, ApiError>> unpair_runner_async(
    std::shared_ptr<state::AppState> state, const store::AgentInstance& agent) {
  co_return co_await state::run_blocking(*state->blocking,
                                         [&] { return unpair_runner(*state, agent); });
}

}  // namespace

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

http::Handler taldrin_agent_unpair_handler(const std::shared_ptr<state::AppState>& state) {
  return [state](http::Request& request) -> asio::awaitable<http::Response> {
    auto agent = co_await authenticate_host_agent(state, request);
    if (!agent) co_return server::api_error_response(agent.error(), request);
    if (!runner_is_paired(agent->facts))
      co_return server::api_error_response(
          make_api_error(409, "unpair.not_paired", "this runner was enrolled, not paired"),
          request);
    auto done = co_await unpair_runner_async(state, *agent);
    if (!done) co_return server::api_error_response(done.error(), request);
    http::Response response;
    response.status = 204;
    co_return response;
  };
}

#pragma GCC diagnostic pop

}  // namespace td::api::agent::taldrin_agent
