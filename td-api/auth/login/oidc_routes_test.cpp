// OpenID Connect sign-in through the real management application against
// a stand-in provider on the loopback.

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include <boost/url/parse.hpp>

#include "testing/api_app.hpp"
#include "testing/fake_oidc.hpp"

namespace td::api::auth::login {
namespace {

using td::testing::HttpReply;

// Doubles as the audience of a good ID token, so a token signed for another audience has to be
// refused. The start test spells the value out in the expected query, so the two change together.
constexpr const char* CLIENT_ID = "taldrin";

// What one start hands back: the callback needs state in its query and browser as a header, and
// the ID token must carry nonce.
struct Started {
  std::string state;
  std::string nonce;
  std::string browser;  // "Cookie: ..." of the browser that started it
  std::map<std::string, std::string> params;
  std::string location;
};

// Settings are read from config_ when the application starts, so a test changes them before it
// calls start(). The provider's answers can be changed while the application runs.
class OidcLogin : public td::testing::ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    config_.egress.deny.clear();  // the provider is on the loopback
    config_.server.public_url = "https://td.example/";
    config_.auth.oidc_issuer = provider.issuer();
    config_.auth.oidc_client_id = Id{CLIENT_ID};
  }

  // Hides the base method of the same name, so the call has to be qualified; unqualified it would
  // call itself without end.
  Uuid make_tenant(std::string_view slug, std::string_view state = "active") {
    const Uuid id = ApiAppTest::make_tenant(slug, state);
    return id;
  }

  // Takes the query with its own question mark, unlike callback(), which adds one. It returns a
  // value and so cannot use ASSERT: a bad location is recorded as a failure and the fields read
  // from it stay empty.
  Started begin(std::string_view query = "") {
    Started s;
    auto reply = get("/api/v1/auth/oidc/login" + std::string(query));
    EXPECT_EQ(reply.status, 302) << reply.body;
    s.location = reply.header("location");
    auto url = boost::urls::parse_uri(s.location);
    EXPECT_TRUE(url) << s.location;
    if (!url) return s;
    // Keys and values come out percent-decoded, so the tests can compare redirect_uri and scope as
    // plain text.
    for (auto param : url->params()) s.params[param.key] = param.value;
    s.state = s.params["state"];
    s.nonce = s.params["nonce"];
    const std::string cookie = reply.header("set-cookie");
    // Keeps the name and value and drops the attributes after the first semicolon, as a browser
    // does when it sends a cookie back.
    s.browser = "Cookie: " + cookie.substr(0, cookie.find(';'));
    return s;
  }

  // Puts a correctly signed token for this login at the provider. Members of extra replace good
  // claims of the same name or add new ones: {"sub", "root-1"} changes the subject. The provider
  // holds one token at a time, so call it after begin() and before the callback.
  void token_with(const Started& s, boost::json::object extra = {}) {
    auto claims = provider.good_claims(CLIENT_ID, s.nonce);
    for (auto& member : extra) claims[member.key()] = member.value();
    provider.id_token = provider.sign(claims, {{"alg", "RS256"}});
  }

  // An empty browser sends no cookie at all, which is how the tests play a callback that arrives
  // in a different browser.
  HttpReply callback(std::string_view query, const std::string& browser) {
    std::vector<std::string> headers;
    if (!browser.empty()) headers.push_back(browser);
    return get("/api/v1/auth/oidc/callback?" + std::string(query), headers);
  }

  // Reads one text value, which is why the queries cast counts and booleans to text. A failed
  // query gives an empty text, so compare with something that is not empty.
  std::string text(std::string_view query) {
    std::string out;
    auto r = td::store::transact(*pool_, td::store::TxScope::platform(), [&](td::store::Tx& tx) {
      return tx.query_value<std::string>(query);
    });
    if (r) out = *r;
    return out;
  }

  // Built anew with the fixture for each test, before SetUp asks for its issuer, so request counts
  // start from nothing and can be compared exactly.
  td::testing::FakeOidcProvider provider;
};

TEST_F(OidcLogin, StartKeepsAPendingLoginAndSendsTheBrowserToTheProvider) {
  start();
  // The encoded value contains a question mark and a state of its own. It must survive as one
  // return path, /agents?state=failed, and not be mixed up with the login's state.
  const Started a = begin("?return_to=%2Fagents%3Fstate%3Dfailed");
  EXPECT_TRUE(a.location.starts_with(provider.issuer() + "/authorize?")) << a.location;
  EXPECT_NE(a.location.find("response_type=code&client_id=taldrin&state="), std::string::npos)
      << a.location;
  EXPECT_EQ(a.state.size(), 22u);
  EXPECT_EQ(a.nonce.size(), 22u);
  // S256 sends the SHA-256 of the verifier in base64url without padding: 256 bits at 6 bits a
  // character need 43 characters.
  EXPECT_EQ(a.params.at("code_challenge").size(), 43u);
  EXPECT_EQ(a.params.at("code_challenge_method"), "S256");
  EXPECT_EQ(a.params.at("redirect_uri"), "https://td.example/api/v1/auth/oidc/callback");
  EXPECT_EQ(a.params.at("scope"), "openid profile email groups");
  EXPECT_TRUE(a.browser.starts_with("Cookie: td_oidc_state=")) << a.browser;

  // Stored under the digest of "oidc:" and the state, for ten minutes.
  EXPECT_EQ(
      text(
          "SELECT convert_from(data, 'UTF8') FROM web_session WHERE id = encode(sha256(('oidc:' || '" +
          a.state + "')::bytea), 'hex')")
          .substr(0, 12),
      R"({"verifier":)");
  // There is no WHERE because a single pending login exists so far; this has to stay ahead of the
  // second begin().
  EXPECT_NE(
      text("SELECT convert_from(data, 'UTF8') FROM web_session")
          .find(
              R"(,"return_to":"/agents?state=failed","redirect_uri":"https://td.example/api/v1/auth/oidc/callback"})"),
      std::string::npos);
  // A window around the ten minutes leaves room for the time that passes between the insert and
  // this query.
  EXPECT_EQ(
      text("SELECT (expiry_date BETWEEN now() + interval '9 minutes' AND now() + interval '11 "
           "minutes')::text FROM web_session"),
      "true");
  // Two logins share nothing; discovery happened once.
  const Started b = begin();
  EXPECT_NE(a.state, b.state);
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.params.at("code_challenge"), b.params.at("code_challenge"));
  EXPECT_EQ(provider.count("/realm/.well-known/openid-configuration"), 1u);

  // A repeated parameter is refused while the query is read, so no login is started for it.
  auto twice = get("/api/v1/auth/oidc/login?return_to=/a&return_to=/b");
  EXPECT_EQ(twice.status, 400);
  EXPECT_NE(twice.body.find(R"("code":"invalid_query")"), std::string::npos) << twice.body;
}

TEST_F(OidcLogin, CallbackSignsInAndMirrorsGroupsIntoOidcTeams) {
  start();
  const Uuid tenant = make_tenant("acme");
  const Uuid ops = Uuid::v7(), dev = Uuid::v7(), local = Uuid::v7();
  // The teams ops and ops-local share the external id ops and differ in source, so the membership
  // check below shows whether local teams are left alone.
  for (auto [id, slug, source] : {std::tuple{ops, "ops", "oidc"}, std::tuple{dev, "dev", "oidc"},
                                  std::tuple{local, "ops-local", "local"}})
    sql("INSERT INTO team (id, tenant_id, slug, display_name, source, external_id) "
        "VALUES ($1, $2, $3, $3, $4, $5)",
        id, tenant, slug, source, std::string(slug) == "dev" ? "dev" : "ops");

  const Started s = begin("?return_to=/teams");
  // The number 7 is no group name and is skipped, leaving ops alone both in the teams and in the
  // audit event.
  token_with(s, {{"groups", boost::json::array{"ops", 7}}, {"name", "Uma User"}});
  auto reply = callback("code=abc&state=" + s.state, s.browser);
  ASSERT_EQ(reply.status, 302) << reply.body;
  EXPECT_EQ(reply.header("location"), "/teams");
  const std::string cookie = reply.header("set-cookie");
  ASSERT_TRUE(cookie.starts_with("td_session=")) << cookie;
  EXPECT_TRUE(cookie.ends_with("; Secure"));
  // Shows that the cookie opens a working session and not merely that one was set.
  EXPECT_EQ(get("/api/v1/me", {"Cookie: " + cookie.substr(0, cookie.find(';'))}).status, 200);

  EXPECT_EQ(
      text("SELECT issuer || ' ' || subject || ' ' || email || ' ' || display_name FROM app_user"),
      provider.issuer() + " user-1 u@example.test Uma User");
  EXPECT_EQ(text("SELECT source FROM tenant_member"), "oidc");
  EXPECT_EQ(
      text("SELECT string_agg(t.slug, ',') FROM team_member m JOIN team t ON t.id = m.team_id"),
      "ops");
  // The cast through jsonb settles the spacing, so the comparison does not depend on how the
  // details were written.
  EXPECT_EQ(text("SELECT details::jsonb::text FROM audit_event WHERE action = 'user.login'"),
            R"({"groups": ["ops"]})");
  // The code was redeemed with the verifier whose challenge was sent.
  ASSERT_EQ(provider.count("/realm/token"), 1u);

  // A second login with a group claim of another shape moves the user.
  const Started again = begin();
  // An object gives its keys as groups, here dev. The user must leave ops as well as join dev,
  // because the groups of the latest login replace the earlier ones.
  token_with(again, {{"groups", boost::json::object{{"dev", true}}}});
  ASSERT_EQ(callback("code=abc&state=" + again.state, again.browser).status, 302);
  EXPECT_EQ(
      text("SELECT string_agg(t.slug, ',') FROM team_member m JOIN team t ON t.id = m.team_id"),
      "dev");
  // Issuer and subject are the same in both logins, so the second one has to find the existing
  // user.
  EXPECT_EQ(text("SELECT count(*)::text FROM app_user"), "1");
}

TEST_F(OidcLogin, EveryRefusalRedirectsToTheLoginPageWithItsCode) {
  start();
  make_tenant("acme");
  struct Case {
    const char* name;
    bool with_state;
    const char* query;  // after state=...&
    bool browser;
    const char* code;
  };
  // The cases also fix the order of the checks: error wins even without a state, a missing state
  // counts as expired even with a code, and a missing code counts as failed once the state is
  // accepted.
  const Case cases[] = {
      {"provider error", true, "error=access_denied", true, "oidc_refused"},
      {"error without state", false, "error=x", true, "oidc_refused"},
      {"nothing", false, "code=abc", true, "oidc_expired"},
      {"no code", true, "", true, "oidc_failed"},
      {"other browser", true, "code=abc", false, "oidc_expired"},
  };
  // A state works once, so each case starts a login of its own.
  for (const auto& c : cases) {
    const Started s = begin();
    std::string query = c.with_state ? "state=" + s.state + "&" + c.query : c.query;
    auto reply = callback(query, c.browser ? s.browser : "");
    EXPECT_EQ(reply.status, 302) << c.name << reply.body;
    EXPECT_EQ(reply.header("location"), std::string("/login?error=") + c.code) << c.name;
    EXPECT_EQ(reply.header("set-cookie"), "") << c.name;
    EXPECT_EQ(reply.body, "") << c.name;
    // The state is spent whatever the outcome.
    if (c.with_state) {
      // With a good token in place and the right browser, the spent state is the one thing left to
      // refuse. This holds after the callback from another browser too: that attempt also uses up
      // the pending login.
      token_with(s);
      EXPECT_EQ(callback("code=abc&state=" + s.state, s.browser).header("location"),
                "/login?error=oidc_expired")
          << c.name;
    }
  }
  EXPECT_EQ(callback("code=abc&state=unknown", "").header("location"), "/login?error=oidc_expired");
  EXPECT_EQ(text("SELECT count(*)::text FROM app_user"), "0");
}

TEST_F(OidcLogin, TokenFailuresAreRefusedAsFailed) {
  start();
  make_tenant("acme");
  struct Case {
    const char* name;
    // Runs after begin(), because a token that is wrong in one respect still needs the right nonce
    // in the others.
    std::function<void(const Started&)> arrange;
  };
  const Case cases[] = {
      {"wrong nonce",
       [&](const Started&) {
         provider.id_token =
             provider.sign(provider.good_claims(CLIENT_ID, "other"), {{"alg", "RS256"}});
       }},
      {"other audience",
       [&](const Started& s) {
         provider.id_token =
             provider.sign(provider.good_claims("someone-else", s.nonce), {{"alg", "RS256"}});
       }},
      {"unsigned",
       [&](const Started& s) {
         provider.id_token =
             provider.sign(provider.good_claims(CLIENT_ID, s.nonce), {{"alg", "none"}});
       }},
      {"no id_token", [&](const Started&) { provider.id_token.reset(); }},
      {"token error",
       [&](const Started& s) {
         token_with(s);
         provider.token_error = std::pair{400, std::string("invalid_grant")};
       }},
  };
  for (const auto& c : cases) {
    // The setting stays at the provider until it is cleared; left over, it would make a later case
    // fail for the wrong reason.
    provider.token_error.reset();
    const Started s = begin();
    c.arrange(s);
    auto reply = callback("code=abc&state=" + s.state, s.browser);
    // The different causes share one code, so the browser does not learn which check failed.
    EXPECT_EQ(reply.header("location"), "/login?error=oidc_failed") << c.name;
  }
  EXPECT_EQ(text("SELECT count(*)::text FROM app_user"), "0");
}

TEST_F(OidcLogin, UnverifiedEmailGoesToVerificationWhenRequired) {
  config_.auth.require_verified_email = true;
  start();
  make_tenant("acme");
  const Started s = begin();
  // Replaces the claim in an otherwise good token, so the unverified address alone decides the
  // outcome.
  token_with(s, {{"email_verified", false}});
  auto reply = callback("code=abc&state=" + s.state, s.browser);
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(reply.header("location"), "/verify-email");
  EXPECT_EQ(reply.header("set-cookie"), "");
  EXPECT_EQ(text("SELECT count(*)::text FROM app_user"), "0");
}

TEST_F(OidcLogin, DisabledAccountsAndPlatformAdmins) {
  config_.auth.platform_admins = {Id{"root-1"}};
  start();
  // No tenant at all: only the listed subject signs in, to the platform.
  const Started plain = begin();
  // The token keeps its usual subject, which is not in platform_admins, and there is no tenant to
  // belong to.
  token_with(plain);
  EXPECT_EQ(callback("code=abc&state=" + plain.state, plain.browser).header("location"),
            "/login?error=account_disabled");
  const Started admin = begin("?return_to=/platform");
  token_with(admin, {{"sub", "root-1"}});
  auto reply = callback("code=abc&state=" + admin.state, admin.browser);
  EXPECT_EQ(reply.header("location"), "/platform");
  EXPECT_EQ(text("SELECT platform_admin::text FROM app_user WHERE subject = 'root-1'"), "true");

  // A disabled membership refuses even the admin and keeps the old row.
  const Uuid tenant = make_tenant("acme");
  // Uses the row that the admin's sign-in above created, so that login must have succeeded first.
  sql("INSERT INTO tenant_member (tenant_id, user_id, source, disabled_at) "
      "SELECT $1, id, 'local', now() FROM app_user WHERE subject = 'root-1'",
      tenant);
  const Started locked = begin();
  token_with(locked, {{"sub", "root-1"}, {"email", "new@example.test"}});
  EXPECT_EQ(callback("code=abc&state=" + locked.state, locked.browser).header("location"),
            "/login?error=account_disabled");
  EXPECT_EQ(text("SELECT email FROM app_user WHERE subject = 'root-1'"), "u@example.test");
}

TEST_F(OidcLogin, FailedDiscoveryIs500UntilTheProviderAnswers) {
  start();
  // Breaks the key set alone, which is enough to fail the start. The failure must not be
  // remembered: once the status is reset, the next start has to succeed without a restart.
  provider.jwks_status = 503;
  auto failed = get("/api/v1/auth/oidc/login");
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find(R"("code":"internal","detail":"internal error")"), std::string::npos)
      << failed.body;
  EXPECT_EQ(failed.header("set-cookie"), "");
  // A start that fails before the redirect leaves no pending login behind, just as it sets no
  // cookie.
  EXPECT_EQ(text("SELECT count(*)::text FROM web_session"), "0");
  provider.jwks_status.reset();
  EXPECT_EQ(get("/api/v1/auth/oidc/login").status, 302);
}

TEST_F(OidcLogin, ADisabledUserIsRefusedAndKeepsTheStoredRow) {
  start();
  make_tenant("acme");
  const Started first = begin();
  token_with(first);
  ASSERT_EQ(callback("code=abc&state=" + first.state, first.browser).header("location"), "/");
  // Needs no WHERE, as one user exists. The changed name makes an overwrite by the refused login
  // visible.
  sql("UPDATE app_user SET disabled_at = now(), display_name = 'kept'");
  const Started again = begin();
  token_with(again, {{"name", "New Name"}});
  EXPECT_EQ(callback("code=abc&state=" + again.state, again.browser).header("location"),
            "/login?error=account_disabled");
  EXPECT_EQ(text("SELECT display_name FROM app_user"), "kept");
}

TEST_F(OidcLogin, WithoutAProviderLoginIs404AndCallbackFails) {
  config_.auth.oidc_issuer.reset();
  start();
  auto reply = get("/api/v1/auth/oidc/login");
  EXPECT_EQ(reply.status, 404);
  EXPECT_NE(reply.body.find(R"("code":"auth.oidc_disabled","detail":"OIDC is not configured")"),
            std::string::npos)
      << reply.body;
  // The state is unknown and no cookie is sent, yet the answer is failed and not expired: the
  // missing provider is noticed before the state is looked at.
  EXPECT_EQ(callback("code=a&state=b", "").header("location"), "/login?error=oidc_failed");
}

}  // namespace
}  // namespace td::api::auth::login
