// Acknowledgements: the agent reports the outcome of the actions it got.
// All events of one request are recorded in one transaction; an
// acknowledged unenrollment forgets the agent in that same transaction.

#include <boost/json.hpp>

#include "td-api/agent/body.hpp"
#include "td-api/agent/enroll_checks.hpp"
#include "td-api/agent/fleet/auth.hpp"
#include "td-api/agent/fleet/handlers.hpp"
#include "td-api/agent/fleet/records.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/record/core.hpp"
#include "td-store/agents.hpp"
#include "td-store/agents_actions.hpp"
#include "td-store/audit.hpp"
#include "td-store/credentials.hpp"
#include "td-store/diagnostics.hpp"
#include "td-store/reconcile.hpp"

namespace td::api::agent::fleet {

namespace asio = boost::asio;

namespace {

// What the blocking part hands back to the coroutine. The flag tells it that the agent was
// deleted, so that caches and listeners are dealt with after the commit.
struct AckOutcome {
  FleetAckResponse answer;
  bool unenrolled = false;
};

ApiError db_error(const store::StoreError& e) { return convert_db_error_to_api_error(e); }

// Adds one answer item per event, in the order of the events, since items carry no action id. An
// unknown action becomes a 404 item and the loop goes on; a database error returns before the
// commit, so none of the request's acknowledgements is kept.
td::Result<AckOutcome, ApiError> record_acks(state::AppState& state,
                                             const store::AgentInstance& agent,
                                             const std::vector<AckEvent>& events) {
  AckOutcome outcome;
  const core::Uuid& tenant = agent.tenant_id;
  auto tx = store::begin_tenant_tx(state.db, tenant);
  if (!tx) return std::unexpected(db_error(tx.error()));
  auto unknown = [&] {
    outcome.answer.items.push_back({404, "unknown action"});
    outcome.answer.errors = true;
  };
  for (const auto& event : events) {
    // An id that cannot be parsed is answered like one that matches no action, and does not fail
    // the whole request.
    auto action_id = core::parse_uuid_any_form(event.action_id);
    if (!action_id) {
      unknown();
      continue;
    }
    auto acked = store::ack_agent_action(*tx, tenant, agent.id, *action_id, event.error);
    if (!acked) return std::unexpected(db_error(acked.error()));
    // The outer result holds a database error, the inner optional says whether this agent has such
    // an action.
    if (!*acked) {
      unknown();
      continue;
    }
    const store::AgentAction& action = **acked;
    // An unenrollment reported with an error matches none of the branches: it is acknowledged and
    // the agent stays.
    if (action.type == "UNENROLL" && !event.error) {
      outcome.unenrolled = true;
    } else if (action.type == "REQUEST_DIAGNOSTICS" && event.error) {
      auto diagnostics = store::select_agent_diagnostics_by_action(*tx, tenant, action.id);
      if (!diagnostics) return std::unexpected(db_error(diagnostics.error()));
      if (*diagnostics) {
        auto failed = store::fail_agent_diagnostics(*tx, tenant, (*diagnostics)->id, *event.error);
        if (!failed) return std::unexpected(db_error(failed.error()));
      }
    } else if (action.type == "UPGRADE" && event.error) {
      // Returns the state before the change, which the status event below needs as its starting
      // point. If there is none, no event is written.
      auto previous = store::set_agent_sync_state(*tx, tenant, agent.id, core::Sync::out_of_sync,
                                                  std::string("upgrade_failed"));
      if (!previous) return std::unexpected(db_error(previous.error()));
      if (*previous) {
        boost::json::object detail;
        detail["reason"] = "upgrade_failed";
        // The action's data may be something other than an object or lack a version; the detail
        // then holds null.
        const auto* data = action.data.if_object();
        const auto* version = data ? data->if_contains("version") : nullptr;
        detail["version"] = version ? *version : boost::json::value(nullptr);
        detail["message"] = *event.error;
        auto inserted = store::insert_agent_status_event(
            *tx, tenant, agent.id, "sync", std::string(core::enum_text(**previous)), "out_of_sync",
            boost::json::value(std::move(detail)));
        if (!inserted) return std::unexpected(db_error(inserted.error()));
      }
    }
    // Says that the acknowledgement was recorded, not that the action succeeded: a failed upgrade
    // gets 200 too.
    outcome.answer.items.push_back({200, "OK"});
  }
  // Waits until the loop is done, so later events of the request are still recorded while the
  // agent exists, and two unenrollments delete it only once. The audit event and the clearing of
  // the credential come before the deletion.
  if (outcome.unenrolled) {
    auto event = build_agent_audit_event(agent.id, "agent.unenrolled", boost::json::object());
    if (auto appended = store::append_audit_event(*tx, tenant, event); !appended)
      return std::unexpected(db_error(appended.error()));
    if (auto cleared = store::clear_credential_hash(*tx, store::CredentialOwner::agent_instance,
                                                    tenant, agent.id);
        !cleared)
      return std::unexpected(db_error(cleared.error()));
    if (auto deleted = store::delete_agent_instance(*tx, tenant, agent.id); !deleted)
      return std::unexpected(db_error(deleted.error()));
    if (auto notified = store::notify_reconcile(*tx, tenant); !notified)
      return std::unexpected(db_error(notified.error()));
  }
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(db_error(committed.error()));
  return outcome;
}

}  // namespace

// Parses the body, authenticates the agent named in the path, records the events on the blocking
// pool and answers with one item per event.
http::Handler fleet_acks_handler(const std::shared_ptr<state::AppState>& state) {
  return reading_body<FleetAckRequest>([state](http::Request& request) -> asio::awaitable<http::Response> {
    auto body = parse_agent_json_body<FleetAckRequest>(request);
    if (!body) co_return fleet_error_response(body.error());
    // A body without events counts as an empty list.
    const std::vector<AckEvent> events = body->events.value_or(std::vector<AckEvent>{});
    const std::string agent_id(request.path_param("agent_id").value_or(""));
    auto auth = co_await authenticate_fleet_agent(state, request, agent_id);
    if (!auth) {
      // A container agent checks its key with an empty acknowledgement at
      // start; a passing server fault must not stop it.
      if (auth.error().status >= 500 && auth.error().status <= 599 && events.empty())
        co_return fleet_json_response(core::to_json(FleetAckResponse{}));
      // With events in the request even a server fault is reported, since an empty success would
      // hide that nothing was recorded.
      co_return fleet_error_response(auth.error());
    }
    const store::AgentInstance agent = auth->agent;
    // Capturing by reference works because the coroutine is suspended here and its locals live
    // until the call is done.
    auto outcome = co_await state::run_blocking(*state->blocking,
                                                [&] { return record_acks(*state, agent, events); });
    if (!outcome) co_return fleet_error_response(outcome.error());
    if (outcome->unenrolled) {
      // Runs only after the commit. Cached entries go first, so the deleted agent is no longer
      // served from them when others hear of it.
      evict_agent_cache_entries(*state, agent.id);
      co_await common::publish_tenant_event(*state, agent.tenant_id, "agents", "agent.forgotten",
                                            agent.id);
    }
    co_return fleet_json_response(core::to_json(outcome->answer));
  });
}

}  // namespace td::api::agent::fleet
