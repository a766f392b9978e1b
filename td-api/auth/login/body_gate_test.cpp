#include "td-api/auth/login/body_gate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "td-api/http/router.hpp"
#include "testing/api_app.hpp"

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
  EXPECT_EQ(gate.in_flight(), 0u);
  auto hold = local.places->take(IpAddress::v4({192, 0, 2, 1}));
  EXPECT_EQ(gate.in_flight(), 1u);
  hold = nullptr;
  EXPECT_EQ(gate.in_flight(), 0u);
}

TEST(SignInBodyGate, TheListenerRefusesALargerSignInBody) {
  auto gate = std::make_shared<SignInBodyGate>(SignInBodyLimits{.body = 1000});
  http::Router router;
  for (const char* path : {"/api/v1/auth/local/login", "/api/v1/tenant"})
    router.route("POST", path, http::Operation{.id = path},
                 [](http::Request& request) -> asio::awaitable<http::Response> {
                   co_return http::text_response(200, std::to_string(request.body.size()));
                 });
  td::testing::InProcessServer server(std::move(router), sign_in_body_policy(gate, 1 << 20));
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
  EXPECT_EQ(gate->in_flight(), 0u);
}

}  // namespace
}  // namespace td::api::auth::login
