/*
 * Handles a Telegraf host's enrollment from request to answer. The handler decodes and reads the
 * body, authenticates the token, hands the facts to the common enrollment, then looks up the
 * tenant's watch interval on the blocking pool. From these it builds one answer, sent as JSON or
 * as its environment file alone. The helpers before it derive the version, identity paths and file
 * text from plain inputs, without touching the state.
 */
#include "td-api/agent/telegraf/enroll.hpp"

#include <boost/json/object.hpp>

#include "td-api/agent/body.hpp"
#include "td-api/agent/enroll.hpp"
#include "td-api/agent/status.hpp"
#include "td-api/agent/telegraf/auth.hpp"
#include "td-api/agent/telegraf/body.hpp"
#include "td-api/error_map.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/record/core.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-spec/objects/tree.hpp"

namespace td::api::agent::telegraf {

namespace asio = boost::asio;

namespace {

// The bytes are taken as unsigned, so those of 128 and above fail the upper bound and do not turn
// negative.
bool visible_ascii_or_tab(std::string_view text) {
  for (unsigned char c : text)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

// The comparison ignores ASCII case. A missing or unknown system gets the /etc path. Each result
// ends in a separator because the file names are appended directly.
std::string identity_directory(const std::optional<std::string>& os) {
  const std::string lowered = os ? ascii_lowercase(*os) : std::string();
  if (lowered == "macos" || lowered == "darwin")
    return "/Library/Application Support/Taldrin/identity/";
  if (lowered == "windows") return "C:\\Program Files\\Telegraf\\identity\\";
  return "/etc/telegraf/identity/";
}

std::string config_url(const state::AppState& state) {
  // Every trailing slash goes, so a base set with or without one gives the same URL.
  std::string_view base = state.config.server.agent_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/agent/v1/telegraf/config";
}

using WatchResult = td::Result<std::string, ApiError>;

// After the enrollment committed: the tenant's Telegraf watch interval at
// its head revision.
WatchResult read_watch_interval(state::AppState& state, const core::Uuid& tenant) {
  auto tx = store::begin_tenant_tx(state.db, tenant);
  if (!tx) return std::unexpected(convert_db_error_to_api_error(tx.error()));
  auto head = render::get_head_spec_tree(render::process_spec_tree_cache(), *tx, tenant);
  if (!head) return std::unexpected(convert_store_error_to_api_error(head.error()));
  // Stays empty when the tenant has no tree or its settings name no interval; both cases end in
  // the default of "1m" below.
  std::optional<std::string> interval;
  if (head->tree) interval = spec::find_telegraf_settings(*head->tree).watch_interval;
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(convert_db_error_to_api_error(committed.error()));
  return interval.value_or("1m");
}

}  // namespace

std::optional<std::string> telegraf_version_from_user_agent(const http::Headers& headers) {
  auto value = headers.get("user-agent");
  if (!value || !visible_ascii_or_tab(*value)) return std::nullopt;
  std::string_view rest = *value;
  constexpr std::string_view prefix = "Telegraf/";
  // Takes one word per round and removes it from the rest before testing it, so a word that does
  // not match still moves the loop on. For "proxy/2 Telegraf/v1.30.0 Go" the second round returns
  // "1.30.0". The prefix match is case-sensitive.
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \t");
    std::string_view word = rest.substr(0, end);
    rest.remove_prefix(word.size());
    if (!word.starts_with(prefix)) continue;
    word.remove_prefix(prefix.size());
    while (word.starts_with('v')) word.remove_prefix(1);
    return std::string(word);
  }
  return std::nullopt;
}

// Each path falls back on its own: a body with only tls_cert keeps that path and gets the default
// key.pem for its system.
std::pair<std::string, std::string> telegraf_identity_paths(const TelegrafEnrollBody& body) {
  const std::string directory = identity_directory(body.os);
  return {body.tls_cert ? *body.tls_cert : directory + "cert.pem",
          body.tls_key ? *body.tls_key : directory + "key.pem"};
}

std::string telegraf_env_file(std::string_view credential, std::string_view instance_id,
                              const std::optional<std::pair<std::string, std::string>>& identity) {
  // Every line ends in a newline, so the identity lines can be appended as they are.
  std::string env = "TELEGRAF_CONTROLLER_TOKEN=" + std::string(credential) + "\n" +
                    "TALDRIN_INSTANCE_ID=" + std::string(instance_id) + "\n";
  if (identity)
    env += "TALDRIN_TLS_CERT=" + identity->first + "\nTALDRIN_TLS_KEY=" + identity->second + "\n";
  return env;
}

bool accepts_plain_text(const http::Headers& headers) {
  auto accept = headers.get("accept");
  return accept && visible_ascii_or_tab(*accept) &&
         accept->find("text/plain") != std::string_view::npos;
}

// The enrollment body is a JSON object alone.
inline constexpr core::ReadOptions ENROLL_READING{.object_only = true};

http::Handler telegraf_enroll_handler(const std::shared_ptr<state::AppState>& state) {
  auto handler = [state](http::Request& request) -> asio::awaitable<http::Response> {
    // The body is judged before the token: a malformed body is 400
    // whatever its credentials.
    auto decoded = decode_agent_request_body(request.headers, request.body);
    if (!decoded) co_return server::api_error_response(decoded.error(), request);
    auto body = read_body_record<TelegrafEnrollBody>(*decoded, top_level_field<TelegrafEnrollBody>,
                                                     RefusalForm::path, ENROLL_READING);
    if (!body) co_return server::api_error_response(invalid_agent_body(400, body.error()), request);

    auto token = co_await authenticate_enrollment_token(state, request);
    if (!token) co_return server::api_error_response(token.error(), request);

    EnrollmentInput input;
    input.kind = core::AgentKind::telegraf;
    input.host_name = body->hostname;
    input.instance_id = body->instance_id;
    // A version stated in the body wins; the User-Agent is consulted only when the body has none.
    input.version_text = body->telegraf_version ? body->telegraf_version
                                                : telegraf_version_from_user_agent(request.headers);
    input.agent_labels = normalize_os_arch_facts(body->os, body->arch);
    boost::json::object facts;
    facts["hostname"] = body->hostname;
    // An absent system or architecture is recorded as null, so the facts have the same three keys
    // for every host.
    facts["os"] = body->os ? boost::json::value(*body->os) : boost::json::value(nullptr);
    facts["arch"] = body->arch ? boost::json::value(*body->arch) : boost::json::value(nullptr);
    input.facts = std::move(facts);
    if (request.client_certs && !request.client_certs->empty())
      input.client_chain = *request.client_certs;
    if (auto address = agent_client_address(*state, request))
      input.source_ip = inet_host_address(*address);

    // Copied now because the token is moved into the enrollment on the next line, and the tenant
    // is needed afterwards.
    const core::Uuid tenant = token->tenant_id;
    auto outcome = co_await enroll_agent_instance(state, std::move(*token), std::move(input));
    if (!outcome) co_return server::api_error_response(outcome.error(), request);

    // The database read would hold up the event loop, so it runs on the blocking pool. Capturing
    // by reference works because this coroutine waits for the result.
    auto watch = co_await state::run_blocking(*state->blocking,
                                              [&] { return read_watch_interval(*state, tenant); });
    if (!watch) co_return server::api_error_response(watch.error(), request);

    const auto& instance = outcome->instance;
    std::optional<std::pair<std::string, std::string>> identity;
    // Paths are given only to an instance bound to a certificate; otherwise the file has no TLS
    // lines.
    if (instance.identity_fingerprint) identity = telegraf_identity_paths(*body);
    TelegrafEnrollResponse answer;
    answer.instance_id = instance.external_id;
    answer.token = outcome->credential;
    answer.config_url = config_url(*state);
    answer.watch_interval = std::move(*watch);
    answer.assurance = std::string(core::enum_text(instance.assurance));
    answer.pending_approval = outcome->pending_approval;
    // Built after the token and id are set, as it reads both from the answer.
    answer.env = telegraf_env_file(answer.token, answer.instance_id, identity);

    // An enrollment still waiting for approval gets 202 with the same contents, credential
    // included.
    const int status = outcome->pending_approval ? 202 : 201;
    if (accepts_plain_text(request.headers))
      co_return http::text_response(status, std::move(answer.env), "text/plain");
    co_return http::json_response(status, core::to_json(answer));
  };
  // Records the same type and options the handler reads with, so the route's metadata describes
  // the real parsing; change both together.
  return http::Handler(std::move(handler),
                       openapi::body_reading<TelegrafEnrollBody, ENROLL_READING>());
}

}  // namespace td::api::agent::telegraf
