// The program as a user runs it: exit status, standard output and standard
// error of the built binary.
#include "taldrin/entry.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/run_program.hpp"

namespace td::taldrin {
namespace {

namespace fs = std::filesystem;

using td::testing::RunResult;

// Keeps the db commands off the embedded server of the default state
// directory: they fail at once, after the configuration was read.
const std::string kUnreachableDatabase = "DATABASE_URL=postgresql://td_app@/x?host=/nonexistent";

// Each test gets a scratch directory of its own, empty at the start, and starts the built program
// through run(). The tests use that directory in two ways: as a path that exists but is not a
// file, and as a parent for file names that do not exist.
class Binary : public ::testing::Test {
 protected:
  // The process id and the test name keep tests running at the same time in separate directories.
  // A run that died before TearDown can leave a directory behind, and process ids come round
  // again, so an old one is removed first.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("taldrin-entry-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the binary with only the given environment.
  RunResult run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    return td::testing::run_program(dir_, TALDRIN_BINARY, std::move(args), std::move(env));
  }

  fs::path dir_;
};

TEST_F(Binary, VersionAndHelpExitZeroOnStandardOutput) {
  auto version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  // The revision is cut to its first 12 characters; substr keeps a shorter one whole.
  EXPECT_EQ(version.out,
            "taldrin 1.0.0-rc.9 (" + std::string(TALDRIN_SOURCE_REVISION).substr(0, 12) + ")\n");
  EXPECT_EQ(version.err, "");
  auto help = run({"help", "db"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Database migrations, backup and restore\n")) << help.out;
  EXPECT_EQ(help.err, "");
}

TEST_F(Binary, UsageErrorsExitTwoOnStandardError) {
  // Status 2 reaches process_entry as a value, not as a Failure: a Failure would give status 1 and
  // a report that starts with "Error: ".
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"db"}, {"connector", "run"}, {"db", "backup"}, {"--bogus", "serve"}}) {
    auto result = run(args);
    EXPECT_EQ(result.status, 2) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("Usage: taldrin"), std::string::npos) << result.err;
  }
  auto missing = run({"connector", "enroll"});
  EXPECT_EQ(missing.err,
            "error: the following required arguments were not provided:\n"
            "  --connector-url <CONNECTOR_URL>\n\n"
            "Usage: taldrin connector enroll [OPTIONS] --connector-url <CONNECTOR_URL>\n\n"
            "For more information, try '--help'.\n");
}

TEST_F(Binary, FailedCommandReportsErrorAndExitsOne) {
  auto result =
      run({"db", "migrate", "--config", (dir_ / "absent.toml").string()}, {kUnreachableDatabase});
  // SetUp left the directory empty, so absent.toml does not exist. The command still gets as far
  // as the database, which shows that a missing configuration file does not stop it.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  // The start matches both layouts of error_report, a lone cause after four spaces and a numbered
  // one such as "    0: ", so the number of causes is left open.
  EXPECT_TRUE(result.err.starts_with("Error: connecting to Postgres\n\nCaused by:\n    "))
      << result.err;
}

TEST_F(Binary, ConfigurationErrorIsTheOnlyOutput) {
  // A directory where the file should be cannot be read.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"serve", "-c", dir_.string()},
                                             {"init", "-c", dir_.string()},
                                             {"catalog", "import", "b.tar", "-c", dir_.string()}}) {
    auto result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "Error: reading " + dir_.string() + "\n\nCaused by:\n    Is a directory\n");
  }
}

TEST_F(Binary, ConfigurationPathFromTheVariableUnlessTheOptionIsGiven) {
  // The variable names a directory, so the read error proves that its path was used.
  auto from_env = run({"db", "status"}, {"TALDRIN_CONFIG=" + dir_.string()});
  EXPECT_EQ(from_env.err,
            "Error: reading " + dir_.string() + "\n\nCaused by:\n    Is a directory\n");
  // Both paths are given here. Had the variable won, the run would have ended with "reading" and
  // the directory; getting to the database shows that the option did.
  auto from_option = run({"db", "status", "--config", (dir_ / "absent.toml").string()},
                         {"TALDRIN_CONFIG=" + dir_.string(), kUnreachableDatabase});
  EXPECT_TRUE(from_option.err.starts_with("Error: connecting to Postgres\n")) << from_option.err;
}

TEST_F(Binary, ConnectorModeNeverReadsTheConfigurationFile) {
  // Its settings come from the environment alone, read before anything else.
  auto unset = run({"connector", "serve"}, {"TALDRIN_CONFIG=" + dir_.string()});
  EXPECT_EQ(unset.status, 1);
  EXPECT_EQ(unset.err, "Error: TALDRIN_AGENT_URL is not set\n");
  // This value of TALDRIN_LISTEN is refused, and the name of the variable becomes the message with
  // the reason as its cause.
  auto bad_listen = run({"connector", "serve"}, {"TALDRIN_AGENT_URL=https://a", "TALDRIN_CLUSTER=c",
                                                 "POD_NAME=p", "TALDRIN_LISTEN=localhost:80"});
  EXPECT_EQ(bad_listen.status, 1);
  EXPECT_TRUE(bad_listen.err.starts_with("Error: TALDRIN_LISTEN\n\nCaused by:\n    "))
      << bad_listen.err;

  // These settings carry the command past its own variables. KUBERNETES_SERVICE_HOST is left out,
  // and run() passes only what is listed, so the result is the same when the tests themselves run
  // in a pod.
  const std::vector<std::string> settings = {"TALDRIN_AGENT_URL=https://a", "TALDRIN_CLUSTER=c",
                                             "POD_NAME=p", "TALDRIN_CONNECTOR_URL=http://c",
                                             "TALDRIN_CONFIG=" + dir_.string()};
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"connector", "serve"}, {"connector", "serve", "-c", dir_.string()}}) {
    auto result = run(args, settings);
    EXPECT_EQ(result.status, 1);
    // The configuration path is a directory in both runs, by the variable and then also by -c.
    // Opening it would fail with "reading", so the absence of that word shows it was left alone.
    EXPECT_EQ(result.err.find("reading"), std::string::npos) << result.err;
    // Outside a pod it stops before it reads anything else.
    EXPECT_EQ(result.err,
              "Error: KUBERNETES_SERVICE_HOST is not set: not in a pod\n\nCaused by:\n    "
              "environment variable not found\n");
  }
  // Enrollment gets as far as its token file.
  const std::string token = (dir_ / "no-token").string();
  // The token path lies below the same directory that TALDRIN_CONFIG names, so the cause tells the
  // two apart: a missing file here, "Is a directory" for the configuration.
  auto enroll = run({"connector", "enroll", "--connector-url", "http://c", "--token-file", token},
                    {"TALDRIN_CONFIG=" + dir_.string()});
  EXPECT_EQ(enroll.status, 1);
  EXPECT_EQ(enroll.err,
            "Error: reading " + token + "\n\nCaused by:\n    No such file or directory\n");
}

// The expected number comes from the same affinity mask the function reads: a process held to 2 of
// 8 processors expects 2. If the mask can't be read the test stops, so the fallback to
// hardware_concurrency is not covered.
TEST(Runtime, OneWorkerPerAvailableProcessor) {
  cpu_set_t set;
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(runtime_worker_count(), static_cast<std::size_t>(CPU_COUNT(&set)));
}

}  // namespace
}  // namespace td::taldrin
