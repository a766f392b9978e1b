// A user's road from files to a change set with taldctl alone, against the
// real `taldrin serve`: pull the spec into a directory, add a Layer, see it
// in status and diff, submit it as a change set (validated on the way),
// validate it again, merge it with rollouts, and rebase working copies
// pulled before the merge, with and without a conflict.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "testing/api_app.hpp"
#include "testing/server_process.hpp"
#include "testing/sign_in.hpp"
#include "testing/taldrin_program.hpp"

namespace td::taldctl {
namespace {

using namespace td::testing;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr std::string_view kLayer =
    "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"web\"\nowner = \"ops\"\n\n"
    "[spec]\nprecedence = 10\nagentKind = \"alloy\"\nselector = {}\n";

class WorkingCopyRoad : public ProgramTest {
 protected:
  // Runs the built client in `cwd`.
  RunResult taldctl(const fs::path& cwd, std::vector<std::string> args, std::string input = "") {
    spit(dir_ / "stdin", input);
    const auto out_path = dir_ / "stdout";
    const auto err_path = dir_ / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, (dir_ / "stdin").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    args.insert(args.begin(), TALDCTL_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"HOME=" + dir_.string(),
                                    "TALDCTL_CONFIG=" + (dir_ / "cli" / "config.toml").string(),
                                    "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, TALDCTL_BINARY, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    return RunResult{WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, slurp(out_path),
                     slurp(err_path)};
  }
};

TEST_F(WorkingCopyRoad, PullEditSubmitMergeAndRebase) {
  auto db = migrated_database();
  const auto port = free_loopback_port();
  const std::string server_url = fmt::format("http://127.0.0.1:{}", port);
  write_server_config(port, free_loopback_port(), server_url);
  init_admin(db);
  ServerProcess server(TALDRIN_BINARY, {"--config", config_.string(), "serve"},
                       {"DATABASE_URL=" + url_of(db), "NO_COLOR=1", "TALDRIN_LOG=info"});
  ASSERT_TRUE(server.wait_for("agent listener")) << server.output();

  const auto admin = sign_in_admin(server_url);
  ASSERT_TRUE(admin.ok);
  auto created =
      http_fetch(server_url + "/api/v1/tokens",
                 {.method = "POST",
                  .headers = {admin.cookie, admin.csrf, "Content-Type: application/json"},
                  .body = R"({"name":"cli"})"});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string token(boost::json::parse(created.body).at("token").as_string());
  ASSERT_EQ(taldctl(dir_, {"login", "--server", server_url}, token + "\n").status, 0);

  // The tenant's first revision, empty, into a new directory.
  const fs::path work = dir_ / "work";
  auto pulled = taldctl(dir_, {"spec", "pull", "work"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_THAT(pulled.out, MatchesRegex("r[0-9]+: 0 files in .*/work\n"));
  auto clean = taldctl(work, {"status"});
  ASSERT_EQ(clean.status, 0) << clean.err;
  EXPECT_THAT(clean.out, MatchesRegex("base r[0-9]+\nno changes\n"));

  // Two more working copies of the same revision: one adds the same path
  // with other content, one edits something else.
  const fs::path clash = dir_ / "clash";
  const fs::path apart = dir_ / "apart";
  ASSERT_EQ(taldctl(dir_, {"spec", "pull", "clash"}).status, 0);
  ASSERT_EQ(taldctl(dir_, {"spec", "pull", "apart"}).status, 0);
  spit(clash / "layers" / "web.toml", std::string(kLayer) + "# mine\n");
  spit(apart / "notes" / "n.toml", "x = 1\n");

  spit(work / "layers" / "web.toml", kLayer);
  auto status = taldctl(work / "layers", {"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_THAT(status.out, MatchesRegex("base r[0-9]+\nA layers/web.toml\n"));
  auto diff = taldctl(work, {"diff", "layers"});
  ASSERT_EQ(diff.status, 0) << diff.err;
  EXPECT_THAT(diff.out, HasSubstr("--- a/layers/web.toml\n+++ b/layers/web.toml\n@@ -0,0 +1,"));
  EXPECT_THAT(diff.out, HasSubstr("\n+kind = \"Layer\"\n"));

  // Submit creates the change set and follows its validation: the owner
  // team is unknown, so nothing is submitted and the exit status says so.
  auto refused = taldctl(work, {"changeset", "submit", "-m", "Web layer"});
  EXPECT_EQ(refused.status, 3) << refused.out << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("CS-1: 1 file(s)\n"));
  EXPECT_THAT(refused.out, HasSubstr("(spec.unknown_owner)\nCS-1: validation failed\n"));

  // With the team in place the same change set is validated and submitted.
  auto team = http_fetch(server_url + "/api/v1/teams",
                         {.method = "POST",
                          .headers = {admin.cookie, admin.csrf, "Content-Type: application/json"},
                          .body = R"({"slug":"ops","display_name":"Ops"})"});
  ASSERT_EQ(team.status, 201) << team.body;
  auto submitted = taldctl(work, {"changeset", "submit", "-m", "Web layer"});
  ASSERT_EQ(submitted.status, 0) << submitted.out << submitted.err;
  EXPECT_THAT(submitted.out,
              MatchesRegex("CS-1 [a-z_]+(, approved)?\n" + server_url + "/delivery/changes/1\n"));
  auto recorded = taldctl(work, {"status"});
  EXPECT_THAT(recorded.out, MatchesRegex("base r[0-9]+, change set CS-1 \\([a-z_]+ when last "
                                         "submitted\\)\nA layers/web.toml\n"));

  auto validated = taldctl(work, {"changeset", "validate"});
  EXPECT_EQ(validated.status, 0) << validated.out << validated.err;
  EXPECT_THAT(validated.out, HasSubstr("CS-1: validation passed\n"));
  auto shown = taldctl(work, {"changeset", "show", "-o", "json"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(boost::json::parse(shown.out).at("change_set").at("files_changed"), 1);

  // Merge with rollouts: a new revision; the working copy follows it.
  auto merged = taldctl(work, {"changeset", "merge", "--rollout"});
  ASSERT_EQ(merged.status, 0) << merged.out << merged.err;
  EXPECT_THAT(merged.out, MatchesRegex("merged CS-1 as r[0-9]+\n(rollout RO-[0-9]+ \\(alloy\\) "
                                       "[a-z_]+\n)*"));
  auto rollouts = taldctl(work, {"rollout", "list", "-o", "json"});
  ASSERT_EQ(rollouts.status, 0) << rollouts.err;
  const auto items = boost::json::parse(rollouts.out).at("items").as_array();
  ASSERT_EQ(items.size(), 1u) << rollouts.out << merged.out;
  const std::string ro = fmt::format("RO-{}", boost::json::serialize(items[0].at("number")));
  auto shown_rollout = taldctl(work, {"rollout", "show", ro});
  ASSERT_EQ(shown_rollout.status, 0) << shown_rollout.err;
  EXPECT_THAT(shown_rollout.out, HasSubstr("rollout:     " + ro + " alloy\n"));
  auto paused = taldctl(work, {"rollout", "pause", ro, "--reason", "look first"});
  ASSERT_EQ(paused.status, 0) << paused.err;
  EXPECT_EQ(paused.out, ro + ": paused\n");
  auto resumed = taldctl(work, {"rollout", "resume", ro});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.out, ro + ": running\n");
  auto rebased = taldctl(work, {"rebase"});
  ASSERT_EQ(rebased.status, 0) << rebased.out << rebased.err;
  EXPECT_THAT(rebased.out, HasSubstr("files updated: 0\n"));
  auto after = taldctl(work, {"status"});
  EXPECT_THAT(after.out, MatchesRegex("base r[0-9]+\nno changes\n"));

  // The concurrent copies: one merges cleanly, one is left with markers.
  auto clean_rebase = taldctl(apart, {"rebase", "-o", "json"});
  ASSERT_EQ(clean_rebase.status, 0) << clean_rebase.out << clean_rebase.err;
  const auto clean_json = boost::json::parse(clean_rebase.out);
  EXPECT_EQ(clean_json.at("changed"), boost::json::parse(R"(["layers/web.toml"])"));
  EXPECT_EQ(clean_json.at("conflicts"), boost::json::array());
  EXPECT_EQ(slurp(apart / "layers" / "web.toml"), kLayer);
  EXPECT_EQ(slurp(apart / "notes" / "n.toml"), "x = 1\n");
  auto conflicted = taldctl(clash, {"rebase"});
  EXPECT_EQ(conflicted.status, 3) << conflicted.out << conflicted.err;
  EXPECT_THAT(conflicted.out, HasSubstr("conflict: layers/web.toml\n"));
  EXPECT_THAT(slurp(clash / "layers" / "web.toml"), HasSubstr("<<<<<<< working copy\n"));

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.output();
}

}  // namespace
}  // namespace td::taldctl
