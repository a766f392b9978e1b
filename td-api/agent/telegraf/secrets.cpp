/*
 * Answers a Telegraf agent's request for its secrets. The handler authenticates the agent and
 * refuses one that is unapproved or quarantined, then hands the database work to deliver() on the
 * blocking executor. That function gathers the referenced names, resolves and records them in one
 * tenant transaction, and writes the JSON body after the commit.
 */
#include "td-api/agent/telegraf/secrets.hpp"

#include "td-api/agent/auth.hpp"
#include "td-api/agent/config.hpp"
#include "td-api/agent/delivery.hpp"
#include "td-api/auth/principal.hpp"
#include "td-api/error_map.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/json_write.hpp"
#include "td-store/inventory.hpp"

namespace td::api::agent::telegraf {

namespace asio = boost::asio;

namespace {

using Answer = td::Result<std::string, ApiError>;

Answer deliver(state::AppState& state, const http::Request& request,
               const store::AgentInstance& agent) {
  const core::Uuid tenant = agent.tenant_id;
  auto tx = store::begin_tenant_tx(state.db, tenant);
  if (!tx) return std::unexpected(convert_db_error_to_api_error(tx.error()));
  auto host = store::find_host_by_id(*tx, tenant, agent.host_id);
  if (!host) return std::unexpected(convert_db_error_to_api_error(host.error()));
  // The outer check is a failed query, this one a host that does not exist; the latter is answered
  // like a bad credential.
  if (!*host) return std::unexpected(auth::unauthenticated_error());

  // Only the references recorded for the two artifacts; a name both
  // reference is asked for once.
  RequestedSecrets names;
  // The desired artifact comes first and emplace keeps an existing entry, so its version wins:
  // desired db@v2 with applied db@v1 asks for version 2.
  for (const auto& artifact : {agent.desired_artifact, agent.applied_artifact}) {
    auto refs = load_artifact_secret_refs(*tx, tenant, artifact);
    if (!refs) return std::unexpected(convert_db_error_to_api_error(refs.error()));
    for (const auto& [name, version] : *refs) names.emplace(name, version);
  }

  SecretDeliveryRequest ask;
  ask.channel = "secretstore";
  ask.agent = &agent;
  // Only string labels take part in matching: {"role":"vault","n":3} yields role alone, and labels
  // that are not an object yield none.
  if (const auto* labels = (*host)->labels.if_object())
    for (const auto& [key, value] : *labels)
      if (const auto* text = value.if_string())
        ask.host_labels.emplace(std::string(key), std::string(*text));
  ask.requested = std::move(names);
  // Assurance is worked out per request, from the certificate presented now and the fingerprint
  // stored for the agent.
  ask.request_assurance_high = request_has_bound_certificate(request, agent.identity_fingerprint);
  ask.record = true;
  auto delivered = resolve_deliverable_secrets(state, *tx, ask);
  if (!delivered) return std::unexpected(std::move(delivered.error()));
  // The commit precedes the body, so no secret is returned when its delivery record could not be
  // stored.
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(convert_db_error_to_api_error(committed.error()));

  // Names and values are both escaped, so s3cret "q" goes out as "s3cret \"q\"". With nothing
  // delivered the result is {}.
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : *delivered) {
    if (!first) out += ',';
    first = false;
    core::append_json_string(out, name);
    out += ':';
    core::append_json_string(out, value.view());
  }
  out += '}';
  return out;
}

}  // namespace

// The closure shares ownership of the state, which therefore lives as long as the handler does.
http::Handler telegraf_secrets_handler(const std::shared_ptr<state::AppState>& state) {
  return [state](http::Request& request) -> asio::awaitable<http::Response> {
    auto auth = co_await authenticate_agent_request(state, request, core::AgentKind::telegraf);
    if (!auth) co_return server::api_error_response(auth.error(), request);
    const auto& agent = auth->agent;
    if (!agent.approved_at || agent.quarantined_at)
      co_return server::api_error_response(
          make_api_error(403, "authz.denied", "pending approval or quarantined"), request);
    // The lambda captures by reference. That holds because the coroutine stays suspended here,
    // keeping auth, and with it agent, alive until the work is done; the caller must keep the
    // request alive as long.
    auto answer = co_await state::run_blocking(*state->blocking,
                                               [&] { return deliver(*state, request, agent); });
    if (!answer) co_return server::api_error_response(answer.error(), request);
    co_return http::json_response(200, std::move(*answer));
  };
}

}  // namespace td::api::agent::telegraf
