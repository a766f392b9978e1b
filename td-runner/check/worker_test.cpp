// The script check in worker processes. This file gives the test binary
// its main, so that the binary is its own worker program, as the server's
// is: started with SCRIPT_CHECK_WORKER_ARGUMENT it serves checks.

#include "td-runner/check/worker.hpp"
#include "testing/child_processes.hpp"

#include <dirent.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace td::runner {
namespace {

std::vector<pid_t> child_processes() { return td::testing::live_child_processes(); }

// A literal the engine compiles in time that grows with the square of its
// length: about ten seconds of CPU time at this length.
std::string long_bigint_script() { return "x = " + std::string(250'000, '7') + "n;\n"; }

class ScriptCheckWorkersTest : public ::testing::Test {
 protected:
  void use_workers(ScriptCheckLimits limits = {}) { use_program(kSelf, limits); }
  void use_program(ScriptCheckWorkerProgram program, ScriptCheckLimits limits = {}) {
    workers_.reset();
    workers_ = std::make_unique<ScriptCheckWorkers>(std::move(program), limits);
  }
  std::vector<ScriptFinding> check(const std::string& script,
                                   const std::optional<ScriptCheckContext>& context,
                                   ScriptTarget target, std::size_t slot = 0) {
    return workers_->check(slot, {script, context, target});
  }
  void TearDown() override { workers_.reset(); }

  const ScriptCheckWorkerProgram kSelf{"/proc/self/exe",
                                       {std::string(SCRIPT_CHECK_WORKER_ARGUMENT)}};
  std::unique_ptr<ScriptCheckWorkers> workers_;
};

const ScriptCheckContext kContext{{"user"}, {"logo.png"}};

// What a worker answers is what the check here finds, findings of every
// kind and scripts of every shape included, for any number of callers at
// once on fewer workers.
TEST_F(ScriptCheckWorkersTest, AnswerWhatTheCheckHereFinds) {
  struct C {
    std::string script;
    std::optional<ScriptCheckContext> context;
    ScriptTarget target;
  };
  const std::vector<C> cases = {
      {"", kContext, ScriptTarget::Browser},
      {"app.click({ role: \"button\", name: \"OK\" });", kContext, ScriptTarget::Browser},
      {"await app.clik(\"#ok\");", kContext, ScriptTarget::Browser},
      {"app.navigate(params.usr);\napp.press(\"Alt+Tab\");", kContext, ScriptTarget::Desktop},
      {"app.navigate(params.usr);", std::nullopt, ScriptTarget::Unspecified},
      {std::string("a\0b", 3), kContext, ScriptTarget::Browser},
      {"x=0xa_\xC3\xA9", kContext, ScriptTarget::Browser},
      {"app.step(\"7_\xAA\");", kContext, ScriptTarget::Browser},
      {std::string(100'000, ' ') + "app.clik();", kContext, ScriptTarget::Browser},
  };
  use_workers({.workers = 2});
  std::vector<std::future<void>> callers;
  for (std::size_t slot = 0; slot < 2; ++slot)
    callers.push_back(std::async(std::launch::async, [&, slot] {
      for (int round = 0; round < 5; ++round)
        for (const auto& c : cases)
          EXPECT_EQ(check(c.script, c.context, c.target, slot),
                    check_test_script_here(c.script, c.context, c.target))
              << c.script.substr(0, 40);
    }));
  for (auto& c : callers) c.get();
  EXPECT_EQ(child_processes().size(), 2u);
  EXPECT_FALSE(check("app.clik();", kContext, ScriptTarget::Browser).empty());
  workers_.reset();
  EXPECT_TRUE(child_processes().empty());
}

// A check that passes either limit ends with the limit's finding, without
// the engine's help; the next check gets a fresh worker.
TEST_F(ScriptCheckWorkersTest, ACheckOverALimitIsAFinding) {
  struct C {
    std::string_view name;
    ScriptCheckLimits limits;
  };
  for (const C& c : {C{"wall clock", {.cpu = std::chrono::seconds(60),
                                      .time = std::chrono::milliseconds(300)}},
                     C{"CPU time", {.cpu = std::chrono::seconds(1),
                                    .time = std::chrono::milliseconds(120'000)}}}) {
    SCOPED_TRACE(c.name);
    use_workers(c.limits);
    const std::vector<ScriptFinding> expected = {
        {script_check_limit_text(c.limits), "test.script"}};
    EXPECT_EQ(check(long_bigint_script(), kContext, ScriptTarget::Browser), expected);
    EXPECT_EQ(workers_->worker_process(0), std::nullopt);
    EXPECT_EQ(check("app.clik();", kContext, ScriptTarget::Browser),
              (std::vector<ScriptFinding>{
                  {"line 1: app.clik is not part of the test API", "test.script"}}));
  }
  EXPECT_EQ(script_check_limit_text({.cpu = std::chrono::seconds(2)}),
            "the script check was stopped after 2s: the script is too long or too complex to "
            "check");
}

// CPU time that this process's ended and collected children used.
std::chrono::milliseconds children_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return std::chrono::milliseconds((usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000LL +
                                   (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000);
}

// CPU time a running process has used so far.
std::chrono::milliseconds process_cpu(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Fields 3 to 13, then utime and stime (14 and 15), in clock ticks.
  for (int i = 3; i <= 13; ++i) rest >> field;
  rest >> utime >> stime;
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// The CPU limit is the one its finding names: a check that never ends is
// stopped once it used that much CPU time, not at the next whole second
// of all its worker had used, in a fresh worker as in one kept from
// earlier checks.
TEST_F(ScriptCheckWorkersTest, TheCpuLimitIsTheOneTheFindingNames) {
  const ScriptCheckLimits limits{.cpu = std::chrono::seconds(1),
                                 .time = std::chrono::milliseconds(120'000)};
  use_workers(limits);
  const std::vector<ScriptFinding> expected = {{script_check_limit_text(limits), "test.script"}};
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "a kept worker" : "a fresh worker");
    const auto start = children_cpu();
    std::chrono::milliseconds earlier{0};
    if (kept) {
      // A fraction of a second used by an earlier check of the same worker.
      const std::string shorter = "x = " + std::string(25'000, '7') + "n;\n";
      ASSERT_TRUE(check(shorter, kContext, ScriptTarget::Browser).empty());
      const auto pid = workers_->worker_process(0);
      ASSERT_TRUE(pid);
      earlier = process_cpu(*pid);
    }
    EXPECT_EQ(check(long_bigint_script(), kContext, ScriptTarget::Browser), expected);
    // The check's own CPU time: all the worker used, less what it had used
    // before the check.
    const auto used = children_cpu() - start - earlier;
    EXPECT_GE(used, std::chrono::milliseconds(900));
    EXPECT_LT(used, std::chrono::milliseconds(1500)) << "the check ran on past its limit";
  }
}

// A kept worker that ended while it waited is replaced without a finding;
// one that ends during a check is a finding, as is a program that does
// not start.
TEST_F(ScriptCheckWorkersTest, WorkersThatEndOrNeverStart) {
  use_workers({.workers = 1});
  ASSERT_TRUE(check("let a = 1;", kContext, ScriptTarget::Browser).empty());
  const auto kept = child_processes();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(workers_->worker_process(0), kept[0]);
  ::kill(kept[0], SIGKILL);
  EXPECT_TRUE(check("let a = 1;", kContext, ScriptTarget::Browser).empty());
  EXPECT_NE(workers_->worker_process(0), kept[0]);

  // A program that is no worker answers nothing.
  use_program({"/bin/true", {}});
  EXPECT_EQ(check("let a = 1;", kContext, ScriptTarget::Browser),
            (std::vector<ScriptFinding>{
                {"the script could not be checked: its check ended without an answer",
                 "test.script"}}));
  use_program({"/nonexistent/worker", {}});
  auto missing = check("let a = 1;", kContext, ScriptTarget::Browser);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_THAT(missing[0].message,
              ::testing::StartsWith("the script could not be checked: starting /nonexistent/worker"));
  EXPECT_TRUE(child_processes().empty());
}

// A worker answers request after request and ends, with status 0, when
// its channel does; a request that does not read ends it with 2.
TEST_F(ScriptCheckWorkersTest, AWorkerServesUntilItsChannelEnds) {
  for (const bool garbled : {false, true}) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], WORKER_CHANNEL_FD);
    std::string program = "/proc/self/exe";
    std::string argument(SCRIPT_CHECK_WORKER_ARGUMENT);
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    // A request: its length, the CPU seconds, the target, no context and
    // the script, each number four bytes little-endian.
    const std::string script = "app.clik();";
    std::string request;
    const auto put = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) request.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    put(static_cast<std::uint32_t>(16 + script.size() + (garbled ? 1 : 0)));
    put(2);
    put(static_cast<std::uint32_t>(ScriptTarget::Browser));
    put(0);
    put(static_cast<std::uint32_t>(script.size()));
    request += script;
    if (garbled) request += '!';
    for (int round = 0; round < (garbled ? 1 : 2); ++round)
      ASSERT_EQ(::write(pair[0], request.data(), request.size()),
                static_cast<ssize_t>(request.size()));
    if (!garbled) {
      std::string answer;
      char buffer[4096];
      const std::string finding = "line 1: app.clik is not part of the test API";
      const std::size_t one = 4 + 4 + 4 + finding.size() + 4 + std::string("test.script").size();
      while (answer.size() < 2 * one) {
        const ssize_t n = ::read(pair[0], buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        answer.append(buffer, static_cast<std::size_t>(n));
      }
      EXPECT_EQ(answer.size(), 2 * one);
      EXPECT_NE(answer.find(finding), std::string::npos);
    }
    ::close(pair[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), garbled ? 2 : 0);
  }


}

}  // namespace
}  // namespace td::runner

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == td::runner::SCRIPT_CHECK_WORKER_ARGUMENT)
    return td::runner::serve_script_checks(td::runner::WORKER_CHANNEL_FD);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
