#include "td-api/auth/login/body_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "td-api/http/router.hpp"
#include "testing/api_app.hpp"
#include "testing/in_process_server.hpp"
#include "testing/raw_http.hpp"

namespace td::api::auth::login {
namespace {

namespace asio = boost::asio;

TEST(SignInBodyGate, SignInRoutesGetTheirLimitAndThePlaces) {
  SignInBodyGate gate({.body = 100, .max_in_flight = 2});
  const auto other = gate.admit("POST", "/api/v1/tenant", 5000);
  EXPECT_EQ(other.limit, 5000u);
  EXPECT_FALSE(other.places);
  const auto get = gate.admit("GET", "/api/v1/auth/local/login", 5000);
  EXPECT_EQ(get.limit, 5000u);
  EXPECT_FALSE(get.places);

  // Both sign-in routes share the same places; admitting takes none (a
  // body takes one only while it is still arriving).
  const auto local = gate.admit("POST", "/api/v1/auth/local/login", 5000);
  const auto directory = gate.admit("POST", "/api/v1/auth/directory/login", 5000);
  EXPECT_EQ(local.limit, 100u);
  EXPECT_EQ(directory.limit, 100u);
  ASSERT_TRUE(local.places);
  EXPECT_EQ(local.places, directory.places);
  EXPECT_EQ(local.places->places(), 2u);
  EXPECT_EQ(local.places->in_use(), 0u);
  auto hold = directory.places->take(IpAddress::v4({192, 0, 2, 1}));
  EXPECT_EQ(local.places->in_use(), 1u);
  hold = nullptr;
  EXPECT_EQ(local.places->in_use(), 0u);
}

TEST(SignInBodyGate, TheListenerRefusesALargerSignInBody) {
  auto gate = std::make_shared<SignInBodyGate>(SignInBodyLimits{.body = 1000});
  http::Router router;
  for (const char* path : {"/api/v1/auth/local/login", "/api/v1/tenant"})
    router.route("POST", path, http::Operation{.id = path},
                 [](http::Request& request) -> asio::awaitable<http::Response> {
                   co_return http::text_response(200, std::to_string(request.body.size()));
                 });
  td::testing::InProcessServer server(std::move(router),
                                      [gate](std::string_view method, std::string_view path) {
                                        return gate->admit(method, path, 1 << 20);
                                      });
  const auto post = [&](const char* path, std::size_t size) {
    return td::testing::http_fetch(server.url(path),
                                   {.method = "POST", .body = std::string(size, 'x')});
  };
  EXPECT_EQ(post("/api/v1/auth/local/login", 1000).status, 200);
  EXPECT_EQ(post("/api/v1/auth/local/login", 1001).status, 413);
  // Other routes keep the listener's limit.
  auto other = post("/api/v1/tenant", 5000);
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "5000");
  // Every place the sign-in bodies read in is free again.
  EXPECT_EQ(gate->admit("POST", "/api/v1/auth/local/login", 0).places->in_use(), 0u);
}

// A management body larger than a caller not yet known may send is read
// under the route's limit only when its head identifies the caller; any
// other is answered 413 before its body is read, whatever its length
// claims, and a body declared within the small limit needs no check.
TEST(ManagementBodyGate, OnlyAKnownCallerMaySendMoreThanTheSmallLimit) {
  auto checks = std::make_shared<std::atomic<int>>(0);
  auto gate = std::make_shared<ManagementBodyGate>(
      [checks](http::Request& head) -> asio::awaitable<bool> {
        ++*checks;
        co_return head.headers.get("authorization") == "Bearer good";
      },
      ManagementBodyLimits{.unknown_caller = 1000, .max_in_flight = 8});
  http::Router router;
  router.route("POST", "/api/v1/change-sets", http::Operation{.id = "post"},
               [](http::Request& request) -> asio::awaitable<http::Response> {
                 co_return http::text_response(200, std::to_string(request.body.size()));
               });
  td::testing::InProcessServer server(
      std::move(router),
      [gate](std::string_view, std::string_view) { return gate->admit(std::size_t{1} << 20); });
  struct Case {
    std::string name;
    std::size_t size;
    std::vector<std::string> headers;
    long status;
    int checks;
  };
  const std::vector<Case> cases{
      {"within the small limit", 1000, {}, 200, 0},
      {"past it, unknown", 1001, {}, 413, 1},
      {"past it, a caller the head does not identify", 5000, {"authorization: Bearer bad"}, 413, 1},
      {"past it, a known caller", 5000, {"authorization: Bearer good"}, 200, 1},
      {"past the route's limit, a known caller", (std::size_t{1} << 20) + 1,
       {"authorization: Bearer good"}, 413, 0},
      {"no declared length, unknown", 5000, {"transfer-encoding: chunked"}, 413, 1},
      {"no declared length, a known caller", 5000,
       {"transfer-encoding: chunked", "authorization: Bearer good"}, 200, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *checks = 0;
    const auto reply = td::testing::http_fetch(
        server.url("/api/v1/change-sets"),
        {.method = "POST", .headers = c.headers, .body = std::string(c.size, 'x')});
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.body, std::to_string(c.size));
    }
    EXPECT_EQ(*checks, c.checks);
  }

  // A head that claims 60 MiB and more, sent without its body: refused at
  // once, holding nothing.
  td::testing::RawClient client(server.port());
  client.send(
      "POST /api/v1/change-sets HTTP/1.1\r\nHost: x\r\nContent-Length: 62914561\r\n\r\n");
  bool closed = false;
  const std::string answer = client.read_for(std::chrono::seconds(10), closed);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
  EXPECT_EQ(gate->admit(std::size_t{1} << 20).places->in_use(), 0u);
}

}  // namespace
}  // namespace td::api::auth::login
