// Git and Grafana connections on the real `taldrin serve`: the settings
// they refuse, a Git export to a real repository served by Git's own
// http-backend, and a branch moved from outside.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include <chrono>
#include <map>
#include <thread>

#include "testing/fake_grafana.hpp"
#include "testing/git_http_backend.hpp"
#include "testing/served_connection_runs.hpp"
#include "testing/served_program.hpp"
#include "testing/sign_in.hpp"
#include "testing/spec_revision.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
namespace json = boost::json;

// The credential of the Git connections and, in the export test, the password the repository
// accepts. Replies and stored runs are searched for it, so it has to be a text that would not turn
// up in them by chance.
constexpr const char* TOKEN = "repo-token-8c1f";

// The two values of tap give two different texts for one path, so writing one after the other
// makes a revision that really changes the file.
std::string vector_settings(bool tap) {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Settings\"\n[metadata]\nname = \"vector\"\n"
      "owner = \"ops\"\n[spec]\n[spec.tap]\nenabled = {}\n",
      tap ? "true" : "false");
}

// A Telegraf template with alerts; `loss_window` changes its version.
std::string ping_template(std::string_view loss_window, bool gone_alert = true) {
  // The text is a format string: doubled braces come out single, and the lone pair in the window
  // line takes loss_window. With "10m" the line reads window = "10m", while $window and
  // $param.maxLoss pass through as they are.
  std::string text = fmt::format(R"(apiVersion = "v1"
kind = "Template"
[metadata]
name = "ping"
owner = "net"
[spec]
agentKind = "telegraf"
useTag = "target"
[spec.params.maxLoss]
type = "number"
alert = true
[spec.params.hosts]
type = "list"
[spec.instances."inputs.ping"]
forEach = {{ param = "hosts", tag = "dest" }}
options = {{ urls = [{{ each = true }}] }}
[spec.alerts.Loss]
expr = "avg_over_time(ping_percent_packet_loss[$window]) > $param.maxLoss"
window = "{}"
for = "5m"
summary = "packet loss"
)",
                                 loss_window);
  // Appended after the formatting, as it has no placeholder. Without it the template keeps the
  // single alert Loss, which is how a test makes an alert disappear.
  if (gone_alert)
    text += R"([spec.alerts.Gone]
absent = "ping_result_code"
window = "30m"
for = "0s"
)";
  return text;
}

// The next revision with `files`, as a merge would lay them down (spec
// objects indexed with their agent kinds, templates included).
std::int64_t write_revision(const store::StorePool& pool, const core::Uuid& tenant,
                            const SpecFileTexts& files, std::string_view message) {
  // Reading the head and writing the revision on top of it share one transaction, so the head
  // passed to the write is the one that was locked here.
  auto written = store::transact(pool, store::TxScope::tenant(tenant), [&](store::Tx& tx) {
    auto head = store::lock_revision_counter(tx, tenant);
    if (!head) return store::StoreResult<std::int64_t>(std::unexpected(head.error()));
    store::SpecRevisionChanges changes;
    for (const auto& [path, text] : files) {
      auto parsed = spec::parse_spec_file(path, *text);
      // A text that does not parse is a mistake in the test, so it leaves as an exception and not
      // as a store error. The text is dereferenced without a check: an entry that stands for a
      // deletion must not be passed here.
      if (!parsed) throw std::runtime_error(path + ": " + parsed.error().front().message);
      store::SpecFileWrite write;
      write.object.kind = parsed->object.kind;
      write.object.name = parsed->object.metadata.name;
      write.object.owner_team = parsed->object.metadata.owner;
      // A template has an agent kind to be indexed by. For another kind of spec, such as the
      // Settings object, the field stays as it was constructed.
      if (const auto* tmpl = std::get_if<spec::TemplateSpec>(&parsed->object.spec))
        write.object.agent_kind = tmpl->agent_kind;
      write.canonical_text = parsed->canonical;
      changes[path] = std::move(write);
    }
    return store::write_spec_revision(tx, tenant, *head, {}, message, std::nullopt, changes);
  });
  // Throws on a store error, so callers may ignore the returned revision and still not go on after
  // a failed write.
  if (!written) throw std::runtime_error(written.error().message);
  return *written;
}

class GitGrafanaServed : public ServedProgramTest {
 protected:
  // The repository and Grafana live on the loopback.
  std::string extra_config() const override {
    return "[egress]\ndeny = []\nown_networks = false\n";
  }

  void SetUp() override {
    // Set before the base SetUp runs, since that is the setup it steers; afterwards it would come
    // too late.
    await_first_pass_ = true;
    ServedProgramTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone. Without this check the
    // sign-in below would go to a server that may not be up.
    if (HasFatalFailure()) return;
    // The session is built here and not with the fixture, because the management port is settled
    // by the base SetUp.
    admin_.emplace(management_);
    ASSERT_TRUE(admin_->ok());
  }

  HttpReply ask(std::string method, std::string_view path, std::string body = {}) const {
    return admin_->ask(std::move(method), path, std::move(body));
  }

  // Serves both outcomes: the new connection's id after a 201, otherwise the reply's body, so a
  // test that expects a refusal can read the problem from it. A status other than want is recorded
  // but does not stop the test.
  std::string create(std::string_view kind, const json::value& config,
                     std::optional<std::string> credential, int want = 201,
                     std::string_view name = "export") {
    json::object body{{"name", name}, {"kind", kind}, {"config", config}};
    if (credential) body["credential"] = *credential;
    auto created = ask("POST", "/api/v1/connections", json::serialize(body));
    EXPECT_EQ(created.status, want) << created.body;
    // Whether the connection was stored or refused, the reply must not repeat the credential that
    // was sent.
    if (credential) {
      EXPECT_EQ(created.body.find(*credential), std::string::npos);
    }
    if (created.status != 201) return created.body;
    return std::string(json::parse(created.body).at("id").as_string());
  }

  // Runs the connection now and waits for the run it stores.
  json::value run(const std::string& id) {
    // The newest run comes first in the list. Without a run the result is a JSON null, on which
    // at() would throw; that is why the tests assert is_object before they read fields.
    auto got = testing::run_connection_now(*admin_, id);
    return got.empty() ? json::value() : got.front();
  }

  json::array runs(const std::string& id) const { return testing::connection_runs(*admin_, id); }

  // A tenant without a head revision counts as 0, so the number can be compared with lags and
  // commit counts.
  std::int64_t head_revision() {
    auto head = in_tenant([&](store::Tx& tx) { return store::select_head_revision_id(tx, tenant_); });
    return head.value_or(0);
  }

  std::optional<AdminSession> admin_;
};

// A refused connection comes back as its problem body, because create returns the body for a
// status other than 201. The rows can share the name "export", as none of them is stored.
TEST_F(GitGrafanaServed, SettingsThatDoNotReadAreRefused) {
  struct Case {
    const char* kind;
    const char* config;
    bool credential;
    std::string code;
    std::string detail;
  };
  // Several rows carry more than one fault and so pin the order of the checks. In the Grafana rows
  // the unknown field is reported before the http URL, that before the datasource "a.b", and the
  // short interval last. In the Git rows the URL is reported before the branch.
  const Case cases[] = {
      {"git", R"({"url":"http://x","branch":"../x"})", true, "connection.config",
       "git config: url must be https://"},
      {"git", R"({"url":"https://x","branch":"../x"})", true, "connection.config",
       "git config: invalid branch \"../x\""},
      {"git", R"({"url":"https://x","path":"a/../../etc"})", true, "connection.config",
       "git config: path must stay inside the repository"},
      {"git", R"({"url":"https://x","token":"t"})", true, "connection.config",
       "git config: unknown field `token`, expected one of `url`, `branch`, `username`, `path`, "
       "`interval`, `ca_pem`"},
      {"git", R"({"url":"https://x"})", false, "connection.credential",
       "a git connection needs a token with write access to the repository"},
      {"grafana", R"({"url":"http://10.0.0.1","datasource":"a.b","interval":"5s","extra":1})",
       true, "connection.config",
       "grafana config: unknown field `extra`, expected one of `url`, `datasource`, `folder`, "
       "`interval`, `ca_pem`"},
      {"grafana", R"({"url":"http://10.0.0.1","datasource":"a.b","interval":"5s"})", true,
       "connection.config",
       "grafana config: url must be https://, without credentials, query or fragment"},
      {"grafana", R"({"url":"https://10.0.0.1","datasource":"a.b"})", true, "connection.config",
       "grafana config: \"a.b\" is not a datasource UID"},
      {"grafana", R"({"url":"https://10.0.0.1","datasource":"p","interval":"5s"})", true,
       "connection.config", "grafana config: interval must be at least 1m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    // A row without a credential leaves the field out of the request altogether; it is not sent as
    // an empty text.
    auto body = create(c.kind, json::parse(c.config),
                       c.credential ? std::optional<std::string>(TOKEN) : std::nullopt, 422);
    const auto problem = json::parse(body);
    EXPECT_EQ(problem.at("code"), c.code.c_str());
    EXPECT_EQ(problem.at("detail"), c.detail.c_str());
  }
  // The refusals must have left nothing behind, not even a connection that is stored but unusable.
  EXPECT_TRUE(json::parse(ask("GET", "/api/v1/connections").body).at("items").as_array().empty());
}

TEST_F(GitGrafanaServed, GitExportsEveryRevisionAsACommitAndStopsWhenTheBranchMoves) {
  TempDir dir("td-git-export-");
  // The repository takes the same token that the connection is created with below, so the login
  // succeeds here.
  GitHttpBackend repo(dir.path(), "git", TOKEN);
  auto& pool = *pool_;
  write_revision(pool, tenant_, {{"settings/vector.toml", vector_settings(true)}}, "add a");
  write_revision(pool, tenant_, {{"templates/ping.toml", ping_template("10m")}}, "add b");
  // The count is read and not assumed to be 2, as setting up the tenant may have written revisions
  // of its own. The export has to carry those as well.
  const std::int64_t revisions = head_revision();
  ASSERT_GE(revisions, 2);

  json::object config{{"url", repo.url()}, {"ca_pem", repo.ca_pem()}, {"path", "specs/"}};
  const std::string id = create("git", config, TOKEN);
  // Before the first run the lag is the whole history and there is no commit yet. The branch was
  // not given in the config, so "main" is the default filled in when the connection was stored.
  auto shown = json::parse(ask("GET", "/api/v1/connections/" + id).body);
  EXPECT_EQ(shown.at("config").at("branch"), "main");
  EXPECT_EQ(shown.at("export").at("lag"), revisions);
  EXPECT_TRUE(shown.at("export").at("commit").is_null());

  auto applied = run(id);
  ASSERT_TRUE(applied.is_object());
  EXPECT_EQ(applied.at("state"), "applied") << json::serialize(applied);
  EXPECT_EQ(applied.at("effect").at("commits_pushed"), revisions);
  EXPECT_EQ(json::serialize(applied).find(TOKEN), std::string::npos);

  // One commit per revision, oldest first, each with its revision trailer.
  auto log = repo.git({"log", "--reverse", "--format=%B%x00", "main"});
  // Asserted, because the split below would make an empty list of a failed command's output.
  ASSERT_EQ(log.status, 0) << log.err;
  std::vector<std::string> messages;
  // Messages contain line breaks, so the format ends each with a NUL. Git adds a line break after
  // it: for A, NUL, break, B, NUL, break the loop takes A, then B with a leading break, and stops
  // since no NUL follows. The leading break is why the messages are searched and not compared
  // whole.
  for (std::size_t at = 0, nul; (nul = log.out.find('\0', at)) != std::string::npos; at = nul + 1)
    messages.push_back(log.out.substr(at, nul - at));
  ASSERT_EQ(static_cast<std::int64_t>(messages.size()), revisions);
  // Revision n is at index n - 1. With three revisions "add a" is r2 at index 1 and "add b" is r3
  // at index 2, so the two revisions written above are the last two messages however many came
  // before.
  EXPECT_NE(messages[revisions - 2].find("add a\n\nTaldrin-Revision: r" +
                                         std::to_string(revisions - 1) + "\n"),
            std::string::npos)
      << messages[revisions - 2];
  EXPECT_NE(messages[revisions - 1].find("add b\n\nTaldrin-Revision: r" +
                                         std::to_string(revisions) + "\n"),
            std::string::npos);
  // ls-tree lists paths in sorted order, so the two files are expected on neighbouring lines. The
  // configured path "specs/" ends in a slash, and the result must not have a doubled one.
  auto tree = repo.git({"ls-tree", "-r", "--name-only", "main"});
  EXPECT_NE(tree.out.find("specs/settings/vector.toml\nspecs/templates/ping.toml\n"), std::string::npos)
      << tree.out;
  EXPECT_NE(repo.git({"show", "main:specs/templates/ping.toml"}).out.find("useTag = \"target\""),
            std::string::npos);
  auto committer = repo.git({"log", "-1", "--format=%cn", "main"});
  EXPECT_EQ(committer.out, "Taldrin\n");
  // Git's own strict check reads the pushed objects, so a badly formed tree or commit fails here
  // even if the log could show it.
  auto fsck = repo.git({"fsck", "--strict"});
  EXPECT_EQ(fsck.status, 0) << fsck.err << fsck.out;

  // rev-parse ends its output with a line break; the first 40 characters are the commit id.
  const std::string head = repo.git({"rev-parse", "main"}).out.substr(0, 40);
  shown = json::parse(ask("GET", "/api/v1/connections/" + id).body);
  EXPECT_EQ(shown.at("export").at("lag"), 0);
  EXPECT_EQ(shown.at("export").at("revision"), revisions);
  EXPECT_EQ(shown.at("export").at("commit"), head.c_str());

  // Run by hand with nothing new: the branch is read and checked, nothing
  // is sent, the run applies with the stored export.
  auto idle = run(id);
  ASSERT_TRUE(idle.is_object());
  EXPECT_EQ(idle.at("state"), "applied") << json::serialize(idle);
  EXPECT_EQ(idle.at("effect").at("commits_pushed"), 0);
  EXPECT_EQ(idle.at("effect").at("head"), head.c_str());
  EXPECT_EQ(repo.git({"rev-parse", "main"}).out.substr(0, 40), head);

  // A further revision adds one commit on top.
  write_revision(pool, tenant_, {{"settings/vector.toml", vector_settings(false)}}, "change a");
  auto next = run(id);
  ASSERT_TRUE(next.is_object());
  EXPECT_EQ(next.at("state"), "applied") << json::serialize(next);
  EXPECT_EQ(next.at("effect").at("commits_pushed"), 1);
  // The parent of the new tip is the old tip, which shows that the export extended the branch and
  // did not write it anew.
  EXPECT_EQ(repo.git({"rev-parse", "main~1"}).out.substr(0, 40), head);

  // A commit pushed from outside: the next run refuses to go on.
  const std::string exported = repo.git({"rev-parse", "main"}).out.substr(0, 40);
  // commit-tree creates a commit and prints its id but moves no branch; update-ref below does
  // that. The commit has the same tree as main, so just its id tells the branch has moved, and
  // that alone has to stop the export.
  auto outside = repo.git({"commit-tree", "main^{tree}", "-p", "main", "-m", "outside"});
  ASSERT_EQ(outside.status, 0) << outside.err;
  const std::string moved = outside.out.substr(0, 40);
  ASSERT_EQ(repo.git({"update-ref", "refs/heads/main", moved}).status, 0);
  // Gives the next run a revision to export, so its refusal is not merely a case of having nothing
  // to send.
  write_revision(pool, tenant_, {{"templates/ping.toml", ping_template("20m")}}, "change b");
  auto failed = run(id);
  ASSERT_TRUE(failed.is_object());
  EXPECT_EQ(failed.at("state"), "failed");
  EXPECT_EQ(failed.at("error"),
            fmt::format("main moved outside Taldrin: it is at {}, the export pushed {}; reset it "
                        "to {}",
                        moved, exported, exported)
                .c_str());
  // The refused run must leave the outside commit in place: neither overwritten nor built upon.
  EXPECT_EQ(repo.git({"rev-parse", "main"}).out.substr(0, 40), moved);

  // The branch deleted from outside: the export says what it pushed last.
  ASSERT_EQ(repo.git({"update-ref", "-d", "refs/heads/main"}).status, 0);
  // The commit named in the error is still the one from before the outside push. The failed run in
  // between has not changed what the export remembers.
  auto gone = run(id);
  ASSERT_TRUE(gone.is_object());
  EXPECT_EQ(gone.at("state"), "failed");
  EXPECT_EQ(gone.at("error"),
            fmt::format("main is gone from the repository; the export pushed {}", exported).c_str());
}

// The connection is created with 201 although its token is wrong, so the credential is not tried
// at creation. The refusal shows up in the first run, whose error names the address and the
// status.
TEST_F(GitGrafanaServed, GitRefusedLoginFailsTheRunWithoutTheToken) {
  TempDir dir("td-git-login-");
  GitHttpBackend repo(dir.path(), "git", "another-token");
  json::object config{{"url", repo.url()}, {"ca_pem", repo.ca_pem()}};
  const std::string id = create("git", config, TOKEN);
  auto failed = run(id);
  ASSERT_TRUE(failed.is_object());
  EXPECT_EQ(failed.at("state"), "failed");
  EXPECT_EQ(failed.at("error"), (repo.url() + "/info/refs: HTTP 401 Unauthorized").c_str());
  EXPECT_EQ(json::serialize(failed).find(TOKEN), std::string::npos);
}

// Names the rule groups that ended in the given state, in the order the run lists them. A run
// without rule group results makes at() throw, so it is meant for runs that got as far as the
// sync.
std::vector<std::string> results(const json::value& run, std::string_view state) {
  std::vector<std::string> out;
  for (const auto& r : run.at("effect").at("rule_group_results").as_array())
    if (r.at("state").as_string() == state) out.emplace_back(r.at("group").as_string());
  return out;
}

// The name goes on after this prefix with a part that depends on the template's content, so the
// tests find the group by prefix and compare names they have read. A map keeps its keys sorted,
// hence the result is too.
std::vector<std::string> ping_groups(const std::map<std::string, json::value>& folder) {
  std::vector<std::string> out;
  for (const auto& [name, group] : folder)
    if (name.starts_with("taldrin:template:ping:")) out.push_back(name);
  return out;
}

TEST_F(GitGrafanaServed, GrafanaKeepsTheTemplatesAlertGroupsInItsFolder) {
  const std::string token = "glsa_service_token_5e0c";
  FakeGrafana grafana(token, "prom");
  // Three groups are there beforehand: one made by hand, one with the managed prefix whose
  // template does not exist, and one with the prefix in capitals. Just the second is the sync's to
  // delete; the third shows that the prefix is matched by case.
  grafana.put_group("Taldrin", json::parse(R"({"name":"manual","rules":[{"alert":"Mine","expr":"up == 0"}]})"));
  grafana.put_group("Taldrin", json::parse(R"({"name":"taldrin:template:old:000000000000","rules":[]})"));
  grafana.put_group("Taldrin", json::parse(R"({"name":"TALDRIN:loud","rules":[]})"));
  write_revision(*pool_, tenant_, {{"templates/ping.toml", ping_template("10m")}}, "add ping");

  json::object config{{"url", grafana.url()}, {"datasource", "prom"}, {"ca_pem", grafana.ca_pem()}};
  // The token and label keys are checked before anything is stored.
  auto refused = json::parse(create("grafana", config, std::nullopt, 422));
  EXPECT_EQ(refused.at("detail"), "a grafana connection needs a service account token with the Editor role");
  {
    // A valid token is sent here, so the label keys are the one thing left to refuse.
    json::object body{{"name", "keys"}, {"kind", "grafana"}, {"config", config},
                      {"credential", token}, {"label_keys", json::array{"team"}}};
    auto with_keys = ask("POST", "/api/v1/connections", json::serialize(body));
    EXPECT_EQ(with_keys.status, 422) << with_keys.body;
    EXPECT_EQ(json::parse(with_keys.body).at("detail"),
              "grafana connections sync alert rules and own no label keys");
  }
  // The name matters further down: the refusal of a second connection on the same folder quotes
  // "alerts".
  const std::string id = create("grafana", config, token, 201, "alerts");
  auto stored = json::parse(ask("GET", "/api/v1/connections/" + id).body);
  // Neither folder nor interval was in the config, so these are the defaults, written into the
  // stored settings.
  EXPECT_EQ(stored.at("config").at("folder"), "Taldrin");
  EXPECT_EQ(stored.at("config").at("interval"), "15m");

  auto first = run(id);
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first.at("state"), "applied") << json::serialize(first);
  EXPECT_EQ(json::serialize(first).find(token), std::string::npos);
  auto folder = grafana.folders().at("Taldrin");
  const auto created = ping_groups(folder);
  // The template's two alerts share a single group, so one name is expected and not two.
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(results(first, "created"), std::vector<std::string>{created[0]}) << json::serialize(first);
  EXPECT_EQ(results(first, "deleted"), std::vector<std::string>{"taldrin:template:old:000000000000"});
  // Groups without the exact prefix are never touched.
  EXPECT_TRUE(folder.contains("manual"));
  EXPECT_TRUE(folder.contains("TALDRIN:loud"));
  // Refers into the local copy of the folder. That copy is overwritten after the next change, so
  // rules must not be used beyond that point.
  const auto& rules = folder.at(created[0]).at("rules").as_array();
  ASSERT_EQ(rules.size(), 2u);
  // Gone comes before Loss although the template defines Loss first, so the group's order is not
  // that of the template.
  EXPECT_EQ(rules[0].at("alert"), "Gone");
  EXPECT_EQ(rules[1].at("alert"), "Loss");
  EXPECT_EQ(rules[1].at("for"), "5m");
  EXPECT_EQ(rules[1].at("annotations").at("summary"), "packet loss");

  // Nothing changed: only the version probe and the listing are sent.
  grafana.clear_requests();
  auto steady = run(id);
  ASSERT_TRUE(steady.is_object());
  EXPECT_EQ(steady.at("state"), "applied");
  EXPECT_TRUE(steady.at("effect").at("rule_group_results").as_array().empty());
  // The request log was cleared just before the run, so these two requests are the whole traffic
  // of an unchanged sync. The first, the version probe, must go out without the token.
  const auto seen = grafana.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/api/health");
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "/api/convert/prometheus/config/v1/rules/Taldrin");

  // An alert goes: the template's group is replaced by its new version.
  write_revision(*pool_, tenant_, {{"templates/ping.toml", ping_template("10m", false)}}, "drop Gone");
  auto changed = run(id);
  ASSERT_TRUE(changed.is_object());
  EXPECT_EQ(changed.at("state"), "applied") << json::serialize(changed);
  folder = grafana.folders().at("Taldrin");
  const auto now = ping_groups(folder);
  ASSERT_EQ(now.size(), 1u);
  // The content is part of the group's name, so dropping one alert gives a new name. The run
  // creates that group and deletes the one with the old name, and there is no moment in the result
  // where both are kept.
  EXPECT_NE(now[0], created[0]);
  EXPECT_EQ(folder.at(now[0]).at("rules").as_array().size(), 1u);
  EXPECT_EQ(results(changed, "deleted"), std::vector<std::string>{created[0]});
  EXPECT_TRUE(folder.contains("manual"));

  // A second connection on the same Grafana and folder would delete the
  // first one's groups.
  auto twice = json::parse(create("grafana", config, token, 422, "again"));
  EXPECT_EQ(twice.at("code"), "connection.config");
  EXPECT_EQ(twice.at("detail"), "connection alerts already syncs into folder \"Taldrin\" of this Grafana");
  // With another folder the same settings are accepted, so the conflict is about the folder and
  // not about the Grafana as such.
  config["folder"] = "Other";
  create("grafana", config, token, 201, "other");

  // A token Grafana does not take fails the run with Grafana's words.
  config["folder"] = "Third";
  // It needs a folder of its own, or the conflict check would refuse it first. The wrong token is
  // stored without complaint and shows when the connection runs.
  const std::string refused_token = create("grafana", config, "glsa_wrong", 201, "wrong");
  auto unauthorised = run(refused_token);
  ASSERT_TRUE(unauthorised.is_object());
  EXPECT_EQ(unauthorised.at("state"), "failed");
  EXPECT_EQ(unauthorised.at("error"), "list the folder's groups: Grafana refused the token: invalid API key");

  // The first connection, which has applied twice by now, has to fail once the version drops. The
  // message compares major and minor alone, so 12.1.3 appears as 12.1.
  grafana.set_version("12.1.3");
  auto old = run(id);
  ASSERT_TRUE(old.is_object());
  EXPECT_EQ(old.at("state"), "failed");
  EXPECT_EQ(old.at("error"),
            "Grafana 12.1 is older than 12.2, the first whose Prometheus conversion API the sync uses");
}

// A write answered with a redirect was not taken: it fails with that
// status, and the run fails, instead of a GET's answer counting as done.
TEST_F(GitGrafanaServed, AGrafanaWriteAnsweredWithARedirectFails) {
  const std::string token = "glsa_service_token_5e0c";
  FakeGrafana grafana(token, "prom");
  const std::string stale = "taldrin:template:old:000000000000";
  // The folder starts with a group to delete and lacks the template's group, so the next run has
  // exactly one DELETE and one POST to make. Those are the two failures counted below.
  grafana.put_group("Taldrin", json::parse(R"({"name":")" + stale + R"(","rules":[]})"));
  write_revision(*pool_, tenant_, {{"templates/ping.toml", ping_template("10m")}}, "add ping");
  json::object config{{"url", grafana.url()}, {"datasource", "prom"}, {"ca_pem", grafana.ca_pem()}};
  const std::string id = create("grafana", config, token, 201, "alerts");

  // Both redirects the shared client would follow, keeping the method or
  // turning it into a GET.
  grafana.set_moved("DELETE", 307);
  grafana.set_moved("POST", 303);
  auto moved = run(id);
  ASSERT_TRUE(moved.is_object());
  EXPECT_EQ(moved.at("state"), "failed") << json::serialize(moved);
  EXPECT_EQ(moved.at("error"), "2 of the rule groups failed; the run's results name them");
  // Keyed by group, because the order of the results is not pinned and the name of the new group
  // is not known beforehand.
  std::map<std::string, std::string> details;
  for (const auto& r : moved.at("effect").at("rule_group_results").as_array()) {
    EXPECT_EQ(r.at("state"), "failed") << json::serialize(r);
    details[std::string(r.at("group").as_string())] = std::string(r.at("detail").as_string());
  }
  ASSERT_EQ(details.size(), 2u) << json::serialize(moved);
  EXPECT_EQ(details.at(stale), "delete: 307");
  for (const auto& [group, detail] : details) {
    // What is not the stale group is the template's new one, which failed on its POST.
    if (group != stale) {
      EXPECT_EQ(detail, "post: 303") << group;
    }
  }
  // The redirects point below /moved/, so a request there would mean that one of them had been
  // followed.
  for (const auto& seen : grafana.requests())
    EXPECT_FALSE(seen.target.starts_with("/moved/")) << seen.method << " " << seen.target;
  const auto folder = grafana.folders().at("Taldrin");
  EXPECT_TRUE(folder.contains(stale));
  EXPECT_TRUE(ping_groups(folder).empty());

  // Once Grafana takes the writes again, the next run makes them.
  grafana.set_moved("DELETE", 0);
  // A status of 0 switches the redirect off again for the method.
  grafana.set_moved("POST", 0);
  auto taken = run(id);
  ASSERT_TRUE(taken.is_object());
  EXPECT_EQ(taken.at("state"), "applied") << json::serialize(taken);
  EXPECT_EQ(results(taken, "deleted"), std::vector<std::string>{stale});
  EXPECT_EQ(ping_groups(grafana.folders().at("Taldrin")).size(), 1u);
}

}  // namespace
}  // namespace td::taldrin
