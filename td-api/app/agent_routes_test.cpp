// The agent route list: its shape, what each route admits, and that only
// routes with handlers reach the router.

#include "td-api/app/agent_routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace td::api::agent {
namespace {

namespace asio = boost::asio;

// The routes that have no handler yet: a route leaves this list when its
// handler is built.
const std::set<std::string_view> UNBUILT_ROUTES = {};

// The reference points into the static route list and so outlives the call. An unknown name
// throws, which fails the calling test instead of returning a dangling result.
const AgentRoute& route_named(std::string_view name) {
  for (const auto& r : app::agent_route_list())
    if (r.name == name) return r;
  throw std::runtime_error("no route " + std::string(name));
}

// The family counts add up to 51: 8 + 5 + 5 + 6 + 9 + 9 + 9. There is one path fewer because GET
// and HEAD share /agent/v1/telegraf/config, so a path may repeat but a pair of method and path may
// not.
TEST(AgentRouteList, HoldsFiftyPathsAndFiftyOneRoutesInSevenFamilies) {
  auto routes = app::agent_route_list();
  EXPECT_EQ(routes.size(), 51u);
  std::set<std::string_view> paths;
  std::set<std::pair<std::string_view, std::string_view>> method_paths;
  std::set<std::string_view> names;
  std::map<std::string_view, int> families;
  for (const auto& r : routes) {
    paths.insert(r.path);
    EXPECT_TRUE(method_paths.emplace(r.method, r.path).second) << r.method << " " << r.path;
    EXPECT_TRUE(names.insert(r.name).second) << r.name;
    ++families[r.family];
    // Only the routes whose handlers are built carry one.
    EXPECT_EQ(r.handler == nullptr, UNBUILT_ROUTES.contains(r.name)) << r.name;
  }
  // The loop above checks routes against the unbuilt set; this checks the set against the routes,
  // so a renamed or removed route cannot linger in it.
  for (auto name : UNBUILT_ROUTES) EXPECT_TRUE(names.contains(name)) << name;
  EXPECT_EQ(paths.size(), 50u);
  const std::map<std::string_view, int> expected = {
      {"agent-telegraf", 8},  {"agent-vector", 5},        {"agent-logstash", 5}, {"agent-alloy", 6},
      {"agent-connector", 9}, {"agent-taldrin-agent", 9}, {"agent-fleet", 9}};
  EXPECT_EQ(families, expected);
  // The two ends pin the joining order, with the telegraf list first and the fleet list last.
  EXPECT_EQ(routes.front().name, "telegrafEnroll");
  EXPECT_EQ(routes.back().name, "fleetUploadFinish");
}

// Every enrollment goes through the tenant's agent limit, so each one
// documents the 403 it answers when the limit is reached.
TEST(AgentRouteList, EveryEnrollmentDocumentsTheAgentLimit) {
  int enrollments = 0;
  for (const auto& r : app::agent_route_list()) {
    // Enrollments are found by the end of their name, which is case-sensitive, and connectorEnroll
    // is exempt from the check.
    if (!r.name.ends_with("Enroll") || r.name == "connectorEnroll") continue;
    ++enrollments;
    ASSERT_NE(r.describe, nullptr) << r.name;
    http::Operation operation;
    r.describe(operation);
    EXPECT_TRUE(operation.responses.contains("403")) << r.name;
  }
  // Without this count, a renaming that made the filter match nothing would let the test pass
  // without checking a route.
  EXPECT_EQ(enrollments, 6);
}

TEST(AgentRouteList, EachRouteAdmitsItsCredentials) {
  using V = std::vector<std::vector<std::string_view>>;
  struct Case {
    std::string_view name;
    std::string_view method;
    std::string_view path;
    // The outer list holds alternatives, and each inner list the schemes used together. The
    // telegraf heartbeat has three: the agent bearer alone, that bearer with mTLS, or the
    // enrollment bearer.
    V credentials;
  };
  const std::vector<Case> cases = {
      {"telegrafHeartbeat", "POST", "/agent/v1/telegraf/heartbeat",
       V{{"agentBearer"}, {"agentBearer", "agentMtls"}, {"enrollmentBearer"}}},
      {"telegrafHeadConfig", "HEAD", "/agent/v1/telegraf/config",
       V{{"agentBearer"}, {"enrollmentBearer"}}},
      {"logstashGetConfig", "GET", "/agent/v1/logstash/{token}/pipeline.conf", V{}},
      {"fleetStatus", "GET", "/api/status", V{}},
      {"fleetUpgradePgpKey", "GET", "/api/agents/upgrades/{version}/pgp-public-key", V{}},
      {"taldrinAgentUnpair", "POST", "/agent/v1/taldrin-agent/unpair",
       V{{"taldrinAgentBearer"}, {"taldrinAgentBearer", "agentMtls"}}},
      {"taldrinAgentCasePoll", "POST", "/agent/v1/taldrin-agent/cases/poll",
       V{{"taldrinAgentBearer"}, {"taldrinAgentBearer", "agentMtls"}}},
      {"fleetUploadChunk", "PUT", "/api/fleet/uploads/{upload_id}/{chunk}",
       V{{"fleetAccessApiKey"}, {"fleetAccessApiKey", "agentMtls"}}},
      {"connectorVectorHeartbeat", "POST", "/agent/v1/connector/vector/heartbeat",
       V{{"connectorBearer"}, {"connectorBearer", "agentMtls"}}},
      {"alloyTapRecords", "POST", "/agent/v1/alloy/tap/{session}/v1/{signal}",
       V{{"alloyBearer"}, {"alloyBearer", "agentMtls"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto& r = route_named(c.name);
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.credentials, c.credentials);

    auto operation = agent_route_operation(r);
    EXPECT_EQ(operation.id, std::string(c.name));
    // The route's own operation has no tag; the tag starting with "agent-" is seen only on
    // operations taken from the router, in the test further down.
    EXPECT_TRUE(operation.tags.empty());
    ASSERT_TRUE(operation.security);
    // The status ping, the upgrade key and the pipeline download document
    // one alternative that names no scheme.
    const bool open_alternative =
        c.name == "fleetStatus" || c.name == "fleetUpgradePgpKey" || c.name == "logstashGetConfig";
    // An open route has no credentials but still documents one empty alternative, hence 1 and not
    // 0. The sizes must match before the loop below indexes the documented list; it compares the
    // number of schemes in each alternative, not their names.
    ASSERT_EQ(operation.security->size(), open_alternative ? 1u : c.credentials.size());
    for (std::size_t i = 0; i < c.credentials.size(); ++i)
      EXPECT_EQ((*operation.security)[i].size(), c.credentials[i].size());
  }
}

// The coroutine reads status through the closure, so the handler must stay alive until its
// awaitable has finished.
http::Handler answer_with(int status) {
  return [status](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::text_response(status, "");
  };
}
// The status is a template argument so that each instance is a plain function with the signature a
// route's handler takes. The state is ignored, which lets the tests pass a null one.
template <int Status>
http::Handler make_answer(const std::shared_ptr<state::AppState>&) {
  return answer_with(Status);
}

// Runs one request through the router on a private io_context. Spawning only queues the coroutine
// and io.run() drives it to its end, so waiting on the future before that would block forever. The
// request is a local that lives until the run is over, and get() rethrows whatever the handler
// threw.
int status_of(const http::Router& router, std::string method, std::string path) {
  asio::io_context io;
  http::Request request;
  request.method = std::move(method);
  request.path = request.target = std::move(path);
  auto future = asio::co_spawn(io, router.handle(request), asio::use_future);
  io.run();
  return future.get().status;
}

TEST(AgentApiRoutes, OnlyRoutesWithHandlersAreServed) {
  {
    auto served = app::agent_api_routes(nullptr).routes();
    std::size_t built = 0;
    // Adds 1 for each route with a handler, so the expected size follows the list as routes are
    // built.
    for (const auto& r : app::agent_route_list()) built += r.handler != nullptr;
    ASSERT_EQ(served.size(), built);
    EXPECT_TRUE(std::any_of(served.begin(), served.end(), [](const auto& info) {
      return info.path == "/agent/v1/logstash/{token}/pipeline.conf";
    }));
  }

  // Handlers filled in, as the agent modules do.
  std::vector<AgentRoute> list(app::agent_route_list().begin(), app::agent_route_list().end());
  for (auto& r : list) {
    // The list is a copy, so the shared one keeps its handlers. Clearing them first leaves just
    // the four routes below to be served, each with its own status to show which handler answered.
    r.handler = nullptr;
    if (r.name == "telegrafGetConfig") r.handler = &make_answer<201>;
    if (r.name == "telegrafHeadConfig") r.handler = &make_answer<202>;
    if (r.name == "logstashGetConfig") r.handler = &make_answer<203>;
    if (r.name == "fleetStatus") r.handler = &make_answer<204>;
  }
  auto router = agent_api_routes(list, nullptr);
  // The router must pass its check before requests are sent through it.
  ASSERT_TRUE(router.check());
  EXPECT_EQ(router.routes().size(), 4u);
  for (const auto& info : router.routes()) {
    EXPECT_EQ(info.operation.tags.size(), 1u) << info.path;
    EXPECT_TRUE(info.operation.tags.front().starts_with("agent-")) << info.path;
  }
  struct Case {
    std::string method, path;
    int status;
  };
  // GET and HEAD on one path answer 201 and 202, so the method takes part in the choice. The token
  // segment matches tok-123, but the fixed last segment does not match pipeline.yml. The heartbeat
  // is in the list with no handler, so it answers 404 like an unknown path.
  for (const auto& c : std::vector<Case>{
           {"GET", "/agent/v1/telegraf/config", 201},
           {"HEAD", "/agent/v1/telegraf/config", 202},
           {"GET", "/agent/v1/logstash/tok-123/pipeline.conf", 203},
           {"GET", "/agent/v1/logstash/tok-123/pipeline.yml", 404},
           {"GET", "/api/status", 204},
           {"POST", "/agent/v1/telegraf/heartbeat", 404},  // listed, not built
       }) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(status_of(router, c.method, c.path), c.status);
  }
}

TEST(AgentApiRoutes, TwoHandlersForOneMethodAndPathStopTheStart) {
  std::vector<AgentRoute> list(app::agent_route_list().begin(), app::agent_route_list().end());
  list.push_back(list.front());
  // Both copies need a handler, since a route without one never reaches the router and could not
  // collide. The clash shows as a failed check, not as an exception while building.
  list.front().handler = list.back().handler = &make_answer<200>;
  EXPECT_FALSE(agent_api_routes(list, nullptr).check());
}

}  // namespace
}  // namespace td::api::agent
