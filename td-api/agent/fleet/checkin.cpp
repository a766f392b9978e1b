// The check-in: Elastic Agent's long poll. The report is recorded and
// committed first; then the wait holds no transaction, reading the
// agent's pending actions once at the start and once per wake-up of its
// instance id, until some are due or the poll duration has passed. The
// due actions are prepared and marked delivered in one transaction.

#include <boost/json.hpp>

#include "td-api/agent/body.hpp"
#include "td-api/agent/config.hpp"
#include "td-api/agent/delivery.hpp"
#include "td-api/agent/fleet/auth.hpp"
#include "td-api/agent/fleet/checkin.hpp"
#include "td-api/agent/fleet/handlers.hpp"
#include "td-api/agent/fleet/state.hpp"
#include "td-api/auth/principal.hpp"
#include "td-api/error_map.hpp"
#include "td-api/shedding.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/wait/waiter.hpp"
#include "td-core/record/core.hpp"
#include "td-elastic/policy.hpp"
#include "td-store/agents.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/fleet_agents.hpp"
#include "td-store/inventory.hpp"

namespace td::api::agent::fleet {

namespace asio = boost::asio;

namespace {

using Actions = std::vector<store::AgentAction>;
using Step = wait::PollStep<Actions>;

// For failures of transactions and row lookups. The artifact and secret reference reads in
// deliver_actions go through convert_store_error_to_api_error instead.
ApiError db_error(const store::StoreError& e) { return convert_db_error_to_api_error(e); }

// A view without a copy, valid only as long as the artifact record it was taken from.
std::string_view content_text(const store::ArtifactRecord& artifact) {
  return {reinterpret_cast<const char*>(artifact.content.data()), artifact.content.size()};
}

// One round of the wait: the agent's pending actions, or none while it is
// not approved or quarantined.
td::Result<Actions, ApiError> read_pending_actions(state::AppState& state,
                                                   const store::AgentInstance& agent) {
  auto tx = store::begin_tenant_tx(state.db, agent.tenant_id);
  if (!tx) return std::unexpected(db_error(tx.error()));
  // The instance is read again in each round because approval and quarantine can change while the
  // poll waits; the copy from authentication may be out of date.
  auto current = store::find_agent_instance_by_id(*tx, agent.tenant_id, agent.id);
  if (!current) return std::unexpected(db_error(current.error()));
  if (!*current) return std::unexpected(auth::unauthenticated_error());
  // An empty list is not an error, so the poll goes on waiting and a later round can still see the
  // approval.
  if (!(*current)->approved_at || (*current)->quarantined_at) return Actions{};
  auto pending = store::list_pending_agent_actions(*tx, agent.tenant_id, agent.id);
  if (!pending) return std::unexpected(db_error(pending.error()));
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(db_error(committed.error()));
  return std::move(*pending);
}

// Turns the due actions into the answer within one transaction. An error return leaves before the
// commit, so the secret records, the served artifact and the delivery marks are kept together or
// not at all. An action that cannot be handed out is skipped with continue and does not hold up
// the others.
td::Result<FleetCheckinResponse, ApiError> deliver_actions(state::AppState& state,
                                                           const http::Request& request,
                                                           const store::AgentInstance& agent,
                                                           const Actions& due) {
  FleetCheckinResponse answer;
  const core::Uuid& tenant = agent.tenant_id;
  auto tx = store::begin_tenant_tx(state.db, tenant);
  if (!tx) return std::unexpected(db_error(tx.error()));
  auto current = store::find_agent_instance_by_id(*tx, tenant, agent.id);
  if (!current) return std::unexpected(db_error(current.error()));
  if (!*current) return std::unexpected(auth::unauthenticated_error());
  const store::AgentInstance& instance = **current;
  auto host = store::find_host_by_id(*tx, tenant, instance.host_id);
  if (!host) return std::unexpected(db_error(host.error()));
  if (!*host) return std::unexpected(auth::unauthenticated_error());
  core::Labels host_labels;
  // Labels that are not strings are dropped: {"os": "linux", "cores": 8} gives only "os".
  if (const auto* labels = (*host)->labels.if_object())
    for (const auto& [key, value] : *labels)
      if (const auto* text = value.if_string())
        host_labels.emplace(std::string(key), std::string(*text));
  // Worked out once, since it depends on the request and the instance and not on the single
  // action.
  const bool bound_certificate =
      request_has_bound_certificate(request, instance.identity_fingerprint);
  const std::string policy_id = fleet_policy_id(instance.id);

  // Ids of the actions that really enter the answer. It must grow together with answer.actions,
  // since a skipped action must not be marked delivered.
  std::vector<core::Uuid> delivered;
  for (const auto& action : due) {
    FleetAction out;
    out.id = action.id.to_string();
    out.type = action.type;
    out.agent_id = instance.external_id;
    out.created_at = format_fleet_time(action.created_at);
    if (action.start_time) out.start_time = format_fleet_time(*action.start_time);
    if (action.expires_at) out.expiration = format_fleet_time(*action.expires_at);
    if (action.type == "POLICY_CHANGE") {
      // Without an artifact there is no policy to render, so the action is left out of the answer
      // and stays unmarked. The same holds below when the artifact is not found.
      if (!action.artifact) continue;
      auto artifact = store::fetch_artifact(*tx, tenant, *action.artifact);
      if (!artifact) return std::unexpected(convert_store_error_to_api_error(artifact.error()));
      if (!*artifact) continue;
      auto refs = load_artifact_secret_refs(*tx, tenant, action.artifact);
      if (!refs) return std::unexpected(convert_store_error_to_api_error(refs.error()));
      SecretDeliveryRequest secrets;
      secrets.channel = "policy";
      secrets.agent = &instance;
      secrets.host_labels = host_labels;
      secrets.requested = std::move(*refs);
      secrets.request_assurance_high = bound_certificate;
      // Deliveries are recorded only for a policy that is handed out: the
      // values are resolved first, and recorded once the policy renders.
      auto values = resolve_deliverable_secrets(state, *tx, secrets);
      if (!values) return std::unexpected(std::move(values.error()));
      // Looks values up by name alone and ignores the number passed with it. It captures values by
      // reference, so it must not be used beyond this loop pass. A name that was not resolved
      // gives nullopt.
      elastic::SecretResolver resolver = [&](std::string_view name,
                                             std::int32_t) -> std::optional<std::string> {
        auto found = values->find(std::string(name));
        if (found == values->end()) return std::nullopt;
        return std::string(found->second.view());
      };
      // A policy change without a sequence is rendered as revision 1.
      auto policy = elastic::prepare_fleet_policy(content_text(**artifact), policy_id,
                                                  action.policy_seq.value_or(1), resolver);
      if (!policy) {
        // A policy that does not render is noted on its action and the loop continues. The note is
        // kept only if the commit at the end is reached.
        auto recorded = store::record_agent_reload_failure(*tx, tenant, action.id,
                                                           "not delivered: " + policy.error());
        if (!recorded) return std::unexpected(db_error(recorded.error()));
        continue;
      }
      // The same request goes through a second time, now with recording on. Only its success
      // matters here, as the policy was already rendered from the first result.
      secrets.record = true;
      if (auto recorded = resolve_deliverable_secrets(state, *tx, secrets); !recorded)
        return std::unexpected(std::move(recorded.error()));
      if (auto served =
              store::set_agent_served_artifact(*tx, tenant, instance.id, *action.artifact);
          !served)
        return std::unexpected(db_error(served.error()));
      boost::json::object data;
      data["policy"] = std::move(*policy);
      out.data = std::move(data);
    } else {
      out.data = action.data;
    }
    answer.actions.push_back(std::move(out));
    delivered.push_back(action.id);
  }
  // Marked and committed before the answer is sent. If the response is then lost, the action
  // counts as delivered and is offered again only after REDELIVERY_AFTER, provided it is still
  // pending.
  if (auto marked = store::mark_agent_actions_delivered(*tx, tenant, delivered); !marked)
    return std::unexpected(db_error(marked.error()));
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(db_error(committed.error()));
  return answer;
}

}  // namespace

// Filters without reordering, which matters because the last action handed out supplies the ack
// token. With now at 1000 s and the 300 s limit, an action delivered at 700 s is held back (700 >=
// 700), while one delivered at 699 s can go out again.
Actions select_due_actions(const Actions& pending, const std::optional<std::int64_t>& revision,
                           core::Timestamp now) {
  Actions due;
  for (const auto& action : pending) {
    if (action.ack_error) continue;
    if (action.delivered_at && *action.delivered_at >= now - REDELIVERY_AFTER) continue;
    // Applies only when the delivery, the sequence and the reported revision are all present. A
    // delivered change with sequence 5 is dropped at revision 5 but sent again at revision 4. One
    // that was never delivered goes out whatever revision the agent reports.
    if (action.type == "POLICY_CHANGE" && action.delivered_at && action.policy_seq && revision &&
        *action.policy_seq <= *revision)
      continue;
    due.push_back(action);
  }
  return due;
}

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
http::Handler fleet_checkin_handler(const std::shared_ptr<state::AppState>& state) {
  // The lambda keeps its own shared_ptr to the state, so the state outlives a poll that is still
  // waiting.
  return reading_body<FleetCheckinRequest>([state](http::Request& request) -> asio::awaitable<http::Response> {
    // The body is parsed before the credential is checked, so a malformed body gets its own error
    // even with a bad key.
    auto body = parse_agent_json_body<FleetCheckinRequest>(request);
    if (!body) co_return fleet_error_response(body.error());
    const std::string agent_id(request.path_param("agent_id").value_or(""));
    auto auth = co_await authenticate_fleet_agent(state, request, agent_id);
    if (!auth) co_return fleet_error_response(auth.error());
    // Counted after authentication, so refused requests do not show up in the metric.
    state->metrics.counter(AGENT_REPORTS).with({"elastic-agent"}).inc();
    const auto source = agent_client_address(*state, request);

    auto poll = co_await record_fleet_agent_state(state, *body, *auth, source);
    if (!poll) co_return fleet_error_response(poll.error());

    // A reference into auth, which stays in the coroutine frame until the response is returned.
    // The check and the delivery both rely on that.
    const store::AgentInstance& agent = auth->agent;
    const auto revision = body->policy_revision_idx;
    // The time starts running after the report is stored, so a slow write does not shorten the
    // wait. The duration comes from the recording step, not directly from the body.
    const wait::Instant deadline = wait::Clock::now() + poll->to_chrono();
    // Captures the handler's locals by reference, which holds because the wait is awaited inside
    // this same coroutine. The database read goes through run_blocking to keep it off the
    // coroutine's own thread.
    auto check = [&](bool last) -> asio::awaitable<wait::CheckResult<Actions>> {
      auto read = co_await state::run_blocking(*state->blocking,
                                               [&] { return read_pending_actions(*state, agent); });
      if (!read) co_return std::unexpected(std::move(read.error()));
      // The clock is read anew in each round. An action delivered 290 s before the poll began is
      // held back at first, but is due in a round that runs more than 10 s later.
      Actions due = select_due_actions(*read, revision, core::now());
      // In the last round an empty list also ends the wait, so a poll that runs out is a normal
      // answer without actions and not an error.
      if (!due.empty() || last) co_return Step::done(std::move(due));
      co_return Step::wait();
    };
    auto due =
        co_await wait::wait_with_deadline<Actions>(*state->waiters, agent.id, deadline, check);
    if (!due) co_return fleet_error_response(due.error());

    FleetCheckinResponse answer;
    // Nothing due means no delivery transaction is opened.
    if (!due->empty()) {
      auto delivered = co_await state::run_blocking(
          *state->blocking, [&] { return deliver_actions(*state, request, agent, *due); });
      if (!delivered) co_return fleet_error_response(delivered.error());
      answer = std::move(*delivered);
    }
    // Tests the answer and not the due list, because delivery may have skipped every due action.
    // In that case, as after an idle poll, the agent gets back the token it sent, or an empty
    // string if it sent none.
    if (!answer.actions.empty())
      answer.ack_token = answer.actions.back().id;
    else
      answer.ack_token = body->ack_token.value_or("");
    co_return fleet_json_response(core::to_json(answer));
  });
}
#pragma GCC diagnostic pop

}  // namespace td::api::agent::fleet
