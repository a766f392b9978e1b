#include <gtest/gtest.h>

#include <filesystem>

#include <boost/json.hpp>

#include "td-commands/cmds/testing.hpp"
#include "testing/command_runs.hpp"
#include "testing/files.hpp"

namespace td::commands {
namespace {

using td::testing::FakeCommandContext;
using td::testing::kJsonHeaders;
using td::testing::run_command_line;

const std::string kRuns =
    R"({"items":[{"id":"r2","result":"passed","monitor":"m","runner":"h1","started_at":"2026-01-02T03:04:05Z","duration_ms":10,"message":null},)"
    R"({"id":"r1","result":"failed","monitor":"m","runner":"h1","started_at":"2026-01-02T03:00:00Z","duration_ms":20,"message":"boom"}],"next_cursor":null})";

TEST(TestCommands, RunsListOnlyWhatDidNotPassUnlessAll) {
  {
    FakeCommandContext f;
    f.api->answer(200, kRuns, kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "test runs web-login"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[0].path.rfind("/api/v1/tests/web-login/runs", 0), 0u)
        << f.api->requests[0].path;
    EXPECT_NE(f.out->find("r1"), std::string::npos) << *f.out;
    EXPECT_EQ(f.out->find("r2"), std::string::npos) << *f.out;
  }
  {
    FakeCommandContext f;
    f.api->answer(200, kRuns, kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "test runs web-login --all"), 0) << *f.err;
    EXPECT_NE(f.out->find("r2"), std::string::npos) << *f.out;
  }
}

TEST(TestCommands, HistoryPassesItsFilters) {
  FakeCommandContext f;
  f.api->answer(200,
                R"({"items":[{"environment":"prod","runs":3,"passed":2,"failed":1,"error":0,"flaky_cases":1,"final_cases":2,"days":[]}]})",
                kJsonHeaders);
  ASSERT_EQ(run_command_line(f, "test history web-login --env prod --days 7"), 0) << *f.err;
  EXPECT_EQ(f.api->requests[0].path, "/api/v1/tests/web-login/history?environment=prod&days=7");
  EXPECT_NE(f.out->find("prod"), std::string::npos);
}

TEST(TestCommands, TrialRunsAndTheImportStillRefuse) {
  FakeCommandContext f;
  EXPECT_NE(run_command_line(f, "test try login.toml"), 0);
  EXPECT_TRUE(f.api->requests.empty());
}

}  // namespace
}  // namespace td::commands
