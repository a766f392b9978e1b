/*
 * Delivers an agent its configuration: chooses the artifact, fills in its Secrets through the
 * caller's filler and records a first delivery. An artifact that was served before, is in the
 * artifact cache and references no Secret is filled on the calling thread; otherwise the work
 * moves to a blocking thread and runs in one tenant transaction. serve_known_agent_config tries
 * the quick way without suspending and returns nullopt when the caller has to go on to
 * serve_agent_config, which may also wait for a first render.
 */
#include "td-api/agent/config.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "td-api/agent/auth.hpp"
#include "td-api/auth/principal.hpp"
#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/hash.hpp"
#include "td-render/lib.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/inventory.hpp"

namespace td::api::agent {

namespace asio = boost::asio;

namespace {

using TextResult = td::Result<std::string, ApiError>;

// One answer for both states, so an agent cannot tell from it which one applies.
ApiError not_approved_error() {
  return make_api_error(403, "authz.denied", "pending approval or quarantined");
}

}  // namespace

std::string_view agent_config_content_type(core::AgentKind kind) {
  // The kind's renderer says what its artifact is.
  const auto* renderer = render::builtin_renderers().find(kind);
  // A kind without a built-in renderer is served as plain text.
  return renderer != nullptr ? renderer->artifact_content_type() : "text/plain; charset=utf-8";
}

// Compares the SHA-256 of the first client certificate with the stored fingerprint. The length is
// checked first because std::equal reads as many bytes from the fingerprint as the digest has, and
// a shorter one would be read past its end. With no fingerprint or no certificate the answer is
// false.
bool request_has_bound_certificate(const http::Request& request,
                                   const std::optional<core::Bytes>& fingerprint) {
  if (!fingerprint || fingerprint->size() != 32) return false;
  if (!request.client_certs || request.client_certs->empty()) return false;
  const auto digest = core::sha256(request.client_certs->front());
  return std::equal(digest.begin(), digest.end(), fingerprint->begin());
}

// Works inside the caller's transaction, so what it writes stands or falls with the caller's
// commit. A Secret that could not be delivered is no error here: it is left out of the map, and
// fill_artifact fails if the filler asks for it.
td::Result<std::map<std::string, secrets::SecretText>, ApiError> collect_artifact_secrets(
    state::AppState& state, store::Tx& tx, const core::Bytes& hash,
    const store::AgentInstance& agent, bool assurance_high, bool first_serve) {
  std::map<std::string, secrets::SecretText> out;
  auto refs = load_artifact_secret_refs(tx, agent.tenant_id, std::optional(hash));
  if (!refs) return std::unexpected(convert_db_error_to_api_error(refs.error()));
  // An artifact without references needs neither the host nor a resolution, so both are skipped.
  if (refs->empty()) return out;
  auto host = store::find_host_by_id(tx, agent.tenant_id, agent.host_id);
  if (!host) return std::unexpected(convert_db_error_to_api_error(host.error()));
  if (!*host) return std::unexpected(auth::unauthenticated_error());
  SecretDeliveryRequest request;
  request.channel = "config";
  request.agent = &agent;
  // Labels whose value is not a string are left out of the request.
  if (const auto* labels = (*host)->labels.if_object())
    for (const auto& [key, value] : *labels)
      if (const auto* text = value.if_string())
        request.host_labels.emplace(std::string(key), std::string(*text));
  if (agent.kind == core::AgentKind::taldrin_agent) {
    auto artifact = store::fetch_artifact(tx, agent.tenant_id, hash);
    if (!artifact) return std::unexpected(convert_store_error_to_api_error(artifact.error()));
    if (*artifact)
      request.desktop_names = collect_desktop_secret_names(std::string_view(
          reinterpret_cast<const char*>((*artifact)->content.data()), (*artifact)->content.size()));
  }
  request.requested = *refs;
  request.request_assurance_high = assurance_high;
  // Set only on the first serve of this artifact, so an agent that fetches the same one again does
  // not ask for another record.
  request.record = first_serve;
  auto delivered = resolve_deliverable_secrets(state, tx, request);
  if (!delivered) return std::unexpected(std::move(delivered.error()));
  // Keyed by the reference the artifact uses: "name@vN".
  for (const auto& [name, version] : *refs) {
    // `delivered` is keyed by the bare name. A reference to "db" in version 3 is entered as both
    // "db@v3" and "db", so the filler can look it up either way.
    auto found = delivered->find(name);
    if (found == delivered->end()) continue;
    out.emplace(name + "@v" + std::to_string(version), found->second);
    out.emplace(name, found->second);
  }
  return out;
}

namespace {

// Suspends the coroutine rather than blocking its thread. An aborted wait is thrown as an
// exception, as use_awaitable does with errors.
[[gnu::noinline]] asio::awaitable<void> pause(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// The outer result reports a database failure; an empty optional inside it means that the agent's
// row is gone.
store::StoreResult<std::optional<store::AgentInstance>> reload_agent(
    state::AppState& state, const store::AgentInstance& agent) {
  return store::transact(state.db, store::TxScope::tenant(agent.tenant_id), [&](store::Tx& tx) {
    return store::find_agent_instance_by_id(tx, agent.tenant_id, agent.id);
  });
}

// The artifact's text and references: remembered, or read in `tx` and
// then remembered. None when the store has no such artifact.
store::StoreResult<std::shared_ptr<const CachedArtifact>> load_artifact(state::AppState& state,
                                                                        store::Tx& tx,
                                                                        const core::Uuid& tenant,
                                                                        const core::Bytes& hash) {
  if (auto cached = state.artifact_cache->find(tenant, hash)) return cached;
  auto artifact = store::fetch_artifact(tx, tenant, hash);
  if (!artifact) return std::unexpected(std::move(artifact.error()));
  // A missing artifact is a null pointer inside a successful result, which the caller must test
  // for. It is not remembered, so the next call asks the store again.
  if (!*artifact) return std::shared_ptr<const CachedArtifact>();
  auto made = std::make_shared<CachedArtifact>();
  made->content.assign(reinterpret_cast<const char*>((*artifact)->content.data()),
                       (*artifact)->content.size());
  made->secret_refs = std::move((*artifact)->secret_refs);
  // The cache is outside the transaction: the entry stays even if the delivery fails later and the
  // transaction is dropped.
  state.artifact_cache->insert(tenant, hash, made);
  return std::shared_ptr<const CachedArtifact>(std::move(made));
}

TextResult fill_artifact(const CachedArtifact& artifact, const core::Bytes& chosen,
                         const std::map<std::string, secrets::SecretText>& secrets,
                         const ConfigFiller& filler) {
  // A reference absent from the map gives an error text instead of a value. The lambda borrows
  // `secrets`, so the filler may use it only during the call.
  auto resolve = [&](std::string_view reference) -> td::Result<std::string, std::string> {
    auto found = secrets.find(std::string(reference));
    if (found == secrets.end()) return std::unexpected(undeliverable_secret_text(reference));
    return std::string(found->second.view());
  };
  // Whatever makes the filler fail, the agent gets 503 config.secret_unavailable with the filler's
  // text as detail.
  auto filled = filler(artifact.content, core::hex_encode(chosen), resolve);
  if (!filled)
    return std::unexpected(
        make_api_error_with_detail(503, "config.secret_unavailable", std::move(filled.error())));
  return std::move(*filled);
}

// An artifact already served to the agent, known to this process and
// referencing no Secret reads and records nothing: it needs no
// transaction, and is filled at once, without a blocking thread.
std::optional<TextResult> deliver_known_artifact(state::AppState& state,
                                                 const store::AgentInstance& agent,
                                                 const core::Bytes& chosen,
                                                 const ConfigFiller& filler) {
  // True when nothing was served yet or when the last artifact served differs from the chosen one.
  // Such a serve has rows to write and so needs the transaction.
  const bool first_serve = !agent.served_artifact || *agent.served_artifact != chosen;
  if (first_serve) return std::nullopt;
  auto cached = state.artifact_cache->find(agent.tenant_id, chosen);
  if (!cached || !cached->secret_refs.empty()) return std::nullopt;
  // The map is empty because the artifact lists no references; a lookup by the filler would fail
  // as undeliverable.
  return fill_artifact(*cached, chosen, {}, filler);
}

// Steps after the choice, in one transaction committed only once the
// filled text exists.
TextResult deliver_artifact(state::AppState& state, const store::AgentInstance& agent,
                            const core::Bytes& chosen, bool assurance_high,
                            const ConfigFiller& filler) {
  // load_agent_config has already tried this, but another request may have cached the artifact in
  // the meantime.
  if (auto known = deliver_known_artifact(state, agent, chosen, filler)) return std::move(*known);
  const bool first_serve = !agent.served_artifact || *agent.served_artifact != chosen;

  auto tx = store::begin_tenant_tx(state.db, agent.tenant_id);
  if (!tx) return std::unexpected(convert_db_error_to_api_error(tx.error()));
  auto artifact = load_artifact(state, *tx, agent.tenant_id, chosen);
  if (!artifact) return std::unexpected(convert_store_error_to_api_error(artifact.error()));
  // The agent's row named this artifact, so its absence is an internal error and not "no config
  // rendered yet".
  if (!*artifact) return std::unexpected(make_internal_error("artifact missing"));
  auto secrets = collect_artifact_secrets(state, *tx, chosen, agent, assurance_high, first_serve);
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  auto filled = fill_artifact(**artifact, chosen, *secrets, filler);
  // Dropping the transaction undoes the delivery rows: nothing is recorded
  // for an answer that is not sent.
  if (!filled) return filled;
  // Repeated serves of the same artifact leave the agent's row untouched.
  if (first_serve) {
    if (auto served = store::set_agent_served_artifact(*tx, agent.tenant_id, agent.id, chosen);
        !served)
      return std::unexpected(convert_db_error_to_api_error(served.error()));
  }
  // If the commit fails, the filled text is discarded and the error returned, so an agent does not
  // receive a config whose delivery was not stored.
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(convert_db_error_to_api_error(committed.error()));
  // Comes after the commit, when other transactions can see the new served artifact. Done earlier,
  // a concurrent request could still read the old value and bring it back.
  if (first_serve) forget_agent_serving(state, agent.id);
  return filled;
}

[[gnu::noinline]] asio::awaitable<store::StoreResult<std::optional<store::AgentInstance>>>
reload_agent_async(std::shared_ptr<state::AppState> state, const store::AgentInstance& agent) {
  // The lambda borrows `agent` and the local `state`. That holds because this coroutine stays
  // suspended until the blocking call ends, and its caller awaits it while keeping `agent` alive.
  co_return co_await state::run_blocking(*state->blocking,
                                         [&] { return reload_agent(*state, agent); });
}

[[gnu::noinline]] asio::awaitable<TextResult> deliver_artifact_async(
    std::shared_ptr<state::AppState> state, const store::AgentInstance& agent,
    const core::Bytes& chosen, bool assurance_high, const ConfigFiller& filler) {
  co_return co_await state::run_blocking(*state->blocking, [&] {
    return deliver_artifact(*state, agent, chosen, assurance_high, filler);
  });
}

}  // namespace

ApiError config_not_rendered_error() {
  return make_api_error(503, "config.not_rendered", "no config rendered yet");
}

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// in this function (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<TextResult> load_agent_config(std::shared_ptr<state::AppState> state,
                                              store::AgentInstance agent, bool assurance_high,
                                              std::chrono::steady_clock::duration wait,
                                              ConfigFiller filler) {
  // Approval is required in any case. Quarantine stops only an agent that was never served: one
  // with a served artifact goes on to the choice below.
  if (!agent.approved_at || (agent.quarantined_at && !agent.served_artifact))
    co_return std::unexpected(not_approved_error());

  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Runs only while there is neither a desired nor a served artifact. The deadline is tested
  // before each pause, so the wait can overrun it by one poll and its reload; a `wait` of zero
  // does not poll at all.
  while (!agent.desired_artifact && !agent.served_artifact &&
         std::chrono::steady_clock::now() < deadline) {
    co_await pause(FIRST_RENDER_POLL);
    auto reloaded = co_await reload_agent_async(state, agent);
    if (!reloaded) co_return std::unexpected(convert_db_error_to_api_error(reloaded.error()));
    // The agent was removed while it waited, so it is answered like an unknown caller.
    if (!*reloaded) co_return std::unexpected(auth::unauthenticated_error());
    agent = std::move(**reloaded);
  }

  const auto chosen = choose_deliverable_artifact(agent);
  if (!chosen) co_return std::unexpected(config_not_rendered_error());
  // Tried on this thread first, which spares a cached artifact the trip to the blocking pool.
  if (auto known = deliver_known_artifact(*state, agent, *chosen, filler))
    co_return std::move(*known);
  co_return co_await deliver_artifact_async(state, agent, *chosen, assurance_high, filler);
}
#pragma GCC diagnostic pop

namespace {

http::Response config_answer(std::string text, core::AgentKind kind) {
  http::Response response =
      http::text_response(200, std::move(text), agent_config_content_type(kind));
  // The text can contain filled-in Secrets, so HTTP caches on the way must not keep it.
  response.headers.add("cache-control", "no-store");
  return response;
}

}  // namespace

// Its checks mirror load_agent_config's and must change together with them, or the two ways would
// answer the same agent differently.
std::optional<td::Result<http::Response, ApiError>> serve_known_agent_config(
    state::AppState& state, const store::AgentInstance& agent, core::AgentKind kind,
    const ConfigFiller& filler, std::chrono::steady_clock::duration wait) {
  using Answer = td::Result<http::Response, ApiError>;
  // load_agent_config's steps up to its first wait or blocking read.
  if (!agent.approved_at || (agent.quarantined_at && !agent.served_artifact))
    return Answer(std::unexpected(not_approved_error()));
  // load_agent_config would pause here. With a zero wait it would not, so the code goes on and
  // answers that no config is rendered.
  if (!agent.desired_artifact && !agent.served_artifact &&
      wait > std::chrono::steady_clock::duration::zero())
    return std::nullopt;
  const auto chosen = choose_deliverable_artifact(agent);
  if (!chosen) return Answer(std::unexpected(config_not_rendered_error()));
  auto known = deliver_known_artifact(state, agent, *chosen, filler);
  // Three outcomes: no value hands over to serve_agent_config, an error inside the value is the
  // final refusal, and a text becomes the response.
  if (!known) return std::nullopt;
  if (!*known) return Answer(std::unexpected(std::move(known->error())));
  return Answer(config_answer(std::move(**known), kind));
}

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// in this function too.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<td::Result<http::Response, ApiError>> serve_agent_config(
    std::shared_ptr<state::AppState> state, store::AgentInstance agent, bool assurance_high,
    core::AgentKind kind, ConfigFiller filler, std::chrono::steady_clock::duration wait) {
  // `state`, `agent` and `filler` are given away here; only `kind` is needed after the wait.
  auto text = co_await load_agent_config(std::move(state), std::move(agent), assurance_high, wait,
                                         std::move(filler));
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return config_answer(std::move(*text), kind);
}
#pragma GCC diagnostic pop

}  // namespace td::api::agent
