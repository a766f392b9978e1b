// RegisterCollector and UnregisterCollector: accepted from every
// authenticated Alloy instance, pending and quarantined ones included,
// since a refused registration stops the agent's remote configuration at
// start. Neither changes what the instance is served.

#include <fmt/format.h>

#include "td-api/agent/alloy/call.hpp"
#include "td-api/agent/alloy/frame.hpp"
#include "td-api/agent/alloy/handlers.hpp"
#include "td-api/agent/alloy/messages.hpp"
#include "td-api/agent/fleet/auth.hpp"
#include "td-api/agent/status.hpp"
#include "td-api/error_map.hpp"
#include "td-api/liveness/batch.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/time.hpp"
#include "td-store/alloy_agents.hpp"
#include "td-store/reconcile.hpp"

namespace td::api::agent::alloy {

namespace asio = boost::asio;

namespace {

ApiError db_error(const store::StoreError& e) { return convert_db_error_to_api_error(e); }

// An unknown source stays nullopt. A known one goes through its text form, the one step that turns
// the API's address type into the store's.
std::optional<store::InetAddress> as_inet(const std::optional<IpAddress>& address) {
  if (!address) return std::nullopt;
  return store::InetAddress::parse(address->to_string());
}

// Version, facts, source zone and the reconcile notice all go through one tenant transaction. Each
// failing step returns its error before the commit at the end, so commit is reached only when
// every earlier step succeeded.
td::Result<void, ApiError> record_registration(state::AppState& state, const AgentAuth& auth,
                                               const RegisterCollectorRequest& call,
                                               const std::optional<IpAddress>& source) {
  const store::AgentInstance& agent = auth.agent;
  auto tx = store::begin_tenant_tx(state.db, agent.tenant_id);
  if (!tx) return std::unexpected(db_error(tx.error()));
  bool changed = false;
  // Without collector.version the recorded version is not touched and changed stays false, so the
  // version alone gives no cause to notify.
  if (auto version = collector_attribute(call.attributes, "collector.version")) {
    auto recorded = record_agent_version(*tx, agent, version);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    changed = *recorded;
  }
  // The os member is put in the set on every registration: the reported text, or JSON null when
  // the attribute is absent. The merge thus gets an explicit value for it instead of a missing
  // member.
  boost::json::object set;
  if (auto os = collector_attribute(call.attributes, "collector.os"))
    set["os"] = *os;
  else
    set["os"] = nullptr;
  // A new time is written at each registration but does not set changed. An instance that restarts
  // with the same version and in the same zone updates its facts without waking reconciliation.
  set["registered_at"] = core::format_rfc3339(core::now());
  if (auto merged = store::merge_alloy_facts(*tx, agent.tenant_id, agent.id, set); !merged)
    return std::unexpected(db_error(merged.error()));
  // The liveness mark takes no transaction, so it is not tied to the commit: an error in a later
  // step still leaves the agent marked as seen.
  liveness::mark_agent_seen(*state.liveness, agent.id, source);
  auto zone = record_agent_source_zone(*tx, agent, as_inet(source));
  if (!zone) return std::unexpected(std::move(zone.error()));
  // Either a changed version or a changed zone is enough. For example, the same version (changed
  // false) from a new zone (*zone true) notifies once, and both together also notify once.
  if (changed || *zone)
    if (auto notified = store::notify_reconcile(*tx, agent.tenant_id); !notified)
      return std::unexpected(db_error(notified.error()));
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(db_error(committed.error()));
  return {};
}

// Merges a single member, the time of the shutdown, in a transaction of its own. Unlike
// registration it neither marks the agent seen nor notifies reconciliation.
td::Result<void, ApiError> record_unregistration(state::AppState& state,
                                                 const store::AgentInstance& agent) {
  auto tx = store::begin_tenant_tx(state.db, agent.tenant_id);
  if (!tx) return std::unexpected(db_error(tx.error()));
  boost::json::object set;
  set["unregistered_at"] = core::format_rfc3339(core::now());
  if (auto merged = store::merge_alloy_facts(*tx, agent.tenant_id, agent.id, set); !merged)
    return std::unexpected(db_error(merged.error()));
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(db_error(committed.error()));
  return {};
}

// Runs the database work through run_blocking. The lambda captures by reference, which holds
// because this coroutine and its caller both stay suspended until the work is done; starting it
// without awaiting it would leave those references dangling.
[[gnu::noinline]] asio::awaitable<td::Result<void, ApiError>> record_registration_async(
    std::shared_ptr<state::AppState> state, const AgentAuth& auth,
    const RegisterCollectorRequest& call, const std::optional<IpAddress>& source) {
  co_return co_await state::run_blocking(
      *state->blocking, [&] { return record_registration(*state, auth, call, source); });
}

[[gnu::noinline]] asio::awaitable<td::Result<void, ApiError>> record_unregistration_async(
    std::shared_ptr<state::AppState> state, const store::AgentInstance& agent) {
  co_return co_await state::run_blocking(*state->blocking,
                                         [&] { return record_unregistration(*state, agent); });
}

}  // namespace

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
http::Handler register_collector_handler(const std::shared_ptr<state::AppState>& state) {
  // The captured state lives in the closure, not in the coroutine's frame, so the handler object
  // must outlive every call it has started.
  return [state](http::Request& request) -> asio::awaitable<http::Response> {
    auto prepared = co_await prepare_collector_call(state, request);
    if (!prepared) co_return render_connect_error(std::move(prepared.error()));
    auto call = decode_register_collector_request(prepared->body);
    if (!call) co_return render_connect_error(invalid_message_error(std::move(call.error())));
    // A reference into prepared, which must therefore not be moved from for the rest of the
    // handler.
    const std::string& own = prepared->auth.agent.external_id;
    // The comparison is exact and comes before the recording step, so a mismatched id leaves no
    // registration behind.
    if (call->id != own)
      co_return render_connect_error(make_api_error_with_detail(
          400, "remotecfg.id",
          fmt::format("remotecfg id {} is not this instance's ({}); enroll again", call->id, own)));
    const auto source = fleet::agent_client_address(*state, request);
    auto recorded = co_await record_registration_async(state, prepared->auth, *call, source);
    if (!recorded) co_return render_connect_error(std::move(recorded.error()));
    co_return make_connect_success_response({});
  };
}

http::Handler unregister_collector_handler(const std::shared_ptr<state::AppState>& state) {
  return [state](http::Request& request) -> asio::awaitable<http::Response> {
    auto prepared = co_await prepare_collector_call(state, request);
    if (!prepared) co_return render_connect_error(std::move(prepared.error()));
    // The id is read only to prove the body is the message; it names
    // nothing the caller could act on.
    auto id = decode_unregister_collector_request(prepared->body);
    if (!id) co_return render_connect_error(invalid_message_error(std::move(id.error())));
    // The instance recorded is the one the credential authenticated, whatever id the body carries;
    // no comparison is made here as it is in registration.
    auto recorded = co_await record_unregistration_async(state, prepared->auth.agent);
    if (!recorded) co_return render_connect_error(std::move(recorded.error()));
    // A protobuf message without set fields encodes to zero bytes, so the empty body is a complete
    // response message.
    co_return make_connect_success_response({});
  };
}
#pragma GCC diagnostic pop

}  // namespace td::api::agent::alloy
