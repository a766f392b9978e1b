// Directory connections on the real `taldrin serve` against a real
// OpenLDAP server: the settings it refuses, runs that sync a team and its
// pending members, a held run and its apply, sign-in through the same
// settings, and a directory that cannot be reached.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "testing/served_connection_runs.hpp"
#include "testing/served_program.hpp"
#include "testing/sign_in.hpp"
#include "testing/slapd.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
namespace json = boost::json;

class DirectoryServed : public ServedProgramTest {
 protected:
  // The directory lives on the loopback.
  std::string extra_config() const override {
    return "[egress]\ndeny = []\nown_networks = false\n";
  }

  void SetUp() override {
    SLAPD_OR_FAIL(slapd_);
    await_first_pass_ = true;
    ServedProgramTest::SetUp();
    if (HasFatalFailure()) return;
    admin_.emplace(management_);
    ASSERT_TRUE(admin_->ok());
  }

  HttpReply ask(std::string method, std::string_view path, std::string body = {}) const {
    return admin_->ask(std::move(method), path, std::move(body));
  }

  json::object settings() const {
    json::object config;
    config["url"] = slapd_->ldap_url();
    config["start_tls"] = true;
    config["ca_pem"] = slapd_->ca_pem();
    config["bind_dn"] = SlapdServer::SERVICE_DN;
    config["user_base"] = SlapdServer::PEOPLE;
    config["id_attribute"] = "uid";
    config["sign_in"] = true;
    config["teams"] = json::array{
        json::object{{"team", "devs"}, {"group", "cn=devs," + std::string(SlapdServer::GROUPS)}}};
    return config;
  }

  std::string create_body(std::string_view name, const json::value& config,
                          bool credential = true) const {
    json::object body;
    body["name"] = name;
    body["kind"] = "directory";
    body["config"] = config;
    if (credential) body["credential"] = SlapdServer::SERVICE_PASSWORD;
    return json::serialize(body);
  }

  // Runs the connection now and waits for the run it stores.
  json::value run(const std::string& id) {
    auto got = testing::run_connection_now(*admin_, id);
    return got.empty() ? json::value() : got.front();
  }

  json::array runs(const std::string& id) const { return testing::connection_runs(*admin_, id); }

  std::vector<std::string> member_subjects(const std::string& team_id) const {
    auto team = ask("GET", "/api/v1/teams/" + team_id);
    EXPECT_EQ(team.status, 200) << team.body;
    std::vector<std::string> out;
    const auto read = json::parse(team.body);
    for (const auto& m : read.at("members").as_array())
      out.emplace_back(m.at("subject").as_string());
    return out;
  }

  HttpReply sign_in(std::string_view user, std::string_view password) const {
    json::object body{{"username", user}, {"password", password}};
    return http_fetch(admin_->url("/api/v1/auth/directory/login"),
                      {.method = "POST",
                       .headers = {"Content-Type: application/json"},
                       .body = json::serialize(body)});
  }

  SlapdServer* slapd_ = nullptr;
  std::optional<AdminSession> admin_;
};

std::uint64_t count(const json::value& run, std::string_view name) {
  return run.at("effect").at(name).to_number<std::uint64_t>();
}

TEST_F(DirectoryServed, SettingsThatCannotBeUsedSafelyAreRefused) {
  ASSERT_EQ(ask("POST", "/api/v1/teams", R"({"slug":"devs","display_name":"Devs"})").status, 201);
  ASSERT_EQ(ask("POST", "/api/v1/teams", R"({"slug":"sso","display_name":"SSO","source":"oidc",)"
                                         R"("external_id":"g"})")
                .status,
            201);
  struct Case {
    const char* what;
    std::function<void(json::object&)> change;
    bool credential;
    std::string code;
    std::string detail;
  };
  const Case cases[] = {
      {"clear text", [](auto& c) { c["start_tls"] = false; }, true, "connection.config",
       "ldap:// needs start_tls: credentials never travel in clear text"},
      {"unknown team", [](auto& c) { c["teams"].as_array()[0].as_object()["team"] = "ghost"; },
       true, "connection.team", "no team \"ghost\""},
      {"team of the groups claim",
       [](auto& c) { c["teams"].as_array()[0].as_object()["team"] = "sso"; }, true,
       "connection.team", "team sso is synced from the groups claim already"},
      {"team mapped twice",
       [](auto& c) {
         c["teams"].as_array().push_back(json::object{{"team", "devs"}, {"group", "cn=x"}});
       },
       true, "connection.team", "team devs is mapped twice"},
      {"no password", [](auto&) {}, false, "connection.credential",
       "a directory connection needs the service account's password"},
      {"a password in the settings", [](auto& c) { c["password"] = "x"; }, true,
       "connection.config", ""},
      {"interval under a minute", [](auto& c) { c["interval"] = "30s"; }, true,
       "connection.config", "interval is at least 1m"},
      {"filter without the user name", [](auto& c) { c["user_filter"] = "(uid=x)"; }, true,
       "connection.config", "user_filter must contain {username}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json::object config = settings();
    c.change(config);
    auto refused = ask("POST", "/api/v1/connections", create_body("corp", config, c.credential));
    ASSERT_EQ(refused.status, 422) << refused.body;
    const auto problem = json::parse(refused.body);
    EXPECT_EQ(json::value_to<std::string>(problem.at("code")), c.code) << refused.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(json::value_to<std::string>(problem.at("detail")), c.detail) << refused.body;
    }
    // The password never comes back.
    EXPECT_EQ(refused.body.find(SlapdServer::SERVICE_PASSWORD), std::string::npos);
  }
  EXPECT_TRUE(json::parse(ask("GET", "/api/v1/connections").body).at("items").as_array().empty());
}

TEST_F(DirectoryServed, RunsSyncTheTeamSignInJoinsItAndRemovalsCanBeHeld) {
  const auto make_team = [&](std::string_view slug) {
    auto made = ask("POST", "/api/v1/teams",
                    fmt::format(R"({{"slug":"{}","display_name":"{}"}})", slug, slug));
    EXPECT_EQ(made.status, 201) << made.body;
    return std::string(json::parse(made.body).at("id").as_string());
  };
  const std::string team = make_team("devs");
  const std::string qa = make_team("qa");
  // The administrator, added by hand while the teams were local, is in no
  // directory group.
  const std::string admin = in_tenant([](store::Tx& tx) {
    return tx.query_value<std::string>("SELECT user_id::text FROM tenant_member LIMIT 1");
  });
  ASSERT_LT(ask("PUT", "/api/v1/teams/" + team + "/members/" + admin).status, 300);
  ASSERT_LT(ask("PUT", "/api/v1/teams/" + qa + "/members/" + admin).status, 300);

  json::object body = json::parse(create_body("corp", settings())).as_object();
  body["limits"] = json::object{{"members_removed", 0}};
  auto created = ask("POST", "/api/v1/connections", json::serialize(body));
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.body.find(SlapdServer::SERVICE_PASSWORD), std::string::npos);
  const auto connection = json::parse(created.body);
  const std::string id(connection.at("id").as_string());
  // Stored in canonical form, defaults written out.
  EXPECT_EQ(connection.at("config").at("interval"), "15m");
  EXPECT_EQ(connection.at("config").at("email_attribute"), "mail");
  EXPECT_EQ(json::parse(ask("GET", "/api/v1/teams/" + team).body).at("source"), "ldap");
  // A synced team's members come from its group only.
  EXPECT_EQ(ask("PUT", "/api/v1/teams/" + team + "/members/" + admin).status, 409);

  // dave and erin never signed in: both wait as pending members; the
  // administrator would be removed, which no removal allowed holds.
  auto held = run(id);
  ASSERT_TRUE(held.is_object());
  EXPECT_EQ(held.at("state"), "held") << held;
  EXPECT_EQ(count(held, "members_pending"), 2u) << held;
  EXPECT_EQ(count(held, "members_removed"), 1u) << held;
  EXPECT_EQ(member_subjects(team).size(), 1u);
  auto applied = ask("POST", "/api/v1/connections/" + id + "/runs/" +
                                 std::string(held.at("id").as_string()) + "/apply");
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_TRUE(member_subjects(team).empty());
  EXPECT_EQ(in_tenant([](store::Tx& tx) {
              return tx.query_value<std::int64_t>("SELECT count(*) FROM directory_pending_member");
            }),
            2);

  // Nothing changed in the directory: the next run changes nothing.
  auto again = run(id);
  EXPECT_EQ(again.at("state"), "applied") << again;
  EXPECT_EQ(count(again, "members_pending"), 2u);
  EXPECT_EQ(count(again, "members_added") + count(again, "members_removed"), 0u);

  // Sign-in with the same settings: dave becomes the team's member at once.
  EXPECT_EQ(sign_in("dave", "wrong").status, 401);
  EXPECT_EQ(sign_in("dave", "dave-pw").status, 204);
  EXPECT_EQ(member_subjects(team), std::vector<std::string>{"dave"});
  // frank lives below the people's unit, not directly under it: sign-in
  // does not find him, though the team runs look through the subtree.
  EXPECT_EQ(sign_in("frank", "frank-pw").status, 401);
  EXPECT_EQ(member_subjects(team), std::vector<std::string>{"dave"});
  // Names made of filter characters match no one but themselves.
  for (const char* hostile : {"*", "dave)(uid=*", "*)(|(uid=*", "dav*"})
    EXPECT_EQ(sign_in(hostile, "dave-pw").status, 401) << hostile;
  auto after_sign_in = run(id);
  EXPECT_EQ(count(after_sign_in, "members_pending"), 1u);  // erin
  EXPECT_EQ(count(after_sign_in, "members_added") + count(after_sign_in, "members_removed"), 0u);

  // Under the default limit a removal is applied by the run itself: qa,
  // mapped to a group of no people, loses the administrator.
  json::object more = settings();
  more["teams"].as_array().push_back(
      json::object{{"team", "qa"}, {"group", "cn=empty," + std::string(SlapdServer::GROUPS)}});
  ASSERT_EQ(ask("PATCH", "/api/v1/connections/" + id,
                json::serialize(json::object{{"config", more}, {"limits", json::object()}}))
                .status,
            200);
  auto removed = run(id);
  EXPECT_EQ(removed.at("state"), "applied") << removed;
  EXPECT_EQ(count(removed, "members_removed"), 1u) << removed;
  EXPECT_TRUE(member_subjects(qa).empty());
  EXPECT_EQ(member_subjects(team), std::vector<std::string>{"dave"});

  // The groups no longer mapped: the teams are local again, their pending
  // members gone.
  json::object unmapped = settings();
  unmapped["teams"] = json::array();
  auto updated = ask("PATCH", "/api/v1/connections/" + id,
                     json::serialize(json::object{{"config", unmapped}}));
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(json::parse(ask("GET", "/api/v1/teams/" + team).body).at("source"), "local");
  EXPECT_EQ(in_tenant([](store::Tx& tx) {
              return tx.query_value<std::int64_t>("SELECT count(*) FROM directory_pending_member");
            }),
            0);
}

// The inventory phase: a host for every computer that names one, its site
// as a label. A host name or a site holding U+0000 (which stored text
// cannot hold) is no value: that computer is left out, or keeps no site,
// each a problem of its record in the run's report, and the run is stored
// all the same, held as applied.
TEST_F(DirectoryServed, InventoryHostsAndTheirLabelsComeFromTheComputers) {
  auto made = ask("POST", "/api/v1/teams", R"({"slug":"devs","display_name":"Devs"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string team(json::parse(made.body).at("id").as_string());
  const std::string admin = in_tenant([](store::Tx& tx) {
    return tx.query_value<std::string>("SELECT user_id::text FROM tenant_member LIMIT 1");
  });
  ASSERT_LT(ask("PUT", "/api/v1/teams/" + team + "/members/" + admin).status, 300);

  json::object config = settings();
  config["inventory"] = json::object{{"base", SlapdServer::COMPUTERS},
                                     {"filter", "(objectClass=testComputer)"},
                                     {"attributes", json::object{{"site", "testSite"}}}};
  json::object body = json::parse(create_body("corp", config)).as_object();
  body["label_keys"] = json::array{"site"};
  // The administrator's removal from devs holds the first run.
  body["limits"] = json::object{{"members_removed", 0}};
  auto created = ask("POST", "/api/v1/connections", json::serialize(body));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id(json::parse(created.body).at("id").as_string());

  auto held = run(id);
  ASSERT_TRUE(held.is_object());
  ASSERT_EQ(held.at("state"), "held") << held;
  auto problems_of = [](const json::value& run) {
    std::set<std::string> out;
    for (const auto& p : run.at("effect").at("problems").as_array())
      out.insert(std::string(p.at("key").as_string()) + " " + std::string(p.at("code").as_string()) +
                 " " + std::string(p.at("detail").as_string()));
    return out;
  };
  const std::set<std::string> dropped{
      "web2\uFFFD.example invalid the host name holds U+0000; the record is left out",
      "web3.example invalid_label label \"site\": the value holds U+0000; ignored"};
  EXPECT_EQ(problems_of(held), dropped) << held;
  auto applied = ask("POST", "/api/v1/connections/" + id + "/runs/" +
                                 std::string(held.at("id").as_string()) + "/apply");
  ASSERT_EQ(applied.status, 200) << applied.body;

  auto listed = ask("GET", "/api/v1/hosts");
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::map<std::string, std::string> sites;  // host -> its site, "" without one
  const auto hosts = json::parse(listed.body);
  for (const auto& host : hosts.at("items").as_array()) {
    const auto& labels = host.at("labels").as_object();
    const auto* site = labels.if_contains("site");
    sites[std::string(host.at("name").as_string())] =
        site != nullptr ? std::string(site->as_string()) : "";
  }
  EXPECT_EQ(sites, (std::map<std::string, std::string>{{"Web1.Example", "lab"},
                                                        {"web3.example", ""}}))
      << listed.body;

  // Unchanged, the next run is applied and changes nothing.
  auto again = run(id);
  EXPECT_EQ(again.at("state"), "applied") << again;
  EXPECT_EQ(problems_of(again), dropped) << again;
  EXPECT_EQ(runs(id).size(), 2u);
}

TEST_F(DirectoryServed, ADirectoryThatCannotBeReachedGivesAFailedRun) {
  ASSERT_EQ(ask("POST", "/api/v1/teams", R"({"slug":"devs","display_name":"Devs"})").status, 201);
  json::object config = settings();
  config["url"] = "ldaps://127.0.0.1:1";
  config.erase("start_tls");
  auto created = ask("POST", "/api/v1/connections", create_body("gone", config));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id(json::parse(created.body).at("id").as_string());
  auto failed = run(id);
  ASSERT_TRUE(failed.is_object());
  EXPECT_EQ(failed.at("state"), "failed") << failed;
  EXPECT_TRUE(std::string(failed.at("error").as_string()).starts_with(
      "directory unreachable or refused: "))
      << failed;
  EXPECT_EQ(count(failed, "members_pending"), 0u);
}

}  // namespace
}  // namespace td::taldrin
