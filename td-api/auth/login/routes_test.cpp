// The sign-in routes through the real management application: local
// login, throttling, logout, the tenant choice of a session and the
// providers' list.

#include "td-api/auth/login/routes.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "td-core/password.hpp"
#include "testing/api_app.hpp"

namespace td::api::auth::login {
namespace {

using td::testing::HttpReply;

constexpr const char* JSON = "Content-Type: application/json";
// This is a prefix of the problem document without its closing brace. Tests compare it with
// starts_with, so members that follow "detail" do not matter.
constexpr const char* UNAUTHENTICATED =
    R"({"type":"about:blank","title":"Unauthorized","status":401,"code":"auth.unauthenticated","detail":"missing or invalid credentials")";

// The session id of a Set-Cookie header, or "" when there is none.
std::string session_of(const HttpReply& reply) {
  // The star lets the value be empty, so the expiring cookie "td_session=; ..." gives "", the same
  // as a reply without a Set-Cookie header.
  static const std::regex cookie("td_session=([a-z2-7]*);");
  std::smatch m;
  const std::string header = reply.header("set-cookie");
  return std::regex_search(header, m, cookie) ? m[1].str() : "";
}

// Both values are pasted into the JSON text unescaped, so they must not contain a quote, a
// backslash or a control character.
std::string login_body(std::string_view user, std::string_view password) {
  return R"({"username":")" + std::string(user) + R"(","password":")" + std::string(password) +
         R"("})";
}

// Drives the routes over HTTP and checks or prepares rows directly in the database. A test that
// needs other settings changes config_ before it calls start(); the tenants, users and memberships
// are added after that. A sign-in as a member needs make_tenant, local_user and add_member before
// local_login, because the login picks the session's tenant from the rows it finds.
class LoginRoutes : public td::testing::ApiAppTest {
 protected:
  // One Argon2 hash per test binary: hashing is the slow part.
  static const std::string& hash_of_secret() {
    // A function-local static is initialised on the first call and kept, so the accounts made by
    // local_user share this hash and hence the password "s3cret!".
    static const std::string hash = *core::hash_password("s3cret!");
    return hash;
  }

  // A tenant with the audit counter that a created tenant has.
  Uuid make_tenant(std::string_view slug, std::string_view state = "active") {
    // The call is qualified because this function hides the base class's one of the same name;
    // unqualified, it would call itself without end.
    const Uuid id = ApiAppTest::make_tenant(slug, state);
    return id;
  }

  // Adds a password to a plain make_user account. Membership is left to the test, since a user
  // without one is a case of its own: refused, or bound to the platform when `platform_admin` is
  // set.
  Uuid local_user(std::string_view name, bool platform_admin = false) {
    const Uuid id = make_user(name, platform_admin);
    sql("UPDATE app_user SET password_hash = $2 WHERE id = $1", id, hash_of_secret());
    return id;
  }

  HttpReply local_login(std::string_view user, std::string_view password,
                        std::vector<std::string> headers = {}) {
    // `headers` is taken by value, so the content type can be appended without changing the
    // caller's list.
    headers.push_back(JSON);
    return send("POST", "/api/v1/auth/local/login", headers, login_body(user, password));
  }

  // The stored document of a session, "" when it is gone.
  std::string stored(const std::string& session) {
    // `out` stays "" when the transaction fails as well as when no row matches, so an empty result
    // alone does not tell the two apart. The row is looked up by web_session_key(session), not by
    // the cookie value itself.
    std::string out;
    auto r = td::store::transact(*pool_, td::store::TxScope::platform(), [&](td::store::Tx& tx) {
      return tx.query("SELECT convert_from(data, 'UTF8') AS d FROM web_session WHERE id = $1",
                      td::store::web_session_key(session));
    });
    if (r && !r->empty()) out = *(*r)[0].get<std::string>("d");
    return out;
  }

  std::int64_t count(std::string_view query) {
    // Starting at -1 keeps a failed query from passing as a count of zero in tests that expect no
    // rows.
    std::int64_t n = -1;
    auto r = td::store::transact(*pool_, td::store::TxScope::platform(), [&](td::store::Tx& tx) {
      return tx.query_value<std::int64_t>(query);
    });
    if (r) n = *r;
    return n;
  }
};

TEST_F(LoginRoutes, LocalLoginSignsAMemberInToTheInstallationTenant) {
  start();
  const Uuid tenant = make_tenant("acme");
  const Uuid alice = local_user("alice");
  add_member(tenant, alice);

  auto reply = local_login("alice", "s3cret!");
  ASSERT_EQ(reply.status, 204) << reply.body;
  EXPECT_EQ(reply.body, "");
  const std::string session = session_of(reply);
  // 52 characters of a 32-letter alphabet carry 5 bits each, 260 in all, which is the unpadded
  // length of 32 encoded bytes. ASSERT stops the test here, since the checks below all need a real
  // session.
  ASSERT_EQ(session.size(), 52u) << reply.header("set-cookie");
  // Max-Age is 12 hours in seconds: 12 * 60 * 60 = 43200. The row's expiry_date is checked below
  // against the same 12 hours. Secure is present under the fixture's default settings; the logout
  // test sets an http public_url and expects a cookie without it.
  EXPECT_EQ(reply.header("set-cookie"),
            "td_session=" + session + "; Path=/; HttpOnly; SameSite=Lax; Max-Age=43200; Secure");
  // Stored under its digest only, bound to the tenant.
  const std::string data = stored(session);
  // The expected text stops right after the opening quote of "csrf", because the token differs for
  // each session.
  EXPECT_NE(data.find(R"("tenant":")" + tenant.to_string() + R"(","platform":false,"csrf":")"),
            std::string::npos)
      << data;
  // The bounds are taken from the database's now(), one minute either side of 12 hours, so that a
  // slow run does not fail the check.
  EXPECT_EQ(count("SELECT count(*) FROM web_session WHERE expiry_date BETWEEN now() + interval "
                  "'11 hours 59 minutes' AND now() + interval '12 hours 1 minute'"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM app_user WHERE last_login_at IS NOT NULL"), 1);

  auto me = get("/api/v1/me", {"Cookie: td_session=" + session});
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_NE(me.body.find(R"("slug":"acme")"), std::string::npos) << me.body;
}

// Sets up one account for each reason to refuse and expects the same 401 for all of them, with no
// cookie and no session row. A reply that differed would tell a caller which names exist or which
// accounts are disabled.
TEST_F(LoginRoutes, LocalLoginRefusesEveryBadCredentialAlike) {
  start();
  const Uuid tenant = make_tenant("acme");
  add_member(tenant, local_user("alice"));
  const Uuid disabled = local_user("dora");
  add_member(tenant, disabled);
  sql("UPDATE app_user SET disabled_at = now() WHERE id = $1", disabled);
  // make_user alone sets no password here. Paired with the empty password in the table, it shows
  // that an absent hash does not match an empty input.
  add_member(tenant, make_user("nohash"));
  const Uuid broken = make_user("broken");
  add_member(tenant, broken);
  // A stored hash that cannot be parsed must read as a wrong password and give 401, not surface as
  // a server error.
  sql("UPDATE app_user SET password_hash = 'not a phc string' WHERE id = $1", broken);
  // A user of another issuer is never found by name.
  sql("INSERT INTO app_user (id, kind, issuer, subject, display_name, password_hash) "
      "VALUES ($1, 'human', 'https://idp', 'ivan', 'ivan', $2)",
      Uuid::v7(), hash_of_secret());

  struct Case {
    const char* user;
    const char* password;
  };
  // "Alice" and "alice " carry the right password, so their refusal shows that names are matched
  // exactly, without case folding or trimming. No name comes near the five failures that would
  // turn the answer into 429, and the eight refusals from one client do not throttle its address
  // either.
  const Case cases[] = {
      {"nobody", "s3cret!"}, {"alice", "wrong"}, {"Alice", "s3cret!"},  {"alice ", "s3cret!"},
      {"dora", "s3cret!"},   {"nohash", ""},     {"broken", "s3cret!"}, {"ivan", "s3cret!"},
  };
  for (const auto& c : cases) {
    auto reply = local_login(c.user, c.password);
    EXPECT_EQ(reply.status, 401) << c.user;
    EXPECT_TRUE(reply.body.starts_with(UNAUTHENTICATED)) << reply.body;
    EXPECT_EQ(reply.header("set-cookie"), "") << c.user;
  }
  EXPECT_EQ(count("SELECT count(*) FROM web_session"), 0);
}

// Five wrong passwords each still get 401; the sixth attempt gets 429 although its password is
// right, so the throttle is consulted whatever the password. A caller cannot learn from the answer
// that the last guess was correct.
TEST_F(LoginRoutes, SixthAttemptAfterFiveFailuresIsThrottledEvenWithTheRightPassword) {
  start();
  const Uuid tenant = make_tenant("acme");
  add_member(tenant, local_user("alice"));
  add_member(tenant, local_user("bob"));
  for (int i = 0; i < 5; ++i) ASSERT_EQ(local_login("alice", "wrong").status, 401);
  auto refused = local_login("alice", "s3cret!");
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_NE(refused.body.find(R"("code":"auth.throttled","detail":"too many failed logins")"),
            std::string::npos)
      << refused.body;
  // The wait is checked as a range because time passes between the failures and the refusal. The
  // lower bound of 1 keeps a client from being told to retry at once.
  const int wait = std::stoi(refused.header("retry-after"));
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 60);
  // Another name from the same address still signs in.
  EXPECT_EQ(local_login("bob", "s3cret!").status, 204);
}

// Four failures, a success, four more failures, a success. Without the reset, the first failure of
// the second round would be the fifth in a row of counts and the next attempt would get 429
// instead of 401.
TEST_F(LoginRoutes, SuccessForgivesTheNamesEarlierFailures) {
  start();
  const Uuid tenant = make_tenant("acme");
  add_member(tenant, local_user("alice"));
  for (int i = 0; i < 4; ++i) ASSERT_EQ(local_login("alice", "wrong").status, 401);
  ASSERT_EQ(local_login("alice", "s3cret!").status, 204);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(local_login("alice", "wrong").status, 401);
  EXPECT_EQ(local_login("alice", "s3cret!").status, 204);
}

// Seven attempts are enough to expose counting: five counted failures would make the sixth answer
// 429. The last one uses the right password and still gets 404, so the setting is decided before
// the password matters.
TEST_F(LoginRoutes, LocalUsersOffAnswers404WithoutCounting) {
  config_.auth.local_users = false;
  start();
  const Uuid tenant = make_tenant("acme");
  add_member(tenant, local_user("alice"));
  for (int i = 0; i < 7; ++i) {
    auto reply = local_login("alice", i == 6 ? "s3cret!" : "wrong");
    EXPECT_EQ(reply.status, 404);
    EXPECT_NE(
        reply.body.find(R"("code":"auth.local_disabled","detail":"local users are disabled")"),
        std::string::npos)
        << reply.body;
  }
}

// The rule behind the table: an active membership in an active tenant binds the session to that
// tenant, for an admin too. Failing that, a platform admin gets a platform session, and anyone
// else gets 401. For example, {"suspended", true, false, true} has a membership that does not
// count, so the admin flag decides and the binding is "platform".
TEST_F(LoginRoutes, BindingFollowsTenantStateMembershipAndAdminFlag) {
  struct Case {
    const char* tenant_state;
    bool member;
    bool member_disabled;
    bool admin;
    const char* binding;  // "tenant", "platform" or "401"
  };
  const Case cases[] = {
      {"active", true, false, false, "tenant"},   {"active", true, false, true, "tenant"},
      {"active", false, false, true, "platform"}, {"active", false, false, false, "401"},
      {"active", true, true, false, "401"},       {"active", true, true, true, "platform"},
      {"suspended", true, false, false, "401"},   {"suspended", true, false, true, "platform"},
  };
  start();
  const Uuid tenant = make_tenant("acme");
  int n = 0;
  for (const auto& c : cases) {
    // A fresh name for each case keeps memberships, login times and failure counts of one case out
    // of the next. The tenant is shared, so its state is set again on each round.
    const std::string name = "u" + std::to_string(n++);
    SCOPED_TRACE(name);
    sql("UPDATE tenant SET state = $2::tenant_state WHERE id = $1", tenant, c.tenant_state);
    const Uuid user = local_user(name, c.admin);
    if (c.member) add_member(tenant, user);
    // Filtering by user alone is enough, as this user has at most the one membership added above.
    if (c.member_disabled)
      sql("UPDATE tenant_member SET disabled_at = now() WHERE user_id = $1", user);
    auto reply = local_login(name, "s3cret!");
    if (std::string_view(c.binding) == "401") {
      // The password is right in these cases, so the 401 comes from having nothing to bind the
      // session to.
      EXPECT_EQ(reply.status, 401);
      // No login time is recorded.
      auto stamped =
          count(("SELECT count(*) FROM app_user WHERE last_login_at IS NOT NULL AND id = '" +
                 user.to_string() + "'")
                    .c_str());
      EXPECT_EQ(stamped, 0);
      // A refused login has no cookie, so there is no stored session to inspect below.
      continue;
    }
    ASSERT_EQ(reply.status, 204) << reply.body;
    const std::string data = stored(session_of(reply));
    if (std::string_view(c.binding) == "tenant") {
      EXPECT_NE(data.find(R"("tenant":")" + tenant.to_string() + R"(","platform":false)"),
                std::string::npos)
          << data;
    } else {
      EXPECT_NE(data.find(R"("tenant":null,"platform":true)"), std::string::npos) << data;
    }
  }
}

TEST_F(LoginRoutes, WithoutAnyTenantOnlyPlatformAdminsSignIn) {
  start();
  local_user("root", true);
  local_user("plain");
  auto admin = local_login("root", "s3cret!");
  ASSERT_EQ(admin.status, 204);
  EXPECT_NE(stored(session_of(admin)).find(R"("tenant":null,"platform":true)"), std::string::npos);
  EXPECT_EQ(local_login("plain", "s3cret!").status, 401);
  // The binding's refusal is no failed login: five of them do not throttle.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(local_login("plain", "s3cret!").status, 401);
  // By now "plain" has been refused six times with the right password. A seventh attempt, this
  // time with a wrong one, still gets 401; had the earlier refusals counted, it would be 429.
  EXPECT_EQ(local_login("plain", "wrong").status, 401);
}

TEST_F(LoginRoutes, LogoutEndsTheSessionWithoutCsrfAndAlwaysExpiresTheCookie) {
  // With an http public URL the cookie carries no Secure attribute, which is why `expired` below
  // has none. It must be set before start().
  config_.server.public_url = "http://td.example";
  start();
  const Uuid tenant = make_tenant("acme");
  add_member(tenant, local_user("alice"));
  const std::string expired = "td_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0";

  // The first element spells out its type so that the list's element type can be deduced; the
  // other two convert to it. None of the three callers has a live session, yet each gets 204 and
  // the expiring cookie.
  for (std::vector<std::string> headers : {std::vector<std::string>{},
                                           {"Cookie: td_session=unknown"},
                                           {"Authorization: Bearer tdk_whatever"}}) {
    auto reply = send("POST", "/api/v1/auth/logout", headers);
    EXPECT_EQ(reply.status, 204) << reply.body;
    EXPECT_EQ(reply.header("set-cookie"), expired);
  }

  auto login = local_login("alice", "s3cret!");
  const std::string session = session_of(login);
  auto other = local_login("alice", "s3cret!");
  ASSERT_EQ(get("/api/v1/me", {"Cookie: td_session=" + session}).status, 200);
  // No X-CSRF-Token is sent here, unlike for the session choice, where its absence gives 403.
  auto out = send("POST", "/api/v1/auth/logout", {"Cookie: td_session=" + session});
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.header("set-cookie"), expired);
  EXPECT_EQ(get("/api/v1/me", {"Cookie: td_session=" + session}).status, 401);
  // The person's other session stays.
  EXPECT_EQ(get("/api/v1/me", {"Cookie: td_session=" + session_of(other)}).status, 200);
}

// Starts each test with alice signed in and bound to the tenant `home`. Since SetUp already calls
// start(), tests of this class work with the default settings.
class SessionChoiceRoutes : public LoginRoutes {
 protected:
  void SetUp() override {
    LoginRoutes::SetUp();
    start();
    home = make_tenant("acme");
    user = local_user("alice");
    // The membership must exist before the login: without it alice, who is no platform admin,
    // would get 401 and there would be no session to choose with.
    add_member(home, user);
    auto reply = local_login("alice", "s3cret!");
    session = session_of(reply);
    csrf = csrf_of(session);
  }

  std::string csrf_of(const std::string& id) {
    // The raw string needs the delimiter `re` because the pattern itself contains )" and would
    // otherwise end there. The token is read from the stored document.
    static const std::regex field(R"re("csrf":"([a-z2-7]+)")re");
    std::smatch m;
    const std::string data = stored(id);
    return std::regex_search(data, m, field) ? m[1].str() : "";
  }

  // Takes the CSRF token from the same session as the cookie, so the two match. For a session that
  // is gone, stored() gives "" and the token sent is empty.
  HttpReply choose(const std::string& body, const std::string& with_session) {
    return send(
        "POST", "/api/v1/auth/session",
        {JSON, "Cookie: td_session=" + with_session, "X-CSRF-Token: " + csrf_of(with_session)},
        body);
  }

  Uuid home;
  Uuid user;
  // The current cookie value. A successful choice ends the session it was made with, so a test
  // that goes on choosing must store the new value here.
  std::string session;
  std::string csrf;
};

TEST_F(SessionChoiceRoutes, ChoiceReplacesTheSessionAndAuditsTheLogin) {
  const Uuid other = make_tenant("beta");
  add_member(other, user);
  // Choosing the tenant the session is already bound to also replaces it.
  for (const Uuid& tenant : {home, other}) {
    // A "platform":false next to a tenant is accepted and means the same as leaving it out.
    for (std::string body : {R"({"tenant":")" + tenant.to_string() + R"("})",
                             R"({"tenant":")" + tenant.to_string() + R"(","platform":false})"}) {
      auto reply = choose(body, session);
      ASSERT_EQ(reply.status, 204) << body << reply.body;
      const std::string next = session_of(reply);
      ASSERT_FALSE(next.empty());
      EXPECT_NE(next, session);
      EXPECT_EQ(get("/api/v1/me", {"Cookie: td_session=" + session}).status, 401);
      EXPECT_NE(stored(next).find(R"("tenant":")" + tenant.to_string()), std::string::npos);
      // The next round must use the new session, as the old one now gets 401.
      session = next;
    }
  }
  // Two tenants times two bodies make four choices and four events. The local login in SetUp adds
  // no event of its own. Comparing as jsonb ignores how the empty object is spaced.
  EXPECT_EQ(count("SELECT count(*) FROM audit_event WHERE action = 'user.login' AND details::jsonb = "
                  "'{}'::jsonb"),
            4);
  // After the login and four replacements only one row is left, so replacing removes the old
  // session and does not merely add a new one.
  EXPECT_EQ(count("SELECT count(*) FROM web_session"), 1);
}

// Sets up one tenant for each reason to refuse, then sends all the bodies with one session. It can
// be reused only because a refusal neither replaces nor ends it; otherwise the later cases would
// get 401.
TEST_F(SessionChoiceRoutes, RefusalsLeaveTheSessionAsItWas) {
  const Uuid suspended = make_tenant("paused", "suspended");
  add_member(suspended, user);
  const Uuid outsider_suspended = make_tenant("paused-other", "suspended");
  const Uuid deleting = make_tenant("going", "deleting");
  add_member(deleting, user);
  const Uuid disabled = make_tenant("locked");
  add_member(disabled, user);
  sql("UPDATE tenant_member SET disabled_at = now() WHERE tenant_id = $1", disabled);
  const Uuid stranger = make_tenant("stranger");

  const std::string either =
      R"("code":"invalid_body","detail":"give either tenant or platform: true")";
  const std::string not_found = R"("code":"not_found","detail":"tenant not found")";
  struct Case {
    std::string body;
    long status;
    std::string contains;
  };
  const auto tenant = [](const Uuid& id) { return R"({"tenant":")" + id.to_string() + R"("})"; };
  // Exactly one of a tenant and "platform":true must be given; neither or both is 400. An unknown
  // tenant, one without an active membership and one being deleted all give the same 404, so the
  // answer does not reveal that a tenant exists. A suspended tenant is named as such, with 403,
  // only to its member: `suspended` gives 403 but `outsider_suspended` gives 404. An unknown field
  // such as "extra" is refused, not ignored.
  const Case cases[] = {
      {"", 400, either},
      {"{}", 400, either},
      {R"({"platform":false})", 400, either},
      {R"({"tenant":null})", 400, either},
      {R"({"tenant":")" + home.to_string() + R"(","platform":true})", 400, either},
      {R"({"platform":true})", 403, R"("code":"authz.denied")"},
      {R"({"tenant":null,"platform":true})", 403, R"("code":"authz.denied")"},
      {tenant(Uuid::v7()), 404, not_found},
      {tenant(stranger), 404, not_found},
      {tenant(disabled), 404, not_found},
      {tenant(deleting), 404, not_found},
      {tenant(outsider_suspended), 404, not_found},
      {tenant(suspended), 403, R"("code":"tenant.suspended","detail":"the tenant is suspended")"},
      {R"({"tenant":"x"})", 400, R"("code":"invalid_body")"},
      {R"({"tenant":")" + home.to_string() + R"(","extra":1})", 400, R"("code":"invalid_body")"},
  };
  for (const auto& c : cases) {
    auto reply = choose(c.body, session);
    EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.body;
    EXPECT_NE(reply.body.find(c.contains), std::string::npos) << c.body << " " << reply.body;
    EXPECT_EQ(reply.header("set-cookie"), "") << c.body;
  }
  EXPECT_EQ(get("/api/v1/me", {"Cookie: td_session=" + session}).status, 200);
  EXPECT_EQ(count("SELECT count(*) FROM audit_event"), 0);
}

// The installation is self-hosted: a platform session is never chosen, by a
// platform admin neither, and the session stays bound to its tenant.
TEST_F(SessionChoiceRoutes, APlatformAdminIsRefusedAPlatformSessionToo) {
  const Uuid admin = local_user("root", true);
  add_member(home, admin);
  // Root is both a platform admin and a member of `home`; the membership wins at login, so this
  // session starts out bound to the tenant.
  const std::string admin_session = session_of(local_login("root", "s3cret!"));
  auto reply = choose(R"({"platform":true})", admin_session);
  EXPECT_EQ(reply.status, 403) << reply.body;
  EXPECT_NE(reply.body.find(
                R"("code":"authz.denied","detail":"platform admins only, in service mode")"),
            std::string::npos)
      << reply.body;
  EXPECT_EQ(reply.header("set-cookie"), "");
  EXPECT_NE(stored(admin_session).find(R"("tenant":")" + home.to_string() + R"(","platform":false)"),
            std::string::npos)
      << stored(admin_session);
}

TEST_F(SessionChoiceRoutes, CallerMustComeWithTheSessionAndItsCsrfToken) {
  const std::string body = R"({"tenant":")" + home.to_string() + R"("})";
  // The body is read before the caller.
  auto broken = send("POST", "/api/v1/auth/session", {JSON}, "{");
  EXPECT_EQ(broken.status, 400);
  EXPECT_NE(broken.body.find(R"("code":"invalid_json")"), std::string::npos) << broken.body;

  auto anonymous = send("POST", "/api/v1/auth/session", {JSON}, body);
  EXPECT_EQ(anonymous.status, 401);
  auto no_csrf =
      send("POST", "/api/v1/auth/session", {JSON, "Cookie: td_session=" + session}, body);
  // A known session without the token is 403, while a caller without a session is 401 above.
  EXPECT_EQ(no_csrf.status, 403);
  EXPECT_NE(no_csrf.body.find(R"("code":"auth.csrf")"), std::string::npos) << no_csrf.body;
  // The token belongs to the same user and tenant as the session, so the 401 shows that these two
  // routes accept a session cookie only, however valid the bearer token.
  const std::string token = issue_token(home, user);
  auto by_token =
      send("POST", "/api/v1/auth/session", {JSON, "Authorization: Bearer " + token}, body);
  EXPECT_EQ(by_token.status, 401);
  EXPECT_EQ(get("/api/v1/auth/tenants", {"Authorization: Bearer " + token}).status, 401);
  // A disabled user's session no longer chooses.
  sql("UPDATE app_user SET disabled_at = now() WHERE id = $1", user);
  // choose() still sends a matching cookie and CSRF token, so the refusal can only come from the
  // user being disabled.
  EXPECT_EQ(choose(body, session).status, 401);
}

TEST_F(SessionChoiceRoutes, TenantListOrderStatesAndCurrentBinding) {
  const Uuid zeta = make_tenant("zeta");
  // Two tenants share a display name so that the slug has to decide: beta comes before zeta
  // although it was created later. "Same" comes before "acme" because the names are ordered by
  // character code, where capitals precede small letters. The resulting order is beta, zeta, acme.
  sql("UPDATE tenant SET display_name = 'Same' WHERE id = $1", zeta);
  const Uuid beta = make_tenant("beta", "suspended");
  sql("UPDATE tenant SET display_name = 'Same' WHERE id = $1", beta);
  const Uuid gone = make_tenant("gone", "deleting");
  // All three are memberships of alice, but only the suspended and the active tenant are listed;
  // the deleting one is left out, and so is `off`, where her membership is disabled.
  for (const Uuid& t : {zeta, beta, gone}) add_member(t, user);
  const Uuid off = make_tenant("off");
  add_member(off, user);
  sql("UPDATE tenant_member SET disabled_at = now() WHERE tenant_id = $1", off);

  auto reply = get("/api/v1/auth/tenants", {"Cookie: td_session=" + session});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body,
            R"({"items":[{"id":")" + beta.to_string() +
                R"(","slug":"beta","display_name":"Same","state":"suspended"},{"id":")" +
                zeta.to_string() + R"(","slug":"zeta","display_name":"Same","state":"active"},)" +
                R"({"id":")" + home.to_string() +
                R"(","slug":"acme","display_name":"acme","state":"active"}],"platform":false,)" +
                R"("current":{"tenant":")" + home.to_string() + R"("}})");
}

// Writes the session documents directly, because a login cannot produce the unbound one: it ends
// in a tenant, a platform binding or 401.
TEST_F(LoginRoutes, TenantListOfPlatformAndUnboundSessions) {
  start();
  const Uuid admin = make_user("root", true);
  const Uuid plain = make_user("plain");
  // The common tail of both documents, from the comma after "platform" to the closing brace.
  const std::string created = R"(,"csrf":"c","created":"2026-01-01T00:00:00Z"})";
  const std::string platform = open_session(R"({"user":")" + admin.to_string() +
                                            R"(","tenant":null,"platform":true)" + created);
  const std::string unbound = open_session(R"({"user":")" + plain.to_string() +
                                           R"(","tenant":null,"platform":false)" + created);
  // The top-level "platform" is false even for an admin holding a platform session; the session's
  // own binding appears only under "current", which is empty for the unbound one.
  EXPECT_EQ(get("/api/v1/auth/tenants", {"Cookie: td_session=" + platform}).body,
            R"({"items":[],"platform":false,"current":{"platform":true}})");
  EXPECT_EQ(get("/api/v1/auth/tenants", {"Cookie: td_session=" + unbound}).body,
            R"({"items":[],"platform":false,"current":{}})");
  EXPECT_EQ(get("/api/v1/auth/tenants").status, 401);
}

// The request carries no cookie, since a client needs this list before anyone is signed in.
TEST_F(LoginRoutes, ProvidersWithLocalUsers) {
  start();
  auto reply = get("/api/v1/auth/providers");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"oidc":false,"local":true,"directory":false})");
}

TEST_F(LoginRoutes, ProvidersWithAnIssuerAndNoLocalUsers) {
  // All three settings are made before start(), with local users off, so each flag in the answer
  // is the reverse of the default case except "directory".
  config_.auth.local_users = false;
  config_.auth.oidc_issuer = "https://idp.example";
  config_.auth.oidc_client_id = Id{"taldrin"};
  start();
  EXPECT_EQ(get("/api/v1/auth/providers").body, R"({"oidc":true,"local":false,"directory":false})");
}

}  // namespace
}  // namespace td::api::auth::login
