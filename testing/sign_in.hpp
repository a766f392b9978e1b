#pragma once
// For end-to-end tests of the served program: the administrator that
// `init` makes signs in with the local account, and the test keeps the
// session cookie, the CSRF header and the tenant the session opened on.

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <regex>
#include <string>
#include <string_view>

#include "testing/api_app.hpp"
#include "testing/taldrin_program.hpp"

namespace td::testing {

// "Cookie: <name>=<value>" from a reply that set the session cookie.
inline std::string session_cookie(const HttpReply& reply) {
  const std::string header = reply.header("set-cookie");
  return "Cookie: " + header.substr(0, header.find(';'));
}

struct SignedIn {
  std::string cookie;  // "Cookie: …"
  std::string csrf;    // "X-CSRF-Token: …"
  std::string tenant;  // the tenant id the session opened on
  bool ok = false;
};

// Signs in with a local account at `base_url` ("http://127.0.0.1:port")
// and reads the CSRF token and tenant from /api/v1/me. Failures are
// reported to the running test; `ok` says whether all of it worked.
inline SignedIn sign_in_local(const std::string& base_url, std::string_view username,
                              std::string_view password) {
  SignedIn out;
  boost::json::object credentials{{"username", username}, {"password", password}};
  auto login = http_fetch(base_url + "/api/v1/auth/local/login",
                          {.method = "POST",
                           .headers = {"Content-Type: application/json"},
                           .body = boost::json::serialize(credentials)});
  if (login.status != 204) {
    ADD_FAILURE() << "sign-in answered " << login.status << ": " << login.body;
    return out;
  }
  out.cookie = session_cookie(login);
  auto me = http_fetch(base_url + "/api/v1/me", {.headers = {out.cookie}});
  std::smatch m;
  if (!std::regex_search(me.body, m, std::regex(R"re("csrf_token":"([a-z2-7]+)")re"))) {
    ADD_FAILURE() << "no CSRF token in " << me.body;
    return out;
  }
  out.csrf = "X-CSRF-Token: " + m[1].str();
  if (!std::regex_search(me.body, m, std::regex(R"re("tenant":\{"id":"([0-9a-f-]+)")re"))) {
    ADD_FAILURE() << "no tenant in " << me.body;
    return out;
  }
  out.tenant = m[1].str();
  out.ok = true;
  return out;
}

// The same as the administrator `init_admin` made.
inline SignedIn sign_in_admin(const std::string& base_url) {
  return sign_in_local(base_url, ADMIN_NAME, ADMIN_PASSWORD);
}

// An API token (`tdk_…`) named `name`, made in the signed-in session as the
// signed-in page makes one; empty, and a test failure, when refused.
inline std::string issue_api_token(const std::string& base_url, const SignedIn& session,
                                   std::string_view name) {
  auto made =
      http_fetch(base_url + "/api/v1/tokens",
                 {.method = "POST",
                  .headers = {session.cookie, session.csrf, "Content-Type: application/json"},
                  .body = boost::json::serialize(boost::json::object{{"name", name}})});
  EXPECT_EQ(made.status, 201) << made.body;
  if (made.status != 201) return "";
  return std::string(boost::json::parse(made.body).at("token").as_string());
}

// The administrator's session on a served management listener: its URLs
// and JSON requests carrying the session cookie and CSRF header.
class AdminSession {
 public:
  explicit AdminSession(std::uint16_t management_port)
      : base_("http://127.0.0.1:" + std::to_string(management_port)), who_(sign_in_admin(base_)) {}

  bool ok() const { return who_.ok; }
  const SignedIn& who() const { return who_; }
  std::string url(std::string_view path) const { return base_ + std::string(path); }

  HttpReply ask(std::string method, std::string_view path, std::string body = {}) const {
    return http_fetch(url(path),
                      {.method = std::move(method),
                       .headers = {who_.cookie, who_.csrf, "Content-Type: application/json"},
                       .body = body.empty() ? std::nullopt : std::optional<std::string>(body)});
  }

 private:
  std::string base_;
  SignedIn who_;
};

// A service account the administrator makes, binds to `role` tenant-wide
// and issues an API token for (named as the account): the account's id and
// the token's Authorization header. A refused step is a test failure and
// leaves the header empty.
struct AppointedAccount {
  std::string id;
  std::string header;  // "Authorization: Bearer …"
};

inline AppointedAccount appoint_service_account(const AdminSession& admin, std::string_view name,
                                                std::string_view role) {
  AppointedAccount out;
  auto account =
      admin.ask("POST", "/api/v1/service-accounts", R"({"name":")" + std::string(name) + "\"}");
  EXPECT_EQ(account.status, 201) << account.body;
  if (account.status != 201) return out;
  out.id = std::string(boost::json::parse(account.body).at("id").as_string());
  auto bound = admin.ask("POST", "/api/v1/role-bindings",
                         R"({"subject_kind":"user","subject_id":")" + out.id + R"(","role":")" +
                             std::string(role) + R"(","scope":{"tenant":true}})");
  EXPECT_EQ(bound.status, 201) << bound.body;
  if (bound.status != 201) return out;
  auto issued = admin.ask(
      "POST", "/api/v1/tokens",
      R"({"name":")" + std::string(name) + R"(","service_account_id":")" + out.id + "\"}");
  EXPECT_EQ(issued.status, 201) << issued.body;
  if (issued.status != 201) return out;
  out.header = "Authorization: Bearer " +
               std::string(boost::json::parse(issued.body).at("token").as_string());
  return out;
}

}  // namespace td::testing
