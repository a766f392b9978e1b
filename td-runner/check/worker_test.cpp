// The script check in worker processes. This file gives the test binary
// its main, so that the binary is its own worker program, as the server's
// is: started with SCRIPT_CHECK_WORKER_ARGUMENT it serves checks.

#include "td-runner/check/worker.hpp"

#include <dirent.h>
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

namespace td::runner {
namespace {

// The processes whose parent is this one.
std::vector<pid_t> child_processes() {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...; the name may hold blanks and brackets.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && state != 'Z') out.push_back(std::stoi(name));
  }
  ::closedir(proc);
  return out;
}

// A literal the engine compiles in time that grows with the square of its
// length: about ten seconds of CPU time at this length.
std::string long_bigint_script() { return "x = " + std::string(250'000, '7') + "n;\n"; }

class ScriptCheckWorkers : public ::testing::Test {
 protected:
  void use_workers(ScriptCheckLimits limits = {}) {
    check_scripts_in_workers({"/proc/self/exe", {std::string(SCRIPT_CHECK_WORKER_ARGUMENT)}},
                             limits);
  }
  void TearDown() override { check_scripts_in_this_process(); }
};

const ScriptCheckContext kContext{{"user"}, {"logo.png"}};

// What a worker answers is what the check here finds, findings of every
// kind and scripts of every shape included, for any number of callers at
// once on fewer workers.
TEST_F(ScriptCheckWorkers, AnswerWhatTheCheckHereFinds) {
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
  for (int caller = 0; caller < 6; ++caller)
    callers.push_back(std::async(std::launch::async, [&] {
      for (int round = 0; round < 5; ++round)
        for (const auto& c : cases)
          EXPECT_EQ(check_test_script(c.script, c.context, c.target),
                    check_test_script_here(c.script, c.context, c.target))
              << c.script.substr(0, 40);
    }));
  for (auto& c : callers) c.get();
  EXPECT_LE(child_processes().size(), 2u);
  EXPECT_FALSE(check_test_script("app.clik();", kContext, ScriptTarget::Browser).empty());
}

// A check that passes either limit ends with the limit's finding, without
// the engine's help; the next check gets a fresh worker.
TEST_F(ScriptCheckWorkers, ACheckOverALimitIsAFinding) {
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
    EXPECT_EQ(check_test_script(long_bigint_script(), kContext, ScriptTarget::Browser), expected);
    EXPECT_EQ(check_test_script("app.clik();", kContext, ScriptTarget::Browser),
              (std::vector<ScriptFinding>{
                  {"line 1: app.clik is not part of the test API", "test.script"}}));
  }
  EXPECT_EQ(script_check_limit_text({.cpu = std::chrono::seconds(2)}),
            "the script check was stopped after 2s: the script is too long or too complex to "
            "check");
}

// A kept worker that ended while it waited is replaced without a finding;
// one that ends during a check is a finding, as is a program that does
// not start.
TEST_F(ScriptCheckWorkers, WorkersThatEndOrNeverStart) {
  use_workers({.workers = 1});
  ASSERT_TRUE(check_test_script("let a = 1;", kContext, ScriptTarget::Browser).empty());
  const auto kept = child_processes();
  ASSERT_EQ(kept.size(), 1u);
  ::kill(kept[0], SIGKILL);
  EXPECT_TRUE(check_test_script("let a = 1;", kContext, ScriptTarget::Browser).empty());

  // A program that is no worker answers nothing.
  check_scripts_in_workers({"/bin/true", {}}, {});
  EXPECT_EQ(check_test_script("let a = 1;", kContext, ScriptTarget::Browser),
            (std::vector<ScriptFinding>{
                {"the script could not be checked: its check ended without an answer",
                 "test.script"}}));
  check_scripts_in_workers({"/nonexistent/worker", {}}, {});
  auto missing = check_test_script("let a = 1;", kContext, ScriptTarget::Browser);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_THAT(missing[0].message,
              ::testing::StartsWith("the script could not be checked: starting /nonexistent/worker"));
  EXPECT_TRUE(child_processes().empty());
}

// Stopping ends the workers, a check under way among them, and answers
// every later check without running it.
TEST_F(ScriptCheckWorkers, StoppingEndsEveryWorker) {
  use_workers({.cpu = std::chrono::seconds(60), .time = std::chrono::milliseconds(120'000)});
  auto under_way = std::async(std::launch::async, [] {
    return check_test_script(long_bigint_script(), kContext, ScriptTarget::Browser);
  });
  while (child_processes().empty()) std::this_thread::yield();
  stop_script_check_workers();
  const std::vector<ScriptFinding> stopping = {
      {"the script could not be checked: the server is shutting down", "test.script"}};
  EXPECT_EQ(under_way.get(), stopping);
  EXPECT_EQ(check_test_script("let a = 1;", kContext, ScriptTarget::Browser), stopping);
  EXPECT_FALSE(script_checks_in_workers());
  EXPECT_TRUE(child_processes().empty());
}

}  // namespace
}  // namespace td::runner

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == td::runner::SCRIPT_CHECK_WORKER_ARGUMENT)
    return td::runner::serve_script_checks(td::runner::WORKER_CHANNEL_FD);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
