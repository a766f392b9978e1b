// Signing in to the real `taldrin serve` as an operator would: the
// administrator that `init` made logs in with a password, lists and
// chooses a tenant with the session cookie and its CSRF token, and logs
// out.

#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "testing/api_app.hpp"
#include "testing/server_process.hpp"
#include "testing/sign_in.hpp"
#include "testing/taldrin_program.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;

// Adds nothing to the base fixture; it gives these tests their own suite name.
class Login : public ProgramTest {};

TEST_F(Login, InitsAdministratorSignsInChoosesATenantAndLogsOut) {
  auto db = migrated_database();
  const auto management = free_loopback_port();
  // A fatal failure inside the helper returns only from the helper, so this wrapper is what stops
  // the test when the server does not start.
  ASSERT_NO_FATAL_FAILURE(serve(db, management));
  const auto url = [&](std::string_view path) {
    return fmt::format("http://127.0.0.1:{}{}", management, path);
  };
  // The headers are taken by value because the content type is appended to them.
  const auto post = [&](std::string_view path, std::vector<std::string> headers, std::string body) {
    headers.push_back("Content-Type: application/json");
    return http_fetch(url(path), {.method = "POST", .headers = headers, .body = body});
  };

  auto providers = http_fetch(url("/api/v1/auth/providers"));
  EXPECT_EQ(providers.body, R"({"oidc":false,"local":true,"directory":false})");

  EXPECT_EQ(post("/api/v1/auth/local/login", {}, R"({"username":"root","password":"nope"})").status,
            401);
  auto login = post("/api/v1/auth/local/login", {},
                    R"({"username":"root","password":"correct horse battery staple"})");
  ASSERT_EQ(login.status, 204) << login.body;
  // 43200 seconds are 12 hours.
  EXPECT_TRUE(login.header("set-cookie").ends_with("; Max-Age=43200"))
      << login.header("set-cookie");
  const std::string cookie = session_cookie(login);

  auto me = http_fetch(url("/api/v1/me"), {.headers = {cookie}});
  ASSERT_EQ(me.status, 200) << me.body;
  std::smatch m;
  // The custom raw-string delimiter is needed because the pattern itself contains a parenthesis
  // followed by a quote.
  ASSERT_TRUE(std::regex_search(me.body, m, std::regex(R"re("csrf_token":"([a-z2-7]+)")re")))
      << me.body;
  // Copied out before m is filled again by the next search.
  const std::string csrf = "X-CSRF-Token: " + m[1].str();
  ASSERT_TRUE(std::regex_search(me.body, m, std::regex(R"re("tenant":\{"id":"([0-9a-f-]+)")re")))
      << me.body;
  const std::string tenant = m[1].str();

  auto choices = http_fetch(url("/api/v1/auth/tenants"), {.headers = {cookie}});
  EXPECT_EQ(choices.status, 200);
  EXPECT_NE(choices.body.find(R"("current":{"tenant":")" + tenant + "\"}"), std::string::npos)
      << choices.body;

  const std::string choice = R"({"tenant":")" + tenant + "\"}";
  EXPECT_EQ(post("/api/v1/auth/session", {cookie}, choice).status, 403);  // no CSRF token
  auto chosen = post("/api/v1/auth/session", {cookie, csrf}, choice);
  ASSERT_EQ(chosen.status, 204) << chosen.body;
  const std::string next = session_cookie(chosen);
  // Choosing a tenant replaces the session: the first cookie is refused from now on and only the
  // new one works.
  EXPECT_EQ(http_fetch(url("/api/v1/me"), {.headers = {cookie}}).status, 401);
  EXPECT_EQ(http_fetch(url("/api/v1/me"), {.headers = {next}}).status, 200);

  // Sent with the cookie alone; unlike the choice of a tenant, logging out asks for no CSRF token.
  auto out = post("/api/v1/auth/logout", {next}, "");
  EXPECT_EQ(out.status, 204);
  // Max-Age=0 makes the browser drop its cookie. The request after it shows that the server has
  // ended the session too, since the old cookie is refused even when sent.
  EXPECT_EQ(out.header("set-cookie"), "td_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
  EXPECT_EQ(http_fetch(url("/api/v1/me"), {.headers = {next}}).status, 401);

  // A termination signal must lead to an orderly end with status 0.
  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(), 0) << server_->output();
}

}  // namespace
}  // namespace td::taldrin
