#pragma once
// For the client program's end-to-end tests: runs the built client
// (TALDCTL_BINARY, defined by the test target) with its own home and
// configuration under the test's directory, against a real `taldrin serve`
// whose administrator signed in and made an API token.
//
//   class Road : public td::testing::ClientProgramTest {};
//   TEST_F(Road, ...) {
//     ASSERT_NO_FATAL_FAILURE(serve_with_admin_token());
//     ASSERT_EQ(taldctl({"login", "--server", server_url_}, token_ + "\n").status, 0);
//   }

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "testing/api_app.hpp"
#include "testing/exec_args.hpp"
#include "testing/sign_in.hpp"
#include "testing/taldrin_program.hpp"

namespace td::testing {

class ClientProgramTest : public ProgramTest {
 protected:
  static constexpr std::chrono::seconds CLIENT_DEADLINE{300};

  // Runs the built client in `cwd` with `input` on its standard input and
  // `extra_env` after its own environment.
  RunResult taldctl_in(const fs::path& cwd, std::vector<std::string> args, std::string input = "",
                       std::vector<std::string> extra_env = {}) {
    // Files of their own, so that runs at the same time keep apart.
    const std::string run = std::to_string(runs_++);
    const auto in_path = dir_ / ("stdin-" + run);
    const auto out_path = dir_ / ("stdout-" + run);
    const auto err_path = dir_ / ("stderr-" + run);
    spit(in_path, input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    args.insert(args.begin(), TALDCTL_BINARY);
    std::vector<char*> argv = td::testing::exec_args(args);
    std::vector<std::string> env = {"HOME=" + dir_.string(),
                                    "TALDCTL_CONFIG=" + (dir_ / "cli" / "config.toml").string(),
                                    "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp = td::testing::exec_args(env);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, TALDCTL_BINARY, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Commands that wait (for an operation, a rollout) end when what they
    // wait for happens; one that never does is stopped at the deadline.
    auto exited = std::async(std::launch::async, [pid] {
      int wstatus = 0;
      ::waitpid(pid, &wstatus, 0);
      return wstatus;
    });
    if (exited.wait_for(CLIENT_DEADLINE) == std::future_status::timeout) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "taldctl " << args[1] << " did not end within " << CLIENT_DEADLINE.count()
                    << " s";
    }
    const int wstatus = exited.get();
    return RunResult{WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, slurp(out_path),
                     slurp(err_path)};
  }

  // The same in the test's directory.
  RunResult taldctl(std::vector<std::string> args, std::string input = "",
                    std::vector<std::string> extra_env = {}) {
    return taldctl_in(dir_, std::move(args), std::move(input), std::move(extra_env));
  }

  // `taldrin serve` (server_) on a fresh database (db_) at server_url_, its
  // agent listener at agent_url_ (which it also names as `agent_url`) and
  // `extra` lines in its [server] table; the administrator signed in
  // (admin_) and made the API token token_.
  void serve_with_admin_token(std::string_view extra = {}) {
    db_ = std::make_unique<TestDatabase>(migrated_database());
    const auto port = free_loopback_port();
    const auto agent_port = free_loopback_port();
    server_url_ = fmt::format("http://127.0.0.1:{}", port);
    agent_url_ = fmt::format("http://127.0.0.1:{}", agent_port);
    ASSERT_NO_FATAL_FAILURE(
        serve(*db_, port, agent_port, fmt::format("agent_url = \"{}\"\n{}", agent_url_, extra)));
    admin_ = sign_in_admin(server_url_);
    ASSERT_TRUE(admin_.ok);
    token_ = issue_api_token(server_url_, admin_, "cli");
    ASSERT_FALSE(token_.empty());
  }

  std::atomic<int> runs_{0};
  std::unique_ptr<TestDatabase> db_;
  std::string server_url_;
  std::string agent_url_;
  SignedIn admin_;
  std::string token_;
};

}  // namespace td::testing
