// Git and Grafana connections on the real `taldrin serve`: the settings
// they refuse, a Git export to a real repository served by Git's own
// http-backend, and a branch moved from outside.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include <chrono>
#include <thread>

#include "testing/git_http_backend.hpp"
#include "testing/served_program.hpp"
#include "testing/sign_in.hpp"
#include "testing/spec_revision.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
namespace json = boost::json;

constexpr const char* TOKEN = "repo-token-8c1f";

std::string vector_settings(bool tap) {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Settings\"\n[metadata]\nname = \"vector\"\n"
      "owner = \"ops\"\n[spec]\n[spec.tap]\nenabled = {}\n",
      tap ? "true" : "false");
}

// A Telegraf template with alerts; `loss_window` changes its version.
std::string ping_template(std::string_view loss_window, bool gone_alert = true) {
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
  auto written = store::transact(pool, store::TxScope::tenant(tenant), [&](store::Tx& tx) {
    auto head = store::lock_revision_counter(tx, tenant);
    if (!head) return store::StoreResult<std::int64_t>(std::unexpected(head.error()));
    store::SpecRevisionChanges changes;
    for (const auto& [path, text] : files) {
      auto parsed = spec::parse_spec_file(path, *text);
      if (!parsed) throw std::runtime_error(path + ": " + parsed.error().front().message);
      store::SpecFileWrite write;
      write.object.kind = parsed->object.kind;
      write.object.name = parsed->object.metadata.name;
      write.object.owner_team = parsed->object.metadata.owner;
      if (const auto* tmpl = std::get_if<spec::TemplateSpec>(&parsed->object.spec))
        write.object.agent_kind = tmpl->agent_kind;
      write.canonical_text = parsed->canonical;
      changes[path] = std::move(write);
    }
    return store::write_spec_revision(tx, tenant, *head, {}, message, std::nullopt, changes);
  });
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
    ServedProgramTest::SetUp();
    if (HasFatalFailure()) return;
    admin_.emplace(management_);
    ASSERT_TRUE(admin_->ok());
  }

  HttpReply ask(std::string method, std::string_view path, std::string body = {}) const {
    return admin_->ask(std::move(method), path, std::move(body));
  }

  std::string create(std::string_view kind, const json::value& config,
                     std::optional<std::string> credential, int want = 201,
                     std::string_view name = "export") {
    json::object body{{"name", name}, {"kind", kind}, {"config", config}};
    if (credential) body["credential"] = *credential;
    auto created = ask("POST", "/api/v1/connections", json::serialize(body));
    EXPECT_EQ(created.status, want) << created.body;
    if (credential) {
      EXPECT_EQ(created.body.find(*credential), std::string::npos);
    }
    if (created.status != 201) return created.body;
    return std::string(json::parse(created.body).at("id").as_string());
  }

  // Runs the connection now and waits for the run it stores.
  json::value run(const std::string& id) {
    const auto before = runs(id).size();
    auto queued = ask("POST", "/api/v1/connections/" + id + "/run");
    EXPECT_EQ(queued.status, 202) << queued.body;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto items = runs(id);
      if (items.size() > before) return items.front();
      if (std::chrono::steady_clock::now() > deadline) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  json::array runs(const std::string& id) const {
    auto listed = ask("GET", "/api/v1/connections/" + id + "/runs");
    EXPECT_EQ(listed.status, 200) << listed.body;
    return json::parse(listed.body).at("items").as_array();
  }

  std::int64_t head_revision() {
    auto head = in_tenant([&](store::Tx& tx) { return store::select_head_revision_id(tx, tenant_); });
    return head.value_or(0);
  }

  std::optional<AdminSession> admin_;
};

TEST_F(GitGrafanaServed, SettingsThatDoNotReadAreRefused) {
  struct Case {
    const char* kind;
    const char* config;
    bool credential;
    std::string code;
    std::string detail;
  };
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
    auto body = create(c.kind, json::parse(c.config),
                       c.credential ? std::optional<std::string>(TOKEN) : std::nullopt, 422);
    const auto problem = json::parse(body);
    EXPECT_EQ(problem.at("code"), c.code.c_str());
    EXPECT_EQ(problem.at("detail"), c.detail.c_str());
  }
  EXPECT_TRUE(json::parse(ask("GET", "/api/v1/connections").body).at("items").as_array().empty());
}

TEST_F(GitGrafanaServed, GitExportsEveryRevisionAsACommitAndStopsWhenTheBranchMoves) {
  TempDir dir("td-git-export-");
  GitHttpBackend repo(dir.path(), "git", TOKEN);
  auto& pool = *pool_;
  write_revision(pool, tenant_, {{"settings/vector.toml", vector_settings(true)}}, "add a");
  write_revision(pool, tenant_, {{"templates/ping.toml", ping_template("10m")}}, "add b");
  const std::int64_t revisions = head_revision();
  ASSERT_GE(revisions, 2);

  json::object config{{"url", repo.url()}, {"ca_pem", repo.ca_pem()}, {"path", "specs/"}};
  const std::string id = create("git", config, TOKEN);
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
  ASSERT_EQ(log.status, 0) << log.err;
  std::vector<std::string> messages;
  for (std::size_t at = 0, nul; (nul = log.out.find('\0', at)) != std::string::npos; at = nul + 1)
    messages.push_back(log.out.substr(at, nul - at));
  ASSERT_EQ(static_cast<std::int64_t>(messages.size()), revisions);
  EXPECT_NE(messages[revisions - 2].find("add a\n\nTaldrin-Revision: r" +
                                         std::to_string(revisions - 1) + "\n"),
            std::string::npos)
      << messages[revisions - 2];
  EXPECT_NE(messages[revisions - 1].find("add b\n\nTaldrin-Revision: r" +
                                         std::to_string(revisions) + "\n"),
            std::string::npos);
  auto tree = repo.git({"ls-tree", "-r", "--name-only", "main"});
  EXPECT_NE(tree.out.find("specs/settings/vector.toml\nspecs/templates/ping.toml\n"), std::string::npos)
      << tree.out;
  EXPECT_NE(repo.git({"show", "main:specs/templates/ping.toml"}).out.find("useTag = \"target\""),
            std::string::npos);
  auto committer = repo.git({"log", "-1", "--format=%cn", "main"});
  EXPECT_EQ(committer.out, "Taldrin\n");
  auto fsck = repo.git({"fsck", "--strict"});
  EXPECT_EQ(fsck.status, 0) << fsck.err << fsck.out;

  const std::string head = repo.git({"rev-parse", "main"}).out.substr(0, 40);
  shown = json::parse(ask("GET", "/api/v1/connections/" + id).body);
  EXPECT_EQ(shown.at("export").at("lag"), 0);
  EXPECT_EQ(shown.at("export").at("revision"), revisions);
  EXPECT_EQ(shown.at("export").at("commit"), head.c_str());

  // A further revision adds one commit on top.
  write_revision(pool, tenant_, {{"settings/vector.toml", vector_settings(false)}}, "change a");
  auto next = run(id);
  ASSERT_TRUE(next.is_object());
  EXPECT_EQ(next.at("state"), "applied") << json::serialize(next);
  EXPECT_EQ(next.at("effect").at("commits_pushed"), 1);
  EXPECT_EQ(repo.git({"rev-parse", "main~1"}).out.substr(0, 40), head);

  // A commit pushed from outside: the next run refuses to go on.
  const std::string exported = repo.git({"rev-parse", "main"}).out.substr(0, 40);
  auto outside = repo.git({"commit-tree", "main^{tree}", "-p", "main", "-m", "outside"});
  ASSERT_EQ(outside.status, 0) << outside.err;
  const std::string moved = outside.out.substr(0, 40);
  ASSERT_EQ(repo.git({"update-ref", "refs/heads/main", moved}).status, 0);
  write_revision(pool, tenant_, {{"templates/ping.toml", ping_template("20m")}}, "change b");
  auto failed = run(id);
  ASSERT_TRUE(failed.is_object());
  EXPECT_EQ(failed.at("state"), "failed");
  EXPECT_EQ(failed.at("error"),
            fmt::format("main moved outside Taldrin: it is at {}, the export pushed {}; reset it "
                        "to {}",
                        moved, exported, exported)
                .c_str());
  EXPECT_EQ(repo.git({"rev-parse", "main"}).out.substr(0, 40), moved);
}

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

}  // namespace
}  // namespace td::taldrin
