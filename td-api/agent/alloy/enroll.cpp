// Alloy enrollment: the common enrollment of every agent kind, plus what a
// host needs to run Alloy against the remote-configuration service: the
// bootstrap configuration, the command-line flags, the environment file
// and the systemd drop-in, all rebuilt from the tenant's current settings.

#include "td-api/agent/enroll.hpp"
#include "td-alloy/serve.hpp"
#include "td-api/agent/alloy/handlers.hpp"
#include "td-api/agent/body.hpp"
#include "td-api/agent/fleet/auth.hpp"
#include "td-api/agent/status.hpp"
#include "td-api/common/spec_tree.hpp"
#include "td-api/error_map.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/api/agent_wire.hpp"
#include "td-core/duration.hpp"
#include "td-core/record/core.hpp"
#include "td-spec/objects/tree.hpp"

namespace td::api::agent::alloy {

namespace asio = boost::asio;

namespace {

// Answers an agent's enrollment request with its credential and what its host must install. The
// handler parses the body, authenticates the enrollment token, gathers the host's description into
// an EnrollmentInput and enrolls the instance. Only then does it load the tenant's Alloy settings,
// because the tenant is read from the enrolled instance. Those settings and the new credential
// fill an AlloyEnrollResponse, which goes out whole as JSON or, when the Accept header names plain
// text, as the bootstrap alone.
struct AlloyEnrollResponse {
  std::string instance_id;
  std::string token;
  std::string url;
  std::string poll_interval;
  std::string assurance;
  bool pending_approval = false;
  std::string bootstrap;
  std::vector<std::string> flags;
  std::string default_env;
  std::string drop_in;

  static constexpr auto describe() {
    using R = AlloyEnrollResponse;
    return core::record<R>(
        "AlloyEnrollResponse", {}, core::field("instance_id", &R::instance_id),
        core::field("token", &R::token), core::field("url", &R::url),
        core::field("poll_interval", &R::poll_interval), core::field("assurance", &R::assurance),
        core::field("pending_approval", &R::pending_approval),
        core::field("bootstrap", &R::bootstrap), core::field("flags", &R::flags),
        core::field("default_env", &R::default_env), core::field("drop_in", &R::drop_in));
  }
};

bool is_windows(const std::optional<std::string>& os) {
  // The size is checked first because std::equal reads as many characters of the literal as the
  // text has. Capitals are folded one by one ('W' is 87, 87 - 65 + 97 = 119, 'w'), so "Windows"
  // matches and "windows 11" does not.
  return os && os->size() == 7 && std::equal(os->begin(), os->end(), "windows", [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
         });
}

// Present, visible ASCII (or tab), and naming text/plain anywhere.
bool accepts_plain_text(std::optional<std::string_view> accept) {
  if (!accept) return false;
  for (unsigned char c : *accept)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return accept->find("text/plain") != std::string_view::npos;
}

std::optional<store::InetAddress> as_inet(const std::optional<IpAddress>& address) {
  if (!address) return std::nullopt;
  return store::InetAddress::parse(address->to_string());
}

// Makes blocking database calls, so the handler reaches it through load_alloy_settings_async. A
// failed commit returns its error even though the settings were already found.
td::Result<spec::AlloySettings, ApiError> load_alloy_settings(state::AppState& state,
                                                              const core::Uuid& tenant) {
  auto tx = store::begin_tenant_tx(state.db, tenant);
  if (!tx) return std::unexpected(convert_db_error_to_api_error(tx.error()));
  auto tree = common::load_head_spec_tree(*tx, tenant);
  if (!tree) return std::unexpected(convert_store_error_to_api_error(tree.error()));
  spec::AlloySettings settings = spec::find_alloy_settings(*tree);
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(convert_db_error_to_api_error(committed.error()));
  return settings;
}

// Whole seconds of the poll interval; 60 when absent or unreadable.
std::uint64_t settings_poll_seconds(const spec::AlloySettings& settings) {
  if (!settings.poll_interval) return 60;
  auto parsed = core::parse_duration(*settings.poll_interval);
  if (!parsed) return 60;
  return parsed->seconds;
}

[[gnu::noinline]] asio::awaitable<td::Result<spec::AlloySettings, ApiError>>
load_alloy_settings_async(std::shared_ptr<state::AppState> state, const core::Uuid& tenant) {
  // The lambda borrows state and tenant by reference. Both outlive the work: this coroutine stays
  // suspended until the result is there, and the handler keeps its tenant in its own frame across
  // the co_await.
  co_return co_await state::run_blocking(*state->blocking,
                                         [&] { return load_alloy_settings(*state, tenant); });
}

}  // namespace

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
http::Handler alloy_enroll_handler(const std::shared_ptr<state::AppState>& state) {
  return reading_body<AlloyEnrollBody>([state](http::Request& request) -> asio::awaitable<http::Response> {
    // The body is judged before the token: a malformed one is 400 even
    // without a credential.
    auto body = parse_agent_json_body<AlloyEnrollBody>(request);
    if (!body) co_return server::api_error_response(body.error(), request);
    auto token = co_await authenticate_enrollment_token(state, request);
    if (!token) co_return server::api_error_response(token.error(), request);

    const bool windows = is_windows(body->os);
    // Beyla is dropped on Windows whatever the body asks. The label, the fact and the drop-in
    // below use this value, not the body's, so that they agree.
    const bool beyla = body->beyla && !windows;
    EnrollmentInput input;
    input.kind = core::AgentKind::alloy;
    input.host_name = body->hostname;
    input.instance_id = body->instance_id;
    input.version_text = body->alloy_version;
    for (auto& [key, value] : normalize_os_arch_facts(body->os, body->arch))
      input.agent_labels.emplace(key, value);
    if (beyla) input.agent_labels.emplace("alloy.beyla", "true");
    boost::json::object facts;
    facts["hostname"] = body->hostname;
    // A missing os or arch is stored as an explicit null, so both keys are present either way.
    facts["os"] = body->os ? boost::json::value(*body->os) : boost::json::value(nullptr);
    facts["arch"] = body->arch ? boost::json::value(*body->arch) : boost::json::value(nullptr);
    facts["beyla"] = beyla;
    input.facts = std::move(facts);
    if (request.client_certs && !request.client_certs->empty())
      input.client_chain = *request.client_certs;
    input.source_ip = as_inet(fleet::agent_client_address(*state, request));

    auto enrolled = co_await enroll_agent_instance(state, std::move(*token), std::move(input));
    if (!enrolled) co_return server::api_error_response(enrolled.error(), request);
    // The tenant comes from the enrolled instance: the token was moved into the enrollment and can
    // no longer be read here.
    const core::Uuid tenant = enrolled->instance.tenant_id;
    auto settings = co_await load_alloy_settings_async(state, tenant);
    if (!settings) co_return server::api_error_response(settings.error(), request);

    // Trailing slashes are cut from the view, not from the configuration, so a base ending in "//"
    // still gives a single slash before agent/v1/alloy.
    std::string_view base = state->config.server.agent_url;
    while (base.ends_with('/')) base.remove_suffix(1);
    AlloyEnrollResponse answer;
    answer.instance_id = enrolled->instance.external_id;
    answer.token = std::move(enrolled->credential);
    answer.url = std::string(base) + "/agent/v1/alloy";
    // "1m" is the same minute that settings_poll_seconds falls back to when no interval is set, so
    // the answer and the bootstrap agree in that case.
    answer.poll_interval = settings->poll_interval.value_or("1m");
    answer.assurance = std::string(core::enum_text(enrolled->instance.assurance));
    answer.pending_approval = enrolled->pending_approval;

    td::alloy::AlloyBootstrap bootstrap;
    bootstrap.server_url = std::string(base);
    bootstrap.instance_id = answer.instance_id;
    bootstrap.name = body->hostname;
    // Taken from the answer, because the credential was moved out of enrolled above.
    bootstrap.bearer_token = answer.token;
    bootstrap.poll_seconds = settings_poll_seconds(*settings);
    bootstrap.ca_file = body->ca_file;
    bootstrap.os = body->os;
    bootstrap.client_identity = enrolled->instance.identity_fingerprint.has_value();
    answer.bootstrap = td::alloy::alloy_bootstrap_config(bootstrap);
    const std::string stability =
        settings->stability_level ? std::string(core::enum_text(*settings->stability_level)) : "";
    answer.flags = td::alloy::alloy_run_arguments(stability, settings->community_components);
    // On Windows both texts stay empty. Elsewhere the environment file is built from the flags, so
    // those must be set before it.
    if (!windows) {
      answer.default_env = td::alloy::alloy_environment_file(answer.flags);
      answer.drop_in = td::alloy::alloy_systemd_dropin(beyla);
    }

    const int status = answer.pending_approval ? 202 : 201;
    // The plain-text answer has the bootstrap only; the flags, the environment file and the
    // drop-in reach a caller through JSON. The status is the same for both forms.
    if (accepts_plain_text(request.headers.get("accept")))
      co_return http::text_response(status, std::move(answer.bootstrap));
    co_return http::json_response(status, core::to_json(answer));
  });
}
#pragma GCC diagnostic pop

}  // namespace td::api::agent::alloy
