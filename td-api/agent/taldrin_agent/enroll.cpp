// A runner's enrollment: the common enrollment with the runner's facts and
// its browser label; a pairing token makes a paired runner on a host of
// its own name.

#include <boost/json/object.hpp>

#include "td-api/agent/body.hpp"
#include "td-api/agent/enroll.hpp"
#include "td-api/agent/status.hpp"
#include "td-api/agent/taldrin_agent/handlers.hpp"
#include "td-api/agent/taldrin_agent/identity.hpp"
#include "td-api/error_map.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/api/runner_enroll.hpp"
#include "td-core/encoding.hpp"
#include "td-core/record/core.hpp"
#include "td-core/unicode.hpp"
#include "td-store/inventory.hpp"
#include "td-store/reconcile.hpp"

namespace td::api::agent::taldrin_agent {

namespace asio = boost::asio;

namespace {

// Without a reported browser product the host keeps no browser label of
// the agent: an earlier runner's label goes.
td::Result<void, ApiError> drop_browser_label(state::AppState& state,
                                              const store::AgentInstance& instance) {
  auto tx = store::begin_tenant_tx(state.db, instance.tenant_id);
  if (!tx) return std::unexpected(convert_db_error_to_api_error(tx.error()));
  auto changed =
      store::patch_host_labels(*tx, instance.tenant_id, instance.host_id, "agent", {}, {"browser"});
  if (!changed) return std::unexpected(convert_db_error_to_api_error(changed.error()));
  if (*changed)
    if (auto notified = store::notify_reconcile(*tx, instance.tenant_id); !notified)
      return std::unexpected(convert_db_error_to_api_error(notified.error()));
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(convert_db_error_to_api_error(committed.error()));
  return {};
}

[[gnu::noinline]] asio::awaitable<td::Result<void, ApiError>> drop_browser_label_async(
    std::shared_ptr<state::AppState> state, const store::AgentInstance& instance) {
  co_return co_await state::run_blocking(*state->blocking,
                                         [&] { return drop_browser_label(*state, instance); });
}

}  // namespace

std::string paired_host_name(std::string_view reported) {
  const std::string hex = core::Uuid::v7().to_string();
  std::string compact;
  for (char c : hex)
    if (c != '-') compact.push_back(c);
  return "paired-" + compact.substr(compact.size() - 8) + "." +
         std::string(core::trim_white_space(reported));
}

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

http::Handler taldrin_agent_enroll_handler(const std::shared_ptr<state::AppState>& state) {
  return reading_body<EnrollRequest>([state](http::Request& request) -> asio::awaitable<http::Response> {
    auto body = parse_agent_json_body<EnrollRequest>(request);
    if (!body) co_return server::api_error_response(body.error(), request);
    auto token = co_await authenticate_enrollment_token(state, request);
    if (!token) co_return server::api_error_response(token.error(), request);

    const bool paired = token->mode == "pair" && token->created_by.has_value();
    EnrollmentInput input;
    input.kind = core::AgentKind::taldrin_agent;
    input.host_name = paired ? paired_host_name(body->hostname) : body->hostname;
    input.version_text = body->version;
    boost::json::object facts;
    for (auto& [key, value] : normalize_os_arch_facts(body->os, body->arch)) facts[key] = value;
    facts["browser"] = body->browser ? core::to_json_value(*body->browser) : boost::json::value();
    facts["desktop"] = body->desktop ? core::to_json_value(*body->desktop) : boost::json::value();
    // An administrator desktop is remembered from the first report on.
    if (body->desktop && body->desktop->admin) {
      facts["admin_desktop"] = true;
      facts["admin_desktop_since"] = core::format_rfc3339_micros(core::now());
    }
    if (paired) facts["paired_by"] = token->created_by->to_string();
    input.facts = std::move(facts);
    const bool has_product = body->browser && body->browser->product;
    if (has_product)
      input.agent_labels.emplace("browser", std::string(core::enum_text(*body->browser->product)));
    if (request.client_certs && !request.client_certs->empty())
      input.client_chain = *request.client_certs;
    input.source_ip = as_inet(request_source_address(*state, request));

    auto enrolled = co_await enroll_agent_instance(state, *token, std::move(input));
    if (!enrolled) co_return server::api_error_response(enrolled.error(), request);
    if (!has_product) {
      auto dropped = co_await drop_browser_label_async(state, enrolled->instance);
      if (!dropped) co_return server::api_error_response(dropped.error(), request);
    }

    const bool pending = !enrolled->instance.approved_at.has_value();
    TaldrinAgentEnrollResponse answer;
    answer.instance_id = enrolled->instance.id.to_string();
    answer.token = std::move(enrolled->credential);
    answer.pending_approval = pending;
    co_return http::json_response(pending ? 202 : 201, core::to_json(answer));
  });
}

#pragma GCC diagnostic pop

}  // namespace td::api::agent::taldrin_agent
