// Enrollment of a Logstash agent: the stock service loads its pipeline
// from a URL that carries the new credential, so the answer holds the
// managed blocks for logstash.yml and the unit's environment file.

#include <boost/json.hpp>

#include "td-api/agent/body.hpp"
#include "td-api/agent/enroll.hpp"
#include "td-api/agent/fleet/auth.hpp"
#include "td-api/agent/logstash/cert_key.hpp"
#include "td-api/agent/logstash/handlers.hpp"
#include "td-api/agent/logstash/records.hpp"
#include "td-api/agent/status.hpp"
#include "td-api/common/spec_tree.hpp"
#include "td-api/error_map.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/api/agent_wire.hpp"
#include "td-core/record/core.hpp"
#include "td-logstash/host_setup.hpp"
#include "td-spec/objects/settings.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-store/spec.hpp"

namespace td::api::agent::logstash {

namespace asio = boost::asio;

namespace {

// Compares without regard to case and over the full length: "Linux" and "LINUX" pass, while
// "linux-gnu" fails on its size before the loop starts. The size test also keeps the index inside
// both strings. The handler asks only when the body names an os, so an absent one is not refused.
bool is_linux(std::string_view os) {
  if (os.size() != 5) return false;
  for (std::size_t i = 0; i < 5; ++i)
    if (std::tolower(static_cast<unsigned char>(os[i])) != "linux"[i]) return false;
  return true;
}

// Crosses from the API's address type to the store's by way of the text form. An absent address
// stays absent, and input.source_ip is then left empty.
std::optional<store::InetAddress> as_inet(const std::optional<IpAddress>& address) {
  if (!address) return std::nullopt;
  return store::InetAddress::parse(address->to_string());
}

// The Logstash settings of the tenant's head revision; the defaults
// without a head or without such an object.
td::Result<spec::LogstashSettings, ApiError> head_logstash_settings(state::AppState& state,
                                                                    const core::Uuid& tenant) {
  auto tx = store::begin_tenant_tx(state.db, tenant);
  if (!tx) return std::unexpected(convert_db_error_to_api_error(tx.error()));
  auto head = store::select_head_revision_id(*tx, tenant);
  if (!head) return std::unexpected(convert_db_error_to_api_error(head.error()));
  spec::LogstashSettings settings;
  // A tenant without a head revision is no error and keeps the default-constructed settings; a
  // head whose tree can't be loaded is one.
  if (*head) {
    auto tree = common::load_spec_tree_at(*tx, tenant, **head);
    if (!tree) return std::unexpected(convert_store_error_to_api_error(tree.error()));
    settings = spec::find_logstash_settings(*tree);
  }
  // Nothing was written, yet a failed commit still turns the settings already found into an error.
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(convert_db_error_to_api_error(committed.error()));
  return settings;
}

// Runs the database read through run_blocking, so the awaiting coroutine is suspended meanwhile.
// The lambda captures by reference, which holds because state and tenant are by-value parameters
// and live in this coroutine's frame until the result is back.
[[gnu::noinline]] asio::awaitable<td::Result<spec::LogstashSettings, ApiError>> settings_async(
    std::shared_ptr<state::AppState> state, core::Uuid tenant) {
  co_return co_await state::run_blocking(*state->blocking,
                                         [&] { return head_logstash_settings(*state, tenant); });
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

http::Handler logstash_enroll_handler(const std::shared_ptr<state::AppState>& state) {
  return reading_body<api::LogstashEnrollBody>([state](http::Request& request) -> asio::awaitable<http::Response> {
    // The body is judged before the token: a malformed one is 400 even
    // without a credential.
    auto body = parse_agent_json_body<api::LogstashEnrollBody>(request);
    if (!body) co_return server::api_error_response(body.error(), request);
    // Written unquoted into an environment file: a line break there would
    // add a variable of its own.
    if (auto checked = td::logstash::logstash_environment_block("", body->ca_file); !checked)
      co_return server::api_error_response(invalid_agent_body(400, checked.error()), request);

    auto token = co_await authenticate_enrollment_token(state, request);
    if (!token) co_return server::api_error_response(token.error(), request);

    // Refused hosts leave no instance behind: both checks come before
    // the enrollment.
    if (body->os && !is_linux(*body->os))
      co_return server::api_error_response(
          make_api_error(400, "logstash.os", "Logstash is enrolled on Linux hosts"), request);
    // Applies only when the connection brought a client certificate, and looks at the first of the
    // chain alone. A host that enrolls with just its token passes.
    if (request.client_certs && !request.client_certs->empty() &&
        !certificate_has_rsa_key(request.client_certs->front()))
      co_return server::api_error_response(
          make_api_error(400, "logstash.cert_key",
                         "Logstash's http output reads RSA client keys only; enroll with an RSA "
                         "certificate"),
          request);

    EnrollmentInput input;
    input.kind = core::AgentKind::logstash;
    input.host_name = body->hostname;
    input.instance_id = body->instance_id;
    input.version_text = body->logstash_version;
    // The labels get the normalized os and arch, while the facts below keep the values as the
    // agent sent them.
    for (auto& [key, value] : normalize_os_arch_facts(body->os, body->arch))
      input.agent_labels.emplace(key, value);
    boost::json::object facts;
    facts["hostname"] = body->hostname;
    // An absent os or arch is stored as an explicit null, so the key is present either way.
    facts["os"] = body->os ? boost::json::value(*body->os) : boost::json::value(nullptr);
    facts["arch"] = body->arch ? boost::json::value(*body->arch) : boost::json::value(nullptr);
    input.facts = std::move(facts);
    if (request.client_certs && !request.client_certs->empty())
      input.client_chain = *request.client_certs;
    input.source_ip = as_inet(fleet::agent_client_address(*state, request));

    // Token and input are moved from here and must not be read afterwards; what the answer needs
    // comes from enrolled and body.
    auto enrolled = co_await enroll_agent_instance(state, std::move(*token), std::move(input));
    if (!enrolled) co_return server::api_error_response(enrolled.error(), request);

    // The enrollment stays in effect when this fails.
    auto settings = co_await settings_async(state, enrolled->instance.tenant_id);
    // The settings can be read only after the enrollment, because the tenant is taken from the
    // enrolled instance.
    if (!settings) co_return server::api_error_response(settings.error(), request);
    // Raised to at least one second: an interval of 0 becomes 1, while 60 stays 60. Only the
    // settings block uses this number; poll_interval in the answer is the configured text, or "1m"
    // when none is set.
    const std::uint64_t seconds =
        std::max<std::uint64_t>(spec::logstash_poll_interval(*settings).seconds, 1);

    LogstashEnrollResponse answer;
    answer.instance_id = enrolled->instance.external_id;
    answer.token = enrolled->credential;
    // The same credential goes out twice, as token and inside this URL, so the URL has to be
    // handled as a secret too.
    answer.config_url =
        td::logstash::logstash_config_url(state->config.server.agent_url, enrolled->credential);
    answer.poll_interval = settings->poll_interval.value_or("1m");
    answer.assurance = enrolled->instance.assurance;
    answer.pending_approval = enrolled->pending_approval;
    answer.settings_block = td::logstash::logstash_settings_block(seconds);
    // The earlier call judged ca_file alone and threw its block away; this one builds the real
    // block with the finished URL. Since ca_file has already passed, an error here is reported as
    // internal and not as a bad body.
    auto environment = td::logstash::logstash_environment_block(answer.config_url, body->ca_file);
    if (!environment)
      co_return server::api_error_response(make_internal_error(environment.error()), request);
    answer.environment = std::move(*environment);

    // An instance that still waits for approval is answered with 202, any other with 201; the body
    // has the same members in both cases.
    co_return http::json_response(answer.pending_approval ? 202 : 201, core::to_json(answer));
  });
}

#pragma GCC diagnostic pop

}  // namespace td::api::agent::logstash
