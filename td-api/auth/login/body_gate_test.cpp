#include "td-api/auth/login/body_gate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "td-api/http/router.hpp"
#include "testing/api_app.hpp"

namespace td::api::auth::login {
namespace {

namespace asio = boost::asio;

TEST(SignInBodyGate, SignInRoutesGetTheirLimitAndAPlace) {
  SignInBodyGate gate({.body = 100, .max_in_flight = 2});
  const auto other = gate.admit("POST", "/api/v1/tenant", 5000);
  EXPECT_EQ(other.limit, 5000u);
  EXPECT_FALSE(other.hold);
  EXPECT_EQ(gate.admit("GET", "/api/v1/auth/local/login", 5000).limit, 5000u);

  std::vector<server::BodyAdmission> held;
  for (const char* path : {"/api/v1/auth/local/login", "/api/v1/auth/directory/login"}) {
    held.push_back(gate.admit("POST", path, 5000));
    EXPECT_EQ(held.back().limit, 100u);
    EXPECT_EQ(held.back().refuse, 0);
  }
  EXPECT_EQ(gate.in_flight(), 2u);
  // Every place taken by a body that keeps up: refused before the body is
  // read.
  for (auto& h : held) h.hold->received(std::size_t{64} << 20);
  EXPECT_EQ(gate.admit("POST", "/api/v1/auth/local/login", 5000).refuse, 503);
  EXPECT_EQ(gate.in_flight(), 2u);
  held.pop_back();
  EXPECT_EQ(gate.in_flight(), 1u);
  EXPECT_EQ(gate.admit("POST", "/api/v1/auth/local/login", 5000).refuse, 0);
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
