// The Vector enrollment: the common enrollment, then the tenant's Vector
// settings for the poll interval, and the texts that bind the host's
// Vector to this server.

#include <boost/json/object.hpp>

#include "td-api/agent/body.hpp"
#include "td-api/agent/enroll.hpp"
#include "td-api/agent/fleet/auth.hpp"
#include "td-api/agent/status.hpp"
#include "td-api/agent/vector/bootstrap.hpp"
#include "td-api/agent/vector/handlers.hpp"
#include "td-api/agent/vector/records.hpp"
#include "td-api/common/spec_tree.hpp"
#include "td-api/error_map.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/record/core.hpp"
#include "td-spec/objects/settings.hpp"
#include "td-spec/objects/tree.hpp"

namespace td::api::agent::vector {

namespace asio = boost::asio;

namespace {

// Answers a Vector agent's enrollment request with its credential and the configuration that
// connects it to this server. The body is parsed, the enrollment token checked and the instance
// enrolled through the common path; then the tenant's settings are read for the poll interval and
// the answer is built as TOML or JSON. Each failing step answers at once and skips the rest.
// Settings are read only after the enrollment has committed, so an error there reaches the client
// although the instance already exists.
std::optional<store::InetAddress> as_inet(const std::optional<IpAddress>& address) {
  if (!address) return std::nullopt;
  return store::InetAddress::parse(address->to_string());
}

// Absent text becomes JSON null instead of a missing member, so the facts carry "os" and "arch"
// even when the host did not send them.
boost::json::value text_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return boost::json::value(*text);
}

// Read after the enrollment committed, in a short transaction of its own.
td::Result<spec::VectorSettings, ApiError> read_vector_settings(state::AppState& state,
                                                                const core::Uuid& tenant) {
  auto tx = store::begin_tenant_tx(state.db, tenant);
  if (!tx) return std::unexpected(convert_db_error_to_api_error(tx.error()));
  auto tree = common::load_head_spec_tree(*tx, tenant);
  if (!tree) return std::unexpected(convert_store_error_to_api_error(tree.error()));
  // The transaction has only read, yet a failed commit is still reported as an error and no
  // settings are returned.
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(convert_db_error_to_api_error(committed.error()));
  return spec::find_vector_settings(*tree);
}

// The state is held by value so that it outlives the suspension, but the tenant is only a
// reference: the caller must keep it alive until the await ends, as the handler does with its
// enrolled instance.
[[gnu::noinline]] asio::awaitable<td::Result<spec::VectorSettings, ApiError>>
read_vector_settings_async(std::shared_ptr<state::AppState> state, const core::Uuid& tenant) {
  co_return co_await state::run_blocking(*state->blocking,
                                         [&] { return read_vector_settings(*state, tenant); });
}

}  // namespace

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

http::Handler vector_enroll_handler(const std::shared_ptr<state::AppState>& state) {
  return reading_body<VectorEnrollBody>([state](http::Request& request) -> asio::awaitable<http::Response> {
    // The body is judged before the token: a malformed one is 400 even
    // without a credential.
    auto body = parse_agent_json_body<VectorEnrollBody>(request);
    if (!body) co_return server::api_error_response(body.error(), request);
    auto token = co_await authenticate_enrollment_token(state, request);
    if (!token) co_return server::api_error_response(token.error(), request);

    EnrollmentInput input;
    input.kind = core::AgentKind::vector;
    input.host_name = body->hostname;
    input.instance_id = body->instance_id;
    input.version_text = body->vector_version;
    // The operating system and architecture are recorded twice: normalized here as labels, and as
    // the host sent them in the facts below.
    for (auto& [key, value] : normalize_os_arch_facts(body->os, body->arch))
      input.agent_labels.emplace(key, value);
    boost::json::object facts;
    facts["hostname"] = body->hostname;
    facts["os"] = text_or_null(body->os);
    facts["arch"] = text_or_null(body->arch);
    input.facts = std::move(facts);
    // An empty certificate list counts as none, leaving client_chain at its default.
    if (request.client_certs && !request.client_certs->empty())
      input.client_chain = *request.client_certs;
    input.source_ip = as_inet(fleet::agent_client_address(*state, request));

    auto enrolled = co_await enroll_agent_instance(state, *token, std::move(input));
    if (!enrolled) co_return server::api_error_response(enrolled.error(), request);

    auto settings = co_await read_vector_settings_async(state, enrolled->instance.tenant_id);
    if (!settings) co_return server::api_error_response(settings.error(), request);
    // The interval is raised to at least one second: a setting of 0 gives 1, while 60 stays 60.
    const std::uint64_t poll_seconds =
        std::max<std::uint64_t>(1, spec::vector_poll_interval(*settings).seconds);

    const std::string& agent_url = state->config.server.agent_url;
    const bool pending = !enrolled->instance.approved_at.has_value();
    // Rendering must come before the credential is moved into the JSON answer further down,
    // because the bootstrap text contains it too.
    std::string bootstrap = render_vector_bootstrap({
        .agent_url = agent_url,
        .credential = enrolled->credential,
        .poll_seconds = poll_seconds,
        .identity = enrolled->instance.identity_fingerprint.has_value(),
        .ca_file = body->ca_file,
        .os = body->os,
    });
    // An instance without an approval time still gets its credential and bootstrap; 202 instead of
    // 201 tells the installer that approval is pending.
    const int status = pending ? 202 : 201;
    // A client that accepts TOML receives the bootstrap text alone, so only the status tells it
    // about pending approval.
    if (accepts_toml(request.headers.get("accept")))
      co_return http::text_response(status, std::move(bootstrap), "application/toml");

    VectorEnrollResponse answer;
    answer.instance_id = enrolled->instance.external_id;
    answer.token = std::move(enrolled->credential);
    answer.config_url = vector_config_url(agent_url);
    // This is the setting's own text, or "1m" when unset, whereas the bootstrap was given the
    // number of seconds with its lower bound applied.
    answer.poll_interval = settings->poll_interval.value_or("1m");
    answer.assurance = std::string(core::enum_text(enrolled->instance.assurance));
    answer.pending_approval = pending;
    answer.bootstrap = std::move(bootstrap);
    answer.default_env = vector_default_env_line(body->os);
    // On a Windows host the field stays unset.
    if (!vector_host_is_windows(body->os)) answer.drop_in = std::string(VECTOR_DROP_IN);
    co_return http::json_response(status, core::to_json(answer));
  });
}

#pragma GCC diagnostic pop

}  // namespace td::api::agent::vector
