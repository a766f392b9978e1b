// An administrator's road with taldctl alone, against the real `taldrin
// serve`: a team with a member, a role binding reviewed and removed, a
// service account with a token that works and is revoked, a Secret merged
// through a change set and given values, the previews of a working copy,
// and the audit log that recorded it all.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-store/pg/db.hpp"
#include "testing/spec_revision.hpp"
#include "testing/taldctl_program.hpp"

namespace td::taldctl {
namespace {

using namespace td::testing;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr std::string_view kLoginTest =
    "apiVersion = \"v1\"\nkind = \"Test\"\nmetadata = { name = \"login\", owner = \"admins\" }\n"
    "\n[spec]\ntimeout = \"30s\"\nscript = \"\"\n\n[spec.browser]\n"
    "startUrl = \"https://shop.example\"\n";
constexpr std::string_view kSmokeSuite =
    "apiVersion = \"v1\"\nkind = \"Suite\"\nmetadata = { name = \"smoke\", owner = \"admins\" }\n"
    "\n[spec]\ntests = [\"log*\", \"gone*\"]\n";

class AdminRoad : public ClientProgramTest {
 protected:
  boost::json::value json_of(std::vector<std::string> args) {
    args.insert(args.begin(), {"-o", "json"});
    auto run = taldctl(std::move(args));
    EXPECT_EQ(run.status, 0) << run.err;
    return run.status == 0 ? boost::json::parse(run.out) : boost::json::value();
  }

  // The item of a list answer whose `key` is `value`; null when none is.
  static boost::json::value find_by(const boost::json::value& list, std::string_view key,
                                    std::string_view value) {
    if (list.is_object())
      for (const auto& item : list.at("items").as_array())
        if (item.at(key).is_string() && item.at(key).get_string() == value) return item;
    return nullptr;
  }
};

TEST_F(AdminRoad, TeamsBindingsTokensSecretsPreviewsAndAudit) {
  ASSERT_NO_FATAL_FAILURE(serve_with_admin_token());
  ASSERT_EQ(taldctl({"login", "--server", server_url_}, token_ + "\n").status, 0);

  // Platform work with the tenant's token, by a platform administrator:
  // which token it takes, and how to use one.
  auto platform = taldctl({"platform", "tenant", "list"});
  EXPECT_EQ(platform.status, 1);
  EXPECT_EQ(platform.out, "");
  EXPECT_EQ(platform.err,
            fmt::format("error: 403 platform admins only, with a platform token: a tenant's "
                        "token, or one limited to roles, never does platform work; make a "
                        "platform token on the start page (Platform tokens) (authz.denied)\n"
                        "platform work takes a platform token: a platform administrator makes one "
                        "on {0}/ (Platform tokens), then taldctl login --server {0} --name "
                        "platform, and runs the command with taldctl --context platform\n",
                        server_url_));

  // A team, and the administrator in it.
  auto created = taldctl({"team", "create", "ops", "--display-name", "Ops"});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out, "created team ops\n");
  const auto users = json_of({"user", "list"});
  ASSERT_EQ(users.at("items").as_array().size(), 1u) << users;
  const std::string admin = std::string(users.at("items").at(0).at("subject").as_string());
  auto added = taldctl({"team", "member", "add", "ops", admin});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, fmt::format("added {} to ops\n", admin));
  auto shown = taldctl({"team", "show", "ops"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_THAT(shown.out, MatchesRegex("team: +ops\nname: +Ops\nsource: +local\n(.|\n)*"
                                      "MEMBER +SUBJECT +EMAIL +ID\n.* " +
                                      admin + " .*\n"));
  auto renamed = taldctl({"team", "update", "ops", "--display-name", "Operations"});
  ASSERT_EQ(renamed.status, 0) << renamed.err;
  EXPECT_EQ(find_by(json_of({"team", "list"}), "slug", "ops").at("display_name"), "Operations");
  EXPECT_THAT(json_of({"user", "list"}).at("items").at(0).at("teams").as_array(),
              ::testing::Contains("ops"));
  auto missing = taldctl({"user", "add", "nobody"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, MatchesRegex("error: 404 .*\n"));

  // A role binding for the team, reviewed and deleted.
  auto bound = taldctl({"role-binding", "create", "--team", "ops", "--role", "viewer", "--owner",
                        "ops", "--review-due", "2099-01-01T00:00:00Z"});
  ASSERT_EQ(bound.status, 0) << bound.err;
  EXPECT_THAT(bound.out, MatchesRegex("created role binding [0-9a-f-]{36}\n"));
  const std::string binding = bound.out.substr(21, 36);
  const auto ours = find_by(json_of({"role-binding", "list"}), "id", binding);
  EXPECT_EQ(ours.at("scope"), boost::json::parse(R"({"owner":"ops"})"));
  EXPECT_EQ(ours.at("subject_kind"), "team");
  auto reviewed = taldctl({"role-binding", "review", binding, "--no-expiry"});
  ASSERT_EQ(reviewed.status, 0) << reviewed.err;
  EXPECT_EQ(reviewed.out, "reviewed role binding " + binding + "\n");
  EXPECT_EQ(find_by(json_of({"role-binding", "list"}), "id", binding).at("review_due"), nullptr);
  auto scopeless = taldctl({"role-binding", "create", "--team", "ops", "--role", "viewer"});
  EXPECT_EQ(scopeless.status, 2);
  EXPECT_EQ(scopeless.err, "error: give one of --tenant, --owner TEAM or --selector S\n");
  auto unbound = taldctl({"role-binding", "delete", binding});
  ASSERT_EQ(unbound.status, 0) << unbound.err;
  EXPECT_EQ(find_by(json_of({"role-binding", "list"}), "id", binding), nullptr);

  // A service account's token: shown once, accepted, then revoked.
  auto account = taldctl({"service-account", "create", "ci-bot", "--owner", "ops"});
  ASSERT_EQ(account.status, 0) << account.err;
  // A role the account does not hold is the server's to refuse.
  auto beyond =
      taldctl({"token", "create", "deploy", "--service-account", "ci-bot", "--role", "viewer"});
  EXPECT_EQ(beyond.status, 3);
  EXPECT_THAT(beyond.err, HasSubstr("(token.roles_not_held)"));
  auto token = taldctl({"token", "create", "deploy", "--service-account", "ci-bot"});
  ASSERT_EQ(token.status, 0) << token.err;
  EXPECT_THAT(token.out, MatchesRegex("tdk_[^\n]+\n"));
  EXPECT_THAT(token.err, MatchesRegex("token deploy \\([0-9a-f-]{36}\\): shown once, store it "
                                      "now\n"));
  const std::string secret_token = token.out.substr(0, token.out.size() - 1);
  const std::string token_id = token.err.substr(14, 36);
  // The token names its account, which holds no role: known, not allowed.
  auto as_bot = taldctl({"tenant", "show"}, "",
                        {"TALDCTL_SERVER=" + server_url_, "TALDCTL_TOKEN=" + secret_token});
  EXPECT_EQ(as_bot.status, 1);
  EXPECT_THAT(as_bot.err, MatchesRegex("error: 403 .*\n"));
  auto tokens = taldctl({"token", "list"});
  EXPECT_THAT(tokens.out, HasSubstr(token_id + "  deploy"));
  ASSERT_EQ(taldctl({"token", "revoke", token_id}).status, 0);
  auto revoked = taldctl({"tenant", "show"}, "",
                         {"TALDCTL_SERVER=" + server_url_, "TALDCTL_TOKEN=" + secret_token});
  EXPECT_EQ(revoked.status, 1);
  EXPECT_THAT(revoked.err, MatchesRegex("error: 401 .*\n"));
  // Revoked by its name, as listed; a name no token holds (any more) says
  // where the id is, never the server's reading of a path.
  auto nightly = taldctl({"token", "create", "nightly", "--service-account", "ci-bot"});
  ASSERT_EQ(nightly.status, 0) << nightly.err;
  const std::string nightly_token = nightly.out.substr(0, nightly.out.size() - 1);
  auto by_name = taldctl({"token", "revoke", "nightly"});
  ASSERT_EQ(by_name.status, 0) << by_name.err;
  EXPECT_EQ(by_name.out, "revoked token nightly\n");
  auto after = taldctl({"tenant", "show"}, "",
                       {"TALDCTL_SERVER=" + server_url_, "TALDCTL_TOKEN=" + nightly_token});
  EXPECT_EQ(after.status, 1);
  EXPECT_THAT(after.err, MatchesRegex("error: 401 .*\n"));
  for (const std::string gone : {"nightly", "deploy", "no-such-token"}) {
    auto again = taldctl({"token", "revoke", gone});
    EXPECT_EQ(again.status, 1) << gone;
    EXPECT_EQ(again.err, "error: no token named " + gone +
                             " that is not revoked; give the id from `taldctl token list`\n");
  }
  auto removed = taldctl({"service-account", "delete", "ci-bot"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "deleted service account ci-bot\n");

  // Secrets take their own role, bound to the administrator for a while.
  auto secret_admin = taldctl({"role-binding", "create", "--team", "ops", "--role", "secret-admin",
                               "--tenant", "--expires", "2099-01-01T00:00:00Z"});
  ASSERT_EQ(secret_admin.status, 0) << secret_admin.err;

  // A Secret comes with the spec: validated in a working copy, merged.
  const fs::path work = dir_ / "work";
  ASSERT_EQ(taldctl({"spec", "pull", "work"}).status, 0);
  spit(work / "secrets" / "alert_hook.toml", secret_toml("alert_hook"));
  spit(work / "tests" / "login.toml", kLoginTest);
  spit(work / "suites" / "smoke.toml", kSmokeSuite);
  // A pattern no test matches is the server's finding, shown as a line.
  auto invalid = taldctl_in(work, {"validate", "suites"});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_THAT(invalid.out, MatchesRegex("error \\[spec\\] suites/smoke.toml spec.tests: "
                                        "\"gone\\*\" matches no test \\(suite.unknown_test\\)\n"
                                        "failed: 3 file\\(s\\) changed, .*\n"));
  spit(work / "suites" / "smoke.toml",
       std::string(kSmokeSuite.substr(0, kSmokeSuite.find(", \"gone"))) + "]\n");
  auto valid = taldctl_in(work, {"validate"});
  EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
  EXPECT_THAT(valid.out, MatchesRegex("ok: [0-9]+ file\\(s\\) changed, [0-9]+ artifact\\(s\\) "
                                      "rendered.*\n"));
  auto impact = taldctl_in(work, {"impact", "-o", "json"});
  ASSERT_EQ(impact.status, 0) << impact.err;
  EXPECT_EQ(boost::json::parse(impact.out).at("agents_changed"), 0);
  // Rendering for a host no agent has enrolled from names the missing host.
  auto render = taldctl_in(work, {"render", "web-1"});
  EXPECT_EQ(render.status, 1);
  EXPECT_EQ(render.err, "error: 404 host not found (not_found)\n");
  auto merged = taldctl_in(work, {"changeset", "submit", "-m", "Alert hook"});
  ASSERT_EQ(merged.status, 0) << merged.out << merged.err;
  ASSERT_EQ(taldctl_in(work, {"changeset", "merge"}).status, 0);

  // The Suite resolves its tests from the merged revision.
  auto suites = taldctl({"suite", "list"});
  ASSERT_EQ(suites.status, 0) << suites.err;
  EXPECT_THAT(suites.out, MatchesRegex("NAME +OWNER +TESTS +MATCHED +SELECTOR\n"
                                       "smoke +admins +log\\* +1 +each test's own\n"));
  // It shows with its runs (none yet).
  auto suite = taldctl({"suite", "show", "smoke"});
  EXPECT_EQ(suite.status, 0) << suite.err;
  EXPECT_NE(suite.out.find("smoke"), std::string::npos) << suite.out;

  // Its values: piped in, written, listed and disabled; never printed.
  auto set = taldctl({"secret", "set", "alert_hook", "-m", "first"}, "https://hooks/one\n");
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "alert_hook: version 1 written\n");
  EXPECT_EQ(set.err, "");
  spit(dir_ / "v2.txt", "https://hooks/two");
  auto again = taldctl({"secret", "set", "alert_hook", "--from-file", "v2.txt"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "alert_hook: version 2 written\n");
  auto empty = taldctl({"secret", "set", "alert_hook"}, "\n");
  EXPECT_EQ(empty.status, 2);
  EXPECT_EQ(empty.err, "error: empty secret value\n");
  auto listed = taldctl({"secret", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, MatchesRegex("NAME +OWNER +CURRENT +MIN ASSURANCE +SPEC REFS +AGENTS\n"
                                       "alert_hook +admins +2 .*\n"));
  auto detail = taldctl({"secret", "show", "alert_hook"});
  ASSERT_EQ(detail.status, 0) << detail.err;
  EXPECT_THAT(detail.out, HasSubstr("current version: 2\n"));
  EXPECT_THAT(detail.out, HasSubstr("\nVERSION  STATE"));
  EXPECT_THAT(detail.out, ::testing::Not(HasSubstr("hooks/")));
  auto disabled = taldctl({"secret", "disable", "alert_hook", "2"});
  ASSERT_EQ(disabled.status, 0) << disabled.err;
  EXPECT_EQ(disabled.out, "alert_hook: version 2 disabled\n");
  auto deliveries = taldctl({"secret", "deliveries", "alert_hook"});
  ASSERT_EQ(deliveries.status, 0) << deliveries.err;
  EXPECT_EQ(deliveries.out, "TIME  VERSION  HOST  AGENT  CHANNEL  ASSURANCE\n");

  // The audit log recorded the team's changes and the secret's versions.
  const auto team_events = json_of({"audit", "events", "--action", "team.member_add"});
  EXPECT_FALSE(team_events.at("items").as_array().empty()) << team_events;
  auto events = taldctl({"audit", "events"});
  ASSERT_EQ(events.status, 0) << events.err;
  EXPECT_THAT(events.out, ::testing::StartsWith("SEQ  TIME"));
  EXPECT_THAT(events.out, HasSubstr(" secret.write "));
  auto wrong_object = taldctl({"audit", "events", "--object", "secret"});
  EXPECT_EQ(wrong_object.status, 2);
  auto sinks = taldctl({"audit", "sink", "list"});
  ASSERT_EQ(sinks.status, 0) << sinks.err;
  EXPECT_EQ(sinks.out, "ID  KIND  CONFIG  CURSOR  LAG  LAST ERROR\n");

  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(), 0) << server_->output();
}


TEST_F(AdminRoad, McpGrantsAreListedAndRevoked) {
  ASSERT_NO_FATAL_FAILURE(serve_with_admin_token());
  ASSERT_EQ(taldctl({"login", "--server", server_url_}, token_ + "\n").status, 0);
  auto none = taldctl({"mcp-grant", "list"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_THAT(none.out, HasSubstr("ID"));
  EXPECT_THAT(none.out, HasSubstr("CLIENT"));

  // A client that connected as the administrator, with viewer only.
  auto pool = pool_on(*db_);
  const std::string grant = core::Uuid::v7().to_string();
  auto made = store::transact(pool, store::TxScope::platform(), [&](store::Tx& tx) {
    const auto client = core::Uuid::v7();
    auto done = tx.execute(
        "INSERT INTO oauth_client (id, name, redirect_uris) VALUES ($1, 'Desk', "
        "ARRAY['https://a.example/cb'])",
        client);
    if (!done) return store::StoreResult<void>(std::unexpected(done.error()));
    done = tx.execute(
        "INSERT INTO oauth_grant (id, tenant_id, client_id, user_id, roles, access_hash, "
        "access_expires_at, refresh_hash, refresh_expires_at) SELECT $1::text::uuid, t.id, $2, "
        "u.id, ARRAY['viewer']::role_name[], '\\x01', now() + interval '1 hour', '\\x02', "
        "now() + interval '30 days' FROM tenant t, app_user u WHERE t.slug = 'acme' AND "
        "u.subject = 'root'",
        grant, client);
    if (!done) return store::StoreResult<void>(std::unexpected(done.error()));
    return store::StoreResult<void>{};
  });
  ASSERT_TRUE(made.has_value()) << made.error().message;

  auto listed = taldctl({"mcp-grant", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr(grant + "  Desk"));
  EXPECT_THAT(listed.out, HasSubstr("viewer"));
  auto revoked = taldctl({"mcp-grant", "revoke", grant});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "revoked MCP grant " + grant + "\n");
  auto again = taldctl({"mcp-grant", "revoke", grant});
  EXPECT_NE(again.status, 0);
  EXPECT_THAT(again.err, HasSubstr("grant not found"));
}

// Refusals that say what to do next, by the real server and client.
TEST_F(AdminRoad, RefusalsSayWhatToDo) {
  ASSERT_NO_FATAL_FAILURE(serve_with_admin_token());
  ASSERT_EQ(taldctl({"login", "--server", server_url_}, token_ + "\n").status, 0);
  const auto made = [&](std::vector<std::string> args) {
    auto run = taldctl(std::move(args));
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out.substr(0, run.out.find('\n'));
  };
  const auto as = [&](const std::string& token, std::vector<std::string> args) {
    return taldctl(std::move(args), "", {"TALDCTL_SERVER=" + server_url_, "TALDCTL_TOKEN=" + token});
  };

  const auto sql = [&](std::string_view statement) {
    auto pool = pool_on(*db_);
    auto tx = td::store::begin_platform_tx(pool);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->execute(statement));
    ASSERT_TRUE(tx->commit());
  };

  // A token limited to fewer roles than its owner's (an administrator who
  // is a viewer as well).
  sql("INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind) SELECT "
      "gen_random_uuid(), t.id, u.id, 'viewer', 'tenant' FROM tenant t, app_user u "
      "WHERE t.slug = 'acme' AND u.subject = 'root'");
  const std::string viewer = made({"token", "create", "read-only", "--role", "viewer"});
  auto limited = as(viewer, {"user", "list"});
  EXPECT_EQ(limited.status, 1);
  EXPECT_EQ(limited.err,
            "error: 403 no role grants tenant.admin (authz.denied)\n");

  // A token past its expiry is refused as any other credential, with how
  // to log in again.
  const std::string expiring =
      made({"token", "create", "short", "--expires", "2099-01-01T00:00:00Z"});
  sql("UPDATE api_token SET expires_at = '2020-02-03T04:05:06Z' WHERE name = 'short'");
  auto expired = as(expiring, {"tenant", "show"});
  EXPECT_EQ(expired.status, 1);
  EXPECT_EQ(expired.err, fmt::format("error: 401 missing or invalid credentials "
                                     "(auth.unauthenticated)\n"
                                     "log in again: make an API token on {0}/, then taldctl login "
                                     "--server {0}\n",
                                     server_url_));

  // An agent on a host that does not exist: the server's 404, unchanged.
  auto nowhere = taldctl({"agent", "show", "nowhere-1"});
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_EQ(nowhere.err, "error: 404 host not found (not_found)\n");

  // A member from a local account that was never made.
  auto ghost = taldctl({"user", "add", "ghost"});
  EXPECT_EQ(ghost.status, 1);
  EXPECT_EQ(ghost.err, "error: 404 local user not found (not_found)\n");

  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(), 0) << server_->output();
}

}  // namespace
}  // namespace td::taldctl
