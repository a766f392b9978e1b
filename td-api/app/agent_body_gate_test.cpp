#include "td-api/agent/body_gate.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "td-api/app/agent_routes.hpp"
#include "testing/api_app.hpp"

namespace td::api::agent {
namespace {

namespace asio = boost::asio;

AgentBodyLimits small_limits() {
  return {.record = 1000, .bulk = 5000, .upload_chunk = 3000, .max_in_flight = 2};
}

TEST(AgentBodyGate, EachAgentRouteHasItsLimit) {
  const AgentBodyGate gate(app::agent_route_list(), small_limits());
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::size_t> limit;
  };
  const Case cases[] = {
      {"POST", "/agent/v1/vector/heartbeat", 1000},
      {"POST", "/agent/v1/taldrin-agent/enroll", 1000},
      {"POST", "/agent/v1/vector/telemetry", 5000},
      {"POST", "/agent/v1/alloy/tap/s-1/v1/logs", 5000},
      {"PUT", "/api/fleet/uploads/u-1/0", 3000},
      {"POST", "/api/fleet/uploads/u-1", 1000},
      {"GET", "/agent/v1/vector/heartbeat", std::nullopt},
      {"POST", "/agent/v1/alloy/tap//v1/logs", std::nullopt},
      {"POST", "/api/v1/spec", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(gate.limit_for(c.method, c.path), c.limit);
  }
}

TEST(AgentBodyGate, PlacesAreCountedOnlyForAgentRoutesAndFreedWithTheirHold) {
  AgentBodyGate gate(app::agent_route_list(), small_limits());
  auto other = gate.admit("POST", "/api/v1/spec", 77);
  EXPECT_EQ(other.limit, 77u);
  EXPECT_EQ(other.refuse, 0);
  EXPECT_EQ(gate.in_flight(), 0u);
  {
    auto first = gate.admit("POST", "/agent/v1/vector/heartbeat", 77);
    auto second = gate.admit("POST", "/agent/v1/vector/telemetry", 77);
    EXPECT_EQ(second.limit, 5000u);
    EXPECT_EQ(gate.in_flight(), 2u);
    // Both bodies keep up: the third is refused.
    first.hold->received(std::size_t{64} << 20);
    second.hold->received(std::size_t{64} << 20);
    auto third = gate.admit("POST", "/agent/v1/vector/heartbeat", 77);
    EXPECT_EQ(third.refuse, 503);
    EXPECT_EQ(third.hold, nullptr);
    EXPECT_EQ(gate.in_flight(), 2u);
  }
  EXPECT_EQ(gate.in_flight(), 0u);
  EXPECT_EQ(gate.admit("POST", "/agent/v1/vector/heartbeat", 77).refuse, 0);
}

// The listener with the gate in front of a route that echoes its body size.
class AgentBodyListener : public ::testing::Test {
 protected:
  AgentBodyListener()
      : gate_(std::make_shared<AgentBodyGate>(app::agent_route_list(), small_limits())) {
    http::Router router;
    router.route("POST", "/agent/v1/vector/heartbeat", http::Operation{.id = "heartbeat"},
                 [](http::Request& request) -> asio::awaitable<http::Response> {
                   co_return http::text_response(200, std::to_string(request.body.size()));
                 });
    router.layer(agent_refusal_layer(gate_));
    server_.emplace(std::move(router), agent_body_policy(gate_));
  }

  td::testing::HttpReply post(std::string body, std::vector<std::string> headers = {}) {
    return td::testing::http_fetch(server_->url("/agent/v1/vector/heartbeat"),
                                   {.method = "POST", .headers = std::move(headers), .body = body});
  }

  std::shared_ptr<AgentBodyGate> gate_;
  std::optional<td::testing::InProcessServer> server_;
};

TEST_F(AgentBodyListener, BodiesOverTheRouteLimitAreRefusedAsInvalid) {
  struct Case {
    const char* name;
    std::size_t size;
    std::vector<std::string> headers;
    long status;
  };
  const Case cases[] = {
      {"at the limit", 1000, {}, 200},
      {"declared length over the limit", 1001, {}, 413},
      {"chunked over the limit", 1500, {"Transfer-Encoding: chunked"}, 413},
      {"chunked under the limit", 900, {"Transfer-Encoding: chunked"}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = post(std::string(c.size, 'x'), c.headers);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.body, std::to_string(c.size));
    } else {
      EXPECT_EQ(reply.header("content-type"), "application/problem+json");
      EXPECT_NE(reply.body.find(R"("code":"invalid_body")"), std::string::npos) << reply.body;
      EXPECT_NE(reply.body.find("larger than 1000 bytes"), std::string::npos) << reply.body;
    }
  }
  EXPECT_EQ(gate_->in_flight(), 0u);
}

TEST_F(AgentBodyListener, ABusyGateRefusesBeforeReadingAndRecovers) {
  auto first = gate_->admit("POST", "/agent/v1/vector/heartbeat", 0);
  auto second = gate_->admit("POST", "/agent/v1/vector/heartbeat", 0);
  // Bodies that keep up keep their places.
  first.hold->received(std::size_t{64} << 20);
  second.hold->received(std::size_t{64} << 20);
  auto busy = post("{}");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.header("retry-after"), "1");
  EXPECT_NE(busy.body.find(R"("code":"overloaded")"), std::string::npos) << busy.body;
  first.hold.reset();
  auto served = post("{}");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "2");
}

}  // namespace
}  // namespace td::api::agent
