/*
 * Puts together the routers, request layers and body policies that the listeners run on, all from
 * one shared application state. Each build function collects plain routes first and then wraps
 * them, and because a later layer encloses the earlier ones, the order of the layer calls decides
 * what a request meets first. The management application is built twice from the same route list,
 * once for outside requests and once as a private router for MCP tool calls, and the web interface
 * is merged in behind it. The outer layers for compression and the time limit are added
 * separately, around a finished application. Body policies run apart from the routers: they
 * choose, from method and path, how a request's body may be admitted.
 */
#include "td-api/app/assembly.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "td-api/agent/body_gate.hpp"
#include "td-api/app/agent_routes.hpp"
#include "td-api/auth/login/body_gate.hpp"
#include "td-api/auth/platform.hpp"
#include "td-api/app/frame_answers.hpp"
#include "td-api/app/management_security.hpp"
#include "td-api/auth/login/routes.hpp"
#include "td-api/common/endpoint_access.hpp"
#include "td-api/common/idempotency.hpp"
#include "td-api/mcp/endpoint.hpp"
#include "td-api/mcp/inproc.hpp"
#include "td-api/mcp/oauth.hpp"
#include "td-api/mgmt/access/routes.hpp"
#include "td-api/mgmt/agents/routes.hpp"
#include "td-api/mgmt/assistant/routes.hpp"
#include "td-api/mgmt/audit/routes.hpp"
#include "td-api/mgmt/catalog/routes.hpp"
#include "td-api/mgmt/change_sets/routes.hpp"
#include "td-api/mgmt/connections/routes.hpp"
#include "td-api/mgmt/connectors/routes.hpp"
#include "td-api/mgmt/diagnostics/routes.hpp"
#include "td-api/mgmt/enrollment/routes.hpp"
#include "td-api/mgmt/events/routes.hpp"
#include "td-api/mgmt/explore/routes.hpp"
#include "td-api/mgmt/grafana_cloud/routes.hpp"
#include "td-api/mgmt/hosts/routes.hpp"
#include "td-api/mgmt/installers/routes.hpp"
#include "td-api/mgmt/live/routes.hpp"
#include "td-api/mgmt/me/routes.hpp"
#include "td-api/mgmt/metrics/routes.hpp"
#include "td-api/mgmt/pipelines/routes.hpp"
#include "td-api/mgmt/platform/installation_metrics.hpp"
#include "td-api/mgmt/platform/tenants.hpp"
#include "td-api/mgmt/previews/routes.hpp"
#include "td-api/mgmt/published/routes.hpp"
#include "td-api/mgmt/rollouts/routes.hpp"
#include "td-api/mgmt/secrets/routes.hpp"
#include "td-api/mgmt/spec/routes.hpp"
#include "td-api/mgmt/suite_runs/routes.hpp"
#include "td-api/mgmt/taps/routes.hpp"
#include "td-api/mgmt/targets/routes.hpp"
#include "td-api/mgmt/tests/routes.hpp"
#include "td-api/mgmt/tools/handlers.hpp"
#include "td-api/mgmt/tools/routes.hpp"
#include "td-api/server/compression.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/server/listener.hpp"
#include "td-api/web/web.hpp"

namespace td::api::app {

using state::AppState;
using namespace server;

namespace asio = boost::asio;

namespace {

// "/api" and "/agent" and the paths under them.
bool is_api_path(std::string_view path) {
  // The root has to end at a slash or at the end of the path: "/api" and "/api/v1" match, but
  // "/apis" and "/agents" do not. The size test comes first, so path[root.size()] is never read
  // past the end.
  for (std::string_view root : {std::string_view("/api"), std::string_view("/agent")}) {
    if (path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/'))
      return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<const mgmt::system::SystemInfo> system_info(
    const std::shared_ptr<AppState>& state) {
  auto info = std::make_shared<mgmt::system::SystemInfo>();
  info->version = state->version;
  info->commit = state->source_revision;
  info->embedded_database = state->embedded_database;
  // The callbacks below that use this pointer look the state up at each call and do not keep it
  // alive. After it is gone each gives a harmless answer of its own: no version, no checks, or a
  // failure text.
  std::weak_ptr<AppState> weak = state;
  info->database_version = [weak]() -> asio::awaitable<std::optional<std::string>> {
    auto s = weak.lock();
    if (!s) co_return std::nullopt;
    // The database call blocks, so it runs on the blocking pool and not on the thread that serves
    // requests. The inner function refers to s in this coroutine's frame, which therefore has to
    // last until the work is done.
    co_return co_await run_blocking(*s->blocking, [&]() -> std::optional<std::string> {
      auto conn = s->db.pool.acquire();
      if (!conn) return std::nullopt;
      auto version = store::database_server_version(*conn);
      if (!version) return std::nullopt;
      return std::move(*version);
    });
  };
  info->startup_checks = [weak] {
    std::map<std::string, mgmt::system::SystemInfo::Check> checks;
    if (auto s = weak.lock()) {
      for (auto& [name, entry] : s->readiness.snapshot())
        checks[name] = {entry.ready, entry.reason};
    }
    return checks;
  };
  // The result is the reverse of database_version above: an empty optional means that the database
  // answered, and a text is the reason why it did not. A stopped state must therefore return a
  // text, or it would count as a healthy database.
  info->database_check = [weak]() -> asio::awaitable<std::optional<std::string>> {
    auto s = weak.lock();
    if (!s) co_return std::string("the server is stopping");
    co_return co_await run_blocking(*s->blocking, [&]() -> std::optional<std::string> {
      auto tx = store::begin_platform_tx(s->db);
      if (!tx) return tx.error().message;
      if (auto one = tx->execute("SELECT 1"); !one) return one.error().message;
      return std::nullopt;
    });
  };
  info->caller_is_platform_admin = mgmt::system::platform_admin_probe(state);
  // This callback shares ownership of the shard set itself, so it needs no lock on the state. It
  // works on a copy taken at each call and shows the shards held at that moment.
  info->held_shards = [held = state->held_shards] {
    auto shards = held->copy();
    return std::vector<std::int32_t>(shards.begin(), shards.end());
  };
  return info;
}

// The gate needs the list of agent routes, which this layer knows, so it is set after the state is
// built. A failed build is returned before the gate is touched. A state made without this function
// may have no gate, and layer_agent_routes then leaves its refusal layer out.
Result<std::shared_ptr<AppState>> build_app_state(state::AppStateInputs inputs) {
  auto built = state::build_app_state(std::move(inputs));
  if (!built) return built;
  (*built)->agent_body_gate = std::make_shared<agent::AgentBodyGate>(agent_route_list());
  return built;
}

// An area merged here reaches both the outside application and the router for MCP tool calls,
// since both start from this function. Each call builds new routers and a new SystemInfo over the
// same state. Merging reports nothing here; check_routes is what finds a path and method
// registered twice.
http::Router management_routes(const std::shared_ptr<AppState>& state) {
  http::Router routes = mgmt::system::system_routes(system_info(state));
  routes.merge(mgmt::me::me_routes(state));
  routes.merge(mgmt::access::access_routes(state));
  routes.merge(mgmt::events::events_routes(state));
  routes.merge(mgmt::platform::platform_routes(state));
  routes.merge(mgmt::spec::spec_routes(state));
  routes.merge(mgmt::previews::register_preview_routes(state));
  routes.merge(mgmt::published::published_routes(state));
  routes.merge(auth::login::login_routes(state));
  routes.merge(mgmt::secrets::secrets_routes(state));
  routes.merge(mgmt::change_sets::change_set_routes(state));
  routes.merge(mgmt::audit::audit_routes(state));
  routes.merge(mgmt::diagnostics::diagnostics_routes(state));
  routes.merge(mgmt::metrics::metrics_routes(state));
  routes.merge(mgmt::installers::installers_routes(state));
  routes.merge(mgmt::rollouts::register_rollout_routes(state));
  routes.merge(mgmt::connections::register_connection_routes(state));
  routes.merge(mgmt::grafana_cloud::register_grafana_cloud_routes(state));
  routes.merge(mgmt::agents::register_agent_routes(state));
  routes.merge(mgmt::enrollment::register_enrollment_routes(state));
  routes.merge(mgmt::pipelines::register_pipeline_routes(state));
  routes.merge(mgmt::taps::register_tap_routes(state));
  routes.merge(mgmt::hosts::register_inventory_routes(state));
  routes.merge(mgmt::assistant::assistant_routes(state));
  routes.merge(mgmt::tests::register_test_routes(state));
  routes.merge(mgmt::suite_runs::suite_runs_routes(state));
  routes.merge(mgmt::connectors::connectors_routes(state));
  routes.merge(mgmt::catalog::catalog_routes(state));
  routes.merge(mgmt::tools::tools_routes(state));
  routes.merge(mcp::mcp_endpoint_routes(state));
  routes.merge(mcp::mcp_oauth_routes(state));
  routes.merge(mgmt::explore::explore_routes(state));
  routes.merge(mgmt::live::live_routes(state));
  routes.merge(mgmt::targets::register_target_routes(state));
  return routes;
}

// The first failure ends the check, so a missing access rule is reported only once the
// registrations themselves are in order.
Result<void> check_routes(const http::Router& routes) {
  if (auto registered = routes.check(); !registered) return registered;
  return common::check_route_access(routes);
}

Result<void> check_management_routes(const std::shared_ptr<AppState>& state) {
  return check_routes(management_routes(state));
}

http::Router build_management_app(const std::shared_ptr<AppState>& state) {
  // MCP tool calls send their requests to a router of their own with the
  // same routes and layers.
  auto inproc = std::make_shared<const http::Router>(
      layer_management_routes(management_routes(state), state));
  // The routes are built a second time because the first set was moved into the private router.
  // That router gets no inproc layer, so it holds no reference to itself.
  auto routes = management_routes(state);
  routes.describe(describe_management_frame_answers);
  routes.describe(describe_management_security);
  // Added before the management layers, this one sits inside them: a request has passed the access
  // and idempotency checks before its handler can use the private router.
  routes.layer(mcp::inproc_router_layer(std::move(inproc)));
  auto app = layer_management_routes(std::move(routes), state);
  // The web interface answers what no management route takes. Its pages and
  // files get none of the management layers: no request id, no route metric,
  // no problem layer (its plain-text 404 for missing assets stays plain). An
  // API path that no route takes is still an API request: its 404 problem
  // carries the request id and is measured as "unmatched".
  auto web = web::build_web_router();
  web.layer([observe = observe_request(state->route_metrics)](http::Handler next) {
    // observe gets a copy, since next itself is moved into the function below. Keeping both forms
    // lets each request choose: "/api/nothing" goes through the observed one, a page or script
    // through the plain one.
    http::Handler observed = observe(next);
    return [next = std::move(next), observed = std::move(observed)](
               http::Request& request) -> asio::awaitable<http::Response> {
      if (is_api_path(request.path)) co_return co_await observed(request);
      co_return co_await next(request);
    };
  });
  // The listener's refusals (a body over the limit) on those paths are
  // problem documents like every other refusal.
  web.layer([](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request& request) -> asio::awaitable<http::Response> {
      http::Response response = co_await next(request);
      // Only a request that was marked as refused is rewritten. An error answer that the web
      // handlers give themselves leaves the mark at zero and passes unchanged.
      if (request.refused != 0) co_return problem_from_plain_error(std::move(response), request);
      co_return response;
    };
  });
  return merge_apps(std::move(app), std::move(web));
}

// A request meets these in reverse: observation, access, idempotency key, then the problem
// documents next to the handler. A caller without access is turned away before its idempotency key
// is looked at, and that refusal is still observed. The innermost layer sees only what comes from
// inside it, so the layers around it have to form their own error answers.
http::Router layer_management_routes(http::Router routes, const std::shared_ptr<AppState>& state) {
  routes.layer(problem_for_plain_errors());
  routes.layer(common::check_idempotency_key(state));
  // The access map is taken from the routes present at this moment, so all management routes must
  // be merged before this call. The web routes join later and are not in it.
  routes.layer(common::require_endpoint_access(
      std::make_shared<const common::RouteAccessMap>(common::build_route_access_map(routes)),
      state));
  routes.layer(observe_request(state->route_metrics));
  return routes;
}

// The caller is stored on the request as a BodyCaller for the server to count against. A principal
// with platform scope gets an empty tenant. When nobody is found, the request is left as it was
// and false is returned, so callers must not expect the extension to be there.
asio::awaitable<bool> name_management_caller(std::shared_ptr<AppState> state,
                                             http::Request& head) {
  auto principal = co_await auth::resolve_platform_principal(state, head);
  if (!principal) co_return false;
  std::string tenant;
  if (principal->scope.is_tenant()) tenant = principal->scope.tenant.to_string();
  head.extensions.insert(server::BodyCaller{principal->id().to_string(), std::move(tenant)});
  co_return true;
}

// The boolean is dropped on purpose: here an unnamed caller is no error, its request simply
// carries no BodyCaller.
server::CallerNaming management_caller_naming(const std::shared_ptr<AppState>& state) {
  return [state](http::Request& head) -> asio::awaitable<void> {
    co_await name_management_caller(state, head);
  };
}

// The gates and places are made once and shared by every call of the returned policy, so their
// limits hold across requests. Making them inside the returned function would give each request a
// fresh allowance. The policy tries the bundle upload first, then sign-in, then the agent routes,
// and last the general rule.
server::BodyPolicy management_body_policy(const std::shared_ptr<AppState>& state,
                                          server::BodyPolicy other, std::size_t limit) {
  auto sign_in = std::make_shared<auth::login::SignInBodyGate>();
  auto bundles = server::BodyPlaces::create(4);
  // The policy holds the server's spool folder for as long as it serves.
  std::shared_ptr<server::SpoolFolder> spool = mgmt::tools::claim_catalog_upload_spool();
  std::filesystem::path spool_dir;
  if (spool) {
    spool_dir = spool->path();
  } else {
    // The error_code form does not throw, so a system without a usable temporary directory still
    // gets a policy, with "/tmp" as the folder.
    std::error_code ec;
    spool_dir = std::filesystem::temp_directory_path(ec);
    if (ec) spool_dir = "/tmp";
  }
  // Every other body: a large one only from a caller its head identifies,
  // whose bodies the budget of bodies in memory then counts as the user's.
  auto management = std::make_shared<const auth::login::ManagementBodyGate>(
      [state](http::Request& head) -> asio::awaitable<bool> {
        co_return co_await name_management_caller(state, head);
      });
  return [state, other = std::move(other), sign_in, management, bundles, limit, spool,
          spool_dir](std::string_view method, std::string_view path) {
    if (mgmt::tools::is_catalog_bundle_upload(method, path))
      return mgmt::tools::catalog_upload_admission(state, bundles, spool_dir);
    if (auth::login::SignInBodyGate::is_sign_in(method, path))
      return sign_in->admit(method, path, limit);
    if (!other) return management->admit(limit);
    // On a listener shared with the agents, their routes keep their own
    // admission.
    server::BodyAdmission admission = other(method, path);
    // An admission with places, a head check or a spool folder is one that other has made
    // specially for this route, and it is used as it is. One with none of these carries only a
    // limit, and that limit, not the one passed in here, then goes to the general gate.
    if (admission.places || admission.admit_head || admission.spool_dir) return admission;
    return management->admit(admission.limit);
  };
}

http::Router build_agent_app(const std::shared_ptr<AppState>& state) {
  auto routes = agent_api_routes(state);
  routes.describe(describe_agent_frame_answers);
  return layer_agent_routes(std::move(routes), state);
}

// From the outside in, a request meets observation, then load shedding, then the gate's refusals.
// Shedding reads the pending liveness count anew for each request, through a pointer shared with
// the state.
http::Router layer_agent_routes(http::Router routes, const std::shared_ptr<AppState>& state) {
  if (state->agent_body_gate) routes.layer(agent::agent_refusal_layer(state->agent_body_gate));
  routes.layer(agent_request_layer(state->shedder, [batch = state->liveness] {
    return liveness::pending_liveness_count(*batch);
  }));
  // Outermost: a shed answer carries its request id and is measured and
  // logged like any other.
  routes.layer(observe_request(state->route_metrics));
  return routes;
}

// This application has no observation layer, so scrapes add nothing to the route metrics they
// read.
http::Router build_metrics_app(const std::shared_ptr<AppState>& state) {
  http::Operation operation{
      .id = "getInstallationMetrics",
      .summary = "Prometheus metrics of this replica, for scrapers on the metrics listener.",
      .tags = {"system"},
      .responses = {
          {"200", openapi::response_with("Prometheus text exposition format.", "text/plain",
                                         openapi::typed(openapi::Type::string))}}};
  http::Router app;
  app.route("GET", METRICS_PATH, std::move(operation),
            [state](http::Request& request) -> asio::awaitable<http::Response> {
              auto answer = co_await mgmt::platform::installation_metrics_answer(state);
              if (!answer) co_return api_error_response(answer.error(), request);
              co_return std::move(*answer);
            });
  // The listener's refusals (no room for an answer, a body over the
  // limit) are problem documents, as the handler's own errors are; a
  // refusal for load says when to try again. The router's own (404 for
  // another path, 405 for another method) stay the library's plain ones.
  app.layer([](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request& request) -> asio::awaitable<http::Response> {
      http::Response response = co_await next(request);
      // The router marks its own 404 and 405 in the same field as the listener's refusals, so the
      // two codes are what tells them apart.
      const bool routers = request.refused == 404 || request.refused == 405;
      if (request.refused != 0 && !routers)
        co_return problem_from_plain_error(std::move(response), request);
      co_return response;
    };
  });
  return app;
}

// Compression works on the finished answer, after the inner handler has returned. Event streams
// and very small bodies are left alone by compress_response.
http::Layer compression_layer() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request& request) -> asio::awaitable<http::Response> {
      http::Response response = co_await next(request);
      // An answer that varies on accept-encoding already chose its coding
      // (the web files are stored compressed).
      bool chosen = false;
      // There may be several vary headers, and one match in any of them is enough. The text is
      // compared in lower case, so a handler that encodes its own answer has to write it that way.
      for (auto vary : response.headers.get_all("vary"))
        chosen = chosen || vary.find("accept-encoding") != std::string_view::npos;
      if (!chosen) compress_response(request, response);
      co_return response;
    };
  };
}

// With the time limit outermost, the time spent on compressing counts towards it as well, and its
// bare 504 does not pass through compression.
http::Router apply_server_layers(http::Router app, std::chrono::steady_clock::duration limit) {
  app.layer(compression_layer());
  app.layer(time_limit_layer(limit));
  return app;
}

// Layers are bound to the routes they were added to, so layers have to be applied before merging
// if they are meant for one side only.
http::Router merge_apps(http::Router first, http::Router second) {
  first.merge(std::move(second));
  return first;
}

}  // namespace td::api::app
