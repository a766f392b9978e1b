// Directory sign-in through the real management application against a
// real OpenLDAP server.

#include <gtest/gtest.h>

#include <regex>

#include <boost/json/serialize.hpp>

#include "td-api/auth/login/directory.hpp"
#include "td-api/config/egress.hpp"
#include "td-api/state/app_state.hpp"
#include "td-secrets/data_keys.hpp"
#include "td-secrets/deployment_keys.hpp"
#include "td-secrets/sealed.hpp"
#include "testing/api_app.hpp"
#include "testing/fake_oidc.hpp"
#include "testing/secrets_db.hpp"
#include "testing/slapd.hpp"

namespace td::api::auth::login {
namespace {

using td::testing::HttpReply;
using td::testing::SlapdServer;

// The entry id expected for alice while the settings name no id_attribute of their own. The tests
// compare it with the user's subject and the directory link.
constexpr const char* ALICE_GUID = "04030201-0605-0807-090a-0b0c0d0e0f10";
// Code and detail together, so a refusal that differs in either one fails the comparison.
constexpr const char* UNAUTHENTICATED =
    R"("code":"auth.unauthenticated","detail":"missing or invalid credentials")";

// Starts the application with one tenant, "acme", whose data key exists, so that connections can
// hold sealed passwords. The helpers write connections and teams straight into the database, which
// lets a test store settings that are unusable on purpose.
class DirectoryLogin : public td::testing::ApiAppTest {
 protected:
  void SetUp() override {
    SLAPD_OR_FAIL(slapd);
    ApiAppTest::SetUp();
    // Has to be changed before start(), which brings the application up with this configuration.
    config_.egress.deny.clear();  // the directory is on the loopback
    start();
    // The key manager is put into the running state, so this can only follow start().
    state_->keys = secrets::make_key_manager(td::testing::test_keyring({{1, 7}}), nullptr);
    tenant = make_tenant("acme");
    std::string failure;
    auto registered =
        td::store::transact(*pool_, td::store::TxScope::platform(), [&](td::store::Tx& tx) {
          // The callback returns success even when registering fails; the reason is kept in
          // `failure` and caught by the last assertion of SetUp.
          if (auto r = secrets::register_deployment_keyring(tx, *state_->keys); !r)
            failure = r.error().text();
          return td::store::StoreResult<void>();
        });
    ASSERT_TRUE(registered) << failure;
    auto key =
        td::store::transact(*pool_, td::store::TxScope::tenant(tenant), [&](td::store::Tx& tx) {
          // Sealing a connection's password for the tenant needs this key, so it must exist before
          // connection() is called.
          auto made = secrets::create_tenant_data_key(tx, *state_->keys, tenant);
          if (!made) failure = made.error().text();
          return td::store::StoreResult<void>();
        });
    ASSERT_TRUE(key) << key.error().message << " " << failure;
    ASSERT_EQ(failure, "");
  }

  // Usable settings for the test server, which each test then bends to its case. Both groups are
  // mapped, so a test can tell a team that was granted from one that was merely configured.
  boost::json::object settings(const std::string& url) {
    boost::json::object config;
    config["url"] = url;
    config["ca_pem"] = slapd->ca_pem();
    config["bind_dn"] = SlapdServer::SERVICE_DN;
    config["user_base"] = SlapdServer::PEOPLE;
    config["sign_in"] = true;
    boost::json::array teams;
    for (const char* name : {"admins", "staff"}) {
      boost::json::object mapping;
      mapping["team"] = name;
      mapping["group"] = std::string("cn=") + name + "," + SlapdServer::GROUPS;
      teams.push_back(std::move(mapping));
    }
    config["teams"] = std::move(teams);
    return config;
  }

  // A directory connection with its sealed service password.
  Uuid connection(std::string_view name, const boost::json::object& config,
                  std::string_view password = SlapdServer::SERVICE_PASSWORD, bool enabled = true) {
    // The id is chosen before the row exists because the password is sealed under the name
    // "connection/<id>". Sealing under one id and inserting another would leave a credential that
    // does not belong to the row.
    const Uuid id = Uuid::v7();
    Uuid credential;
    auto sealed =
        td::store::transact(*pool_, td::store::TxScope::tenant(tenant), [&](td::store::Tx& tx) {
          const std::string_view text = password;
          auto value = secrets::seal_tenant_value(
              tx, *state_->keys, tenant, "connection/" + id.to_string(),
              std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
          // A sealing failure is turned into a store error so that the transaction reports it and
          // the expectation below fails.
          if (!value) return td::store::StoreResult<void>(std::unexpected(td::store::StoreError{}));
          credential = *value;
          return td::store::StoreResult<void>();
        });
    EXPECT_TRUE(sealed);
    sql("INSERT INTO connection (id, tenant_id, name, kind, config, credential_id, enabled) "
        "VALUES ($1, $2, $3, 'directory', $4::jsonb, $5, $6)",
        id, tenant, name, boost::json::serialize(config), credential, enabled);
    return id;
  }

  // The slug also serves as display name and external id. The connection id is what makes a login
  // through that connection manage the team's members.
  Uuid ldap_team(const Uuid& connection_id, std::string_view slug) {
    const Uuid id = Uuid::v7();
    sql("INSERT INTO team (id, tenant_id, slug, display_name, source, external_id, connection_id) "
        "VALUES ($1, $2, $3, $3, 'ldap', $3, $4)",
        id, tenant, slug, connection_id);
    return id;
  }

  // The values are pasted into the JSON text without escaping, so a test must not pass quotes or
  // backslashes.
  HttpReply login(std::string_view user, std::string_view password) {
    return send("POST", "/api/v1/auth/directory/login", {"Content-Type: application/json"},
                R"({"username":")" + std::string(user) + R"(","password":")" +
                    std::string(password) + R"("})");
  }

  // A failed query gives an empty string, so compare with a non-empty value; expecting "" would
  // also pass when the SQL is broken.
  std::string text(std::string_view query) {
    std::string out;
    auto r = td::store::transact(*pool_, td::store::TxScope::platform(), [&](td::store::Tx& tx) {
      return tx.query_value<std::string>(query);
    });
    if (r) out = *r;
    return out;
  }

  SlapdServer* slapd = nullptr;
  Uuid tenant;
};

// Follows one login through each record it should leave: user, team, membership, link and audit
// event, then logs in again to see that nothing is doubled.
TEST_F(DirectoryLogin, MemberOfAMappedGroupGetsTheTeamAndASession) {
  const Uuid corp = connection("corp", settings(slapd->ldaps_url()));
  const Uuid admins = ldap_team(corp, "admins");
  const Uuid staff = ldap_team(corp, "staff");
  // A local team of the same name stays untouched.
  sql("INSERT INTO team (id, tenant_id, slug, display_name, source) "
      "VALUES ($1, $2, 'local-staff', 'staff', 'local')",
      Uuid::v7(), tenant);

  auto reply = login("alice", "alice-pw");
  ASSERT_EQ(reply.status, 204) << reply.body;
  EXPECT_TRUE(reply.header("set-cookie").starts_with("td_session=")) << reply.header("set-cookie");

  // The query returns one line from app_user with issuer, subject, address and name, so it checks
  // at once that the key is built from the connection and entry ids.
  EXPECT_EQ(
      text("SELECT issuer || ' ' || subject || ' ' || email || ' ' || display_name || ' ' || "
           "(last_login_at IS NOT NULL)::text FROM app_user"),
      "ldap:" + corp.to_string() + " " + ALICE_GUID + " alice@example.test Alice Liddell true");
  // Both teams are mapped and bound to the connection, but alice's entry is only in the admins
  // group, so staff must not appear.
  EXPECT_EQ(text("SELECT string_agg(t.slug, ',' ORDER BY t.slug) FROM team_member m "
                 "JOIN team t ON t.id = m.team_id"),
            "admins");
  EXPECT_EQ(text("SELECT source FROM tenant_member"), "ldap");
  EXPECT_EQ(text("SELECT entry_id || ' ' || dn FROM directory_link"),
            std::string(ALICE_GUID) + " uid=alice," + SlapdServer::PEOPLE);
  // PostgreSQL orders jsonb keys by length first, which puts "teams" (5 characters) ahead of
  // "directory" (9), although the code sets them the other way round.
  EXPECT_EQ(text("SELECT details::jsonb::text FROM audit_event WHERE action = 'user.login'"),
            R"({"teams": ["admins"], "directory": "corp"})");

  // Put into staff by hand: the next login follows the directory again.
  sql("INSERT INTO team_member (tenant_id, team_id, user_id) "
      "SELECT $1, $2, id FROM app_user",
      tenant, staff);
  ASSERT_EQ(login("alice", "alice-pw").status, 204);
  // The hand-made staff row is gone: the second login found staff missing from the matched teams
  // and took the removal branch.
  EXPECT_EQ(text("SELECT string_agg(t.slug, ',' ORDER BY t.slug) FROM team_member m "
                 "JOIN team t ON t.id = m.team_id"),
            "admins");
  // Still one user, because the second login has the same issuer and subject and updates the
  // existing row.
  EXPECT_EQ(text("SELECT count(*)::text FROM app_user"), "1");
  (void)admins;
}

TEST_F(DirectoryLogin, RefusalsAreAlikeAndCounted) {
  connection("corp", settings(slapd->ldaps_url()));
  struct Case {
    const char* user;
    const char* password;
  };
  // The user names vary for a reason: alice fails twice here, which stays under the five failures
  // that would turn the answer into a 429.
  const Case cases[] = {
      {"alice", "wrong"},   {"nobody", "alice-pw"},
      {"   ", "alice-pw"},  // no traffic: an empty name after trimming
      {"\u3000", "alice-pw"},         // Unicode white space is trimmed as well
      {"\u00a0\u2028", "alice-pw"},
      {"alice", ""},        // never an anonymous bind
      {"bob", "bob-pw"},    // a 4-byte id is no GUID: no entry id
      {"*", "alice-pw"},    // the filter value is escaped, so no wildcard
      {"ali*", "alice-pw"},
  };
  for (const auto& c : cases) {
    auto reply = login(c.user, c.password);
    EXPECT_EQ(reply.status, 401) << c.user;
    // The body is compared as well as the status, so an unknown name, a wrong password and an
    // entry without an id cannot be told apart by the caller.
    EXPECT_NE(reply.body.find(UNAUTHENTICATED), std::string::npos) << reply.body;
    EXPECT_EQ(reply.header("set-cookie"), "");
  }
  // No case got as far as a committed transaction, so no user was recorded.
  EXPECT_EQ(text("SELECT count(*)::text FROM app_user"), "0");
}

TEST_F(DirectoryLogin, ThrottledAfterFiveFailures) {
  connection("corp", settings(slapd->ldaps_url()));
  for (int i = 0; i < 5; ++i) ASSERT_EQ(login("alice", "wrong").status, 401);
  // The password is right this time. It is refused all the same, since the throttle is asked
  // before any directory is.
  auto refused = login("alice", "alice-pw");
  EXPECT_EQ(refused.status, 429);
  EXPECT_NE(refused.body.find(R"("code":"auth.throttled","detail":"too many failed logins")"),
            std::string::npos)
      << refused.body;
  EXPECT_FALSE(refused.header("retry-after").empty());
}

// Goes through the ways to have no directory on offer: a disabled connection, a flag of the wrong
// type and a suspended tenant.
TEST_F(DirectoryLogin, NoSignInDirectoryAnswers404) {
  auto off = settings(slapd->ldaps_url());
  connection("disabled", off, SlapdServer::SERVICE_PASSWORD, false);
  // The text "true" instead of the boolean. The connection is enabled, so the type of the flag is
  // all that keeps it out.
  off["sign_in"] = "true";
  connection("text-flag", off);
  const std::string disabled =
      R"("code":"auth.directory_disabled","detail":"no directory offers sign-in")";
  auto reply = login("alice", "alice-pw");
  EXPECT_EQ(reply.status, 404);
  EXPECT_NE(reply.body.find(disabled), std::string::npos) << reply.body;
  // The provider list has to agree with the login route, or a sign-in page would offer a directory
  // that answers 404.
  EXPECT_EQ(get("/api/v1/auth/providers").body, R"({"oidc":false,"local":true,"directory":false})");

  connection("corp", settings(slapd->ldaps_url()));
  EXPECT_EQ(get("/api/v1/auth/providers").body, R"({"oidc":false,"local":true,"directory":true})");
  // A usable directory now exists, so this 404 can only come from the state of the tenant.
  sql("UPDATE tenant SET state = 'suspended' WHERE id = $1", tenant);
  EXPECT_EQ(login("alice", "alice-pw").status, 404);
}

// The search looks at the entries directly under the user base: frank,
// one level further down, is found only from his own unit.
TEST_F(DirectoryLogin, OnlyEntriesDirectlyUnderTheUserBaseSignIn) {
  auto people = settings(slapd->ldaps_url());
  // With uid as the id attribute the subjects are plain names, which makes the queries below easy
  // to read.
  people["id_attribute"] = "uid";
  connection("corp", people);
  auto reply = login("frank", "frank-pw");
  EXPECT_EQ(reply.status, 401) << reply.body;
  EXPECT_NE(reply.body.find(UNAUTHENTICATED), std::string::npos) << reply.body;
  // The same connection lets alice in, so frank's refusal comes from where his entry sits and not
  // from broken settings.
  ASSERT_EQ(login("alice", "alice-pw").status, 204);
  EXPECT_EQ(text("SELECT string_agg(subject, ',') FROM app_user"), "alice");

  // A second connection whose user base is frank's own unit. The first one stays in place and
  // still finds nothing for him, so the login has to carry on to this one.
  auto deep = people;
  deep["user_base"] = std::string("ou=deep,") + SlapdServer::PEOPLE;
  connection("deep", deep);
  reply = login("frank", "frank-pw");
  ASSERT_EQ(reply.status, 204) << reply.body;
  EXPECT_EQ(text("SELECT string_agg(subject, ',' ORDER BY subject) FROM app_user"),
            "alice,frank");
}

TEST_F(DirectoryLogin, BrokenDirectoriesAreSkipped) {
  // By name, whatever order they were made in: the unreachable one, the
  // one with a refused service bind and the one with an unusable setting
  // come first, and the working one made first comes after the other.
  auto plain = settings(slapd->ldap_url());
  plain["start_tls"] = true;
  connection("e-corp-made-first", plain);
  // Nothing is expected to listen on port 1, so the connect fails.
  connection("a-unreachable", settings("ldaps://127.0.0.1:1"));
  connection("b-wrong-service", settings(slapd->ldaps_url()), "not-the-password");
  auto unsafe = settings(slapd->ldap_url());  // ldap:// without StartTLS
  connection("c-cleartext", unsafe);
  const Uuid good = connection("d-corp", plain);
  auto reply = login("alice", "alice-pw");
  ASSERT_EQ(reply.status, 204) << reply.body;
  // The issuer names the directory that answered. "e-corp-made-first" would accept alice too, so
  // seeing d-corp proves that the names decide the order and that the first match ends the search.
  EXPECT_EQ(text("SELECT issuer FROM app_user"), "ldap:" + good.to_string());
}

// Calls open_directory_for_sign_in directly, because the login route only logs these errors and
// answers with a general refusal.
TEST_F(DirectoryLogin, ADirectoryIsOpenedOnlyWithUsableSettingsADestinationAndACredential) {
  struct Case {
    const char* what;
    std::string url;
    bool deny_loopback;
    bool credential;
    int status;
    std::string code;
    std::string detail;
  };
  // Each row should fail at a different check. The unreachable address in the last two does no
  // harm, as neither gets as far as connecting.
  const Case cases[] = {
      {"no-host", "ldaps:///dc=example", false, true, 422, "connection.config", "url has no host"},
      // The destination is checked before the credential is looked at.
      {"denied-destination", "ldaps://127.0.0.1:1", true, false, 422, "egress.denied",
       "127.0.0.1 resolves to 127.0.0.1, which egress.deny forbids"},
      {"no-credential", "ldaps://127.0.0.1:1", false, false, 422, "connection.credential",
       "the connection has no credential"},
  };
  // The setting is changed in the running state, so the value from SetUp is kept and put back
  // after the loop.
  const auto allowed = state_->config.egress.deny;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state_->config.egress.deny = c.deny_loopback ? td::api::default_egress_deny() : allowed;
    auto config = settings(c.url);
    const Uuid id = connection(c.what, config);
    // The record is built by hand so that a case can leave out the credential id, even though
    // connection() did store one in the database.
    store::ConnectionRecord row;
    row.id = id;
    row.name = c.what;
    row.kind = store::ConnectionKind::directory;
    row.config = config;
    if (c.credential) {
      auto stored = td::store::transact(*pool_, td::store::TxScope::tenant(tenant),
                                        [&](td::store::Tx& tx) {
                                          // The credential id is known only to the stored row, so
                                          // it is read back from there.
                                          return store::find_connection_by_id(tx, tenant, id);
                                        });
      ASSERT_TRUE(stored && *stored);
      row.credential_id = (**stored).credential_id;
    }
    auto opened = open_directory_for_sign_in(*state_, tenant, row);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().status, c.status);
    EXPECT_EQ(opened.error().code, c.code);
    EXPECT_EQ(opened.error().detail, c.detail);
  }
  state_->config.egress.deny = allowed;
}

// A login that is refused late, after its writes, must leave the database as it was.
TEST_F(DirectoryLogin, DisabledMembershipLeavesNoTrace) {
  const Uuid corp = connection("corp", settings(slapd->ldaps_url()));
  ldap_team(corp, "admins");
  ASSERT_EQ(login("alice", "alice-pw").status, 204);
  sql("UPDATE tenant_member SET disabled_at = now()");
  // A marker: the refused login writes the directory's name over it before the membership is
  // checked, so it survives only if the transaction is rolled back.
  sql("UPDATE app_user SET display_name = 'before'");
  // Likewise, the refused login adds alice to admins again, and the count below shows whether that
  // was undone.
  sql("DELETE FROM team_member");
  auto reply = login("alice", "alice-pw");
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(text("SELECT display_name FROM app_user"), "before");
  EXPECT_EQ(text("SELECT count(*)::text FROM team_member"), "0");
  // The one event belongs to the first login.
  EXPECT_EQ(text("SELECT count(*)::text FROM audit_event"), "1");
}

// OpenID Connect users are linked to their directory entry by a claim.
class OidcDirectoryLinks : public DirectoryLogin {
 protected:
  // The provider's address must be in the configuration before the base SetUp, which starts the
  // application.
  void SetUp() override {
    config_.auth.oidc_issuer = provider.issuer();
    config_.auth.oidc_client_id = Id{"taldrin"};
    DirectoryLogin::SetUp();
  }

  // One whole OpenID Connect login whose token carries `email`; the
  // callback's Location.
  std::string oidc_login(std::string_view email, bool verified = true) {
    // The start route's redirect carries the state and nonce, which the callback and the token
    // have to repeat.
    auto start = get("/api/v1/auth/oidc/login");
    const std::string location = start.header("location");
    // Cuts one parameter out of the redirect address. For "&state=abc&x=1" the match begins at
    // "&", and skipping the 6 characters of "state=" plus 1 lands on "abc". If no "&" follows, the
    // count becomes so large that substr takes the rest of the string. The leading "&" means the
    // first parameter after "?" is not found.
    const auto param = [&](std::string_view name) {
      const std::string key = std::string(name) + "=";
      auto at = location.find("&" + key);
      at += key.size() + 1;
      return location.substr(at, location.find('&', at) - at);
    };
    const std::string state = param("state");
    auto claims = provider.good_claims("taldrin", param("nonce"));
    claims["email"] = email;
    claims["email_verified"] = verified;
    // The token must be in place before the callback is requested, as that is when the application
    // collects it from the provider.
    provider.id_token = provider.sign(claims, {{"alg", "RS256"}});
    const std::string cookie = start.header("set-cookie");
    // Only the name=value part up to the first ";" is sent back, as a browser would; the cookie's
    // attributes are not part of a request.
    return get("/api/v1/auth/oidc/callback?code=c&state=" + state,
               {"Cookie: " + cookie.substr(0, cookie.find(';'))})
        .header("location");
  }

  td::testing::FakeOidcProvider provider;
};

// The pending row stands for a team membership known before its user was. Making the link should
// turn it into a real one.
TEST_F(OidcDirectoryLinks, TheOneEntryWithTheClaimIsLinkedAndItsPendingTeamsJoined) {
  auto config = settings(slapd->ldaps_url());
  config["sign_in"] = false;  // linking does not need sign-in
  config["link"] = boost::json::object{{"claim", "email"}, {"attribute", "mail"}};
  const Uuid corp = connection("corp", config);
  const Uuid admins = ldap_team(corp, "admins");
  sql("INSERT INTO directory_pending_member (tenant_id, connection_id, entry_id, team_id, dn) "
      "VALUES ($1, $2, $3, $4, $5)",
      tenant, corp, ALICE_GUID, admins, "uid=alice," + std::string(SlapdServer::PEOPLE));

  // A redirect to "/" is how a completed login shows itself here.
  EXPECT_EQ(oidc_login("alice@example.test"), "/");
  EXPECT_EQ(text("SELECT entry_id FROM directory_link"), ALICE_GUID);
  EXPECT_EQ(text("SELECT t.slug FROM team_member m JOIN team t ON t.id = m.team_id"), "admins");
  // The pending row is used up by the link, so the membership exists in one place only.
  EXPECT_EQ(text("SELECT count(*)::text FROM directory_pending_member"), "0");
  EXPECT_EQ(text("SELECT details->>'claim' || ' ' || (details->>'dn') FROM audit_event "
                 "WHERE action = 'connection.link'"),
            "email uid=alice," + std::string(SlapdServer::PEOPLE));
  // Linked once: the next login leaves it, and writes no second event.
  EXPECT_EQ(oidc_login("alice@example.test"), "/");
  EXPECT_EQ(text("SELECT count(*)::text FROM audit_event WHERE action = 'connection.link'"), "1");
}

// Settings, pending row and address are the same as in the test before, so the unverified flag is
// the only difference.
TEST_F(OidcDirectoryLinks, AnAddressTheProviderDidNotVerifyLinksNothing) {
  auto config = settings(slapd->ldaps_url());
  config["link"] = boost::json::object{{"claim", "email"}, {"attribute", "mail"}};
  const Uuid corp = connection("corp", config);
  const Uuid admins = ldap_team(corp, "admins");
  sql("INSERT INTO directory_pending_member (tenant_id, connection_id, entry_id, team_id, dn) "
      "VALUES ($1, $2, $3, $4, $5)",
      tenant, corp, ALICE_GUID, admins, "uid=alice," + std::string(SlapdServer::PEOPLE));
  // Anyone may claim alice's address at a provider that does not check it.
  EXPECT_EQ(oidc_login("alice@example.test", false), "/");
  EXPECT_EQ(text("SELECT count(*)::text FROM directory_link"), "0");
  EXPECT_EQ(text("SELECT count(*)::text FROM team_member"), "0");
  // The pending membership is still there for a later login with a verified address.
  EXPECT_EQ(text("SELECT count(*)::text FROM directory_pending_member"), "1");
}

// Each login here should end at "/" as usual, whatever happens while linking.
TEST_F(OidcDirectoryLinks, AmbiguousOrUnreachableDirectoriesNeverFailTheLogin) {
  auto shared = settings(slapd->ldaps_url());
  shared["link"] = boost::json::object{{"claim", "email"}, {"attribute", "mail"}};
  connection("b-corp", shared);
  auto gone = shared;
  gone["url"] = "ldaps://127.0.0.1:1";
  // dave and erin share one address: no link; the wildcard stays literal.
  EXPECT_EQ(oidc_login("shared@example.test"), "/");
  EXPECT_EQ(oidc_login("*"), "/");
  EXPECT_EQ(text("SELECT count(*)::text FROM directory_link"), "0");
  // Added only now, so that the two logins above really reached b-corp and were turned down by its
  // search result.
  connection("a-gone", gone);
  // alice would have been linked by b-corp, so the empty table shows that the failure of a-gone
  // stopped the loop before it.
  EXPECT_EQ(oidc_login("alice@example.test"), "/");
  // The unreachable directory comes first by name and ends the step.
  EXPECT_EQ(text("SELECT count(*)::text FROM directory_link"), "0");
}

}  // namespace
}  // namespace td::api::auth::login
