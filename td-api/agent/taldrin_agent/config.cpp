// The monitors artifact a runner fetches: the stored document of its
// desired artifact with abi, revision and the secrets the delivery rule
// admits for this runner and request. The document is checked first; the
// serving and each delivery are recorded only for an answer that can be
// sent, before it is.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/agent/delivery.hpp"
#include "td-api/agent/taldrin_agent/handlers.hpp"
#include "td-api/agent/taldrin_agent/identity.hpp"
#include "td-api/error_map.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/api/runner_monitors.hpp"
#include "td-core/encoding.hpp"
#include "td-core/json_write.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/inventory.hpp"

namespace td::api::agent::taldrin_agent {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// What outlives the transaction: the parsed document and the admitted secrets, kept apart until
// the handler joins them. The secrets stay empty when the artifact refers to none.
struct Served {
  json::object document;
  DeliveredSecrets secrets;
};

// The caller must have checked that a desired artifact is set, since it is dereferenced here
// without a test. Reading, recording and delivery share one transaction, so an error at any step
// leaves no record of a serving that did not happen.
td::Result<Served, ApiError> serve_config(state::AppState& state, const store::AgentInstance& agent,
                                          bool assurance_high) {
  auto db = [](const store::StoreError& e) {
    return std::unexpected(convert_db_error_to_api_error(e));
  };
  const core::Bytes& hash = *agent.desired_artifact;
  auto tx = store::begin_tenant_tx(state.db, agent.tenant_id);
  if (!tx) return db(tx.error());
  auto artifact = store::fetch_artifact(*tx, agent.tenant_id, hash);
  if (!artifact) return std::unexpected(convert_store_error_to_api_error(artifact.error()));
  if (!*artifact) return std::unexpected(make_internal_error("artifact missing"));
  // The stored document is the renderer's object; anything else is a
  // fault of this server, and nothing is recorded for it.
  const std::string_view content(reinterpret_cast<const char*>((*artifact)->content.data()),
                                 (*artifact)->content.size());
  // With an error code passed in, malformed text is reported through it instead of by an
  // exception.
  boost::system::error_code ec;
  json::value document = json::parse(content, ec);
  if (ec || !document.is_object())
    return std::unexpected(make_internal_error("stored host-agent artifact is not a JSON object"));
  Served served;
  served.document = std::move(document.get_object());
  if (auto recorded = store::set_agent_served_artifact(*tx, agent.tenant_id, agent.id, hash);
      !recorded)
    return db(recorded.error());

  auto refs = td::api::agent::load_artifact_secret_refs(*tx, agent.tenant_id,
                                                        std::optional<core::Bytes>(hash));
  if (!refs) return std::unexpected(convert_store_error_to_api_error(refs.error()));
  // Without references the host is not loaded and no delivery is resolved.
  if (!refs->empty()) {
    auto host = store::find_host_by_id(*tx, agent.tenant_id, agent.host_id);
    if (!host) return db(host.error());
    // A host row that is gone is answered like bad credentials, not as a server fault.
    if (!*host)
      return std::unexpected(
          make_api_error(401, "auth.unauthenticated", "missing or invalid credentials"));
    SecretDeliveryRequest request;
    request.channel = "config";
    request.agent = &agent;
    request.host_labels = host_label_map(**host);
    request.requested = std::move(*refs);
    // The names are collected from the raw text because the parsed object has already been moved
    // into `served`. That text is a view into `artifact`, which therefore has to stay alive up to
    // here.
    if (agent.kind == core::AgentKind::taldrin_agent)
      request.desktop_names = collect_desktop_secret_names(content);
    request.request_assurance_high = assurance_high;
    request.record = true;
    auto delivered = resolve_deliverable_secrets(state, *tx, request);
    if (!delivered) return std::unexpected(std::move(delivered.error()));
    served.secrets = std::move(*delivered);
  }
  // The commit comes before the secrets are handed back. If it fails, the caller gets an error and
  // no secret leaves without its record.
  if (auto committed = tx->commit(); !committed) return db(committed.error());
  return served;
}

[[gnu::noinline]] asio::awaitable<td::Result<Served, ApiError>> serve_config_async(
    std::shared_ptr<state::AppState> state, const store::AgentInstance& agent,
    bool assurance_high) {
  co_return co_await state::run_blocking(
      *state->blocking, [&] { return serve_config(*state, agent, assurance_high); });
}

}  // namespace

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

http::Handler taldrin_agent_config_handler(const std::shared_ptr<state::AppState>& state) {
  return [state](http::Request& request) -> asio::awaitable<http::Response> {
    auto agent = co_await authenticate_host_agent(state, request);
    if (!agent) co_return server::api_error_response(agent.error(), request);
    // Tested before the artifact, so a runner that is pending or quarantined learns that and not
    // whether a config has been rendered.
    if (!runner_approved_and_active(*agent))
      co_return server::api_error_response(pending_or_quarantined_error(), request);
    // Also guards the dereferences in serve_config and in the etag below.
    if (!agent->desired_artifact)
      co_return server::api_error_response(
          make_api_error(503, "config.not_rendered", "no config rendered yet"), request);
    const bool high = verify_credential_hash(*agent, request.client_certs.get());
    auto served = co_await serve_config_async(state, *agent, high);
    if (!served) co_return server::api_error_response(served.error(), request);

    auto& object = served->document;
    // Set after the commit on the parsed copy only, so the stored artifact keeps its content and
    // its hash. A member of the same name in the document is overwritten.
    object["abi"] = RUNNER_CONFIG_ABI;
    if (agent->desired_revision_id)
      object["revision"] = *agent->desired_revision_id;
    else
      object["revision"] = nullptr;
    // When the artifact refers to secrets but none was admitted, no member is added, just as for
    // an artifact without references.
    if (!served->secrets.empty()) {
      json::object secrets;
      for (const auto& [name, value] : served->secrets) secrets[name] = value.view();
      object["secrets"] = std::move(secrets);
    }
    auto response = http::json_response(200, core::to_json_text(object));
    // The tag is the quoted hash of the stored artifact. The abi, revision and secrets added above
    // do not enter into it, so two answers with different secrets can carry the same tag.
    response.headers.set("etag", "\"" + core::hex_encode(*agent->desired_artifact) + "\"");
    co_return response;
  };
}

#pragma GCC diagnostic pop

}  // namespace td::api::agent::taldrin_agent
