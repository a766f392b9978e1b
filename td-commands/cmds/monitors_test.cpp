#include "td-commands/cmds/monitors.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "td-commands/cmds/command_lines.hpp"
#include "td-commands/runner.hpp"
#include "td-core/json_read.hpp"
#include "testing/fake_api_transport.hpp"

namespace td::commands {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
const Headers kJson = {{"content-type", "application/json"}};

int run_line(td::testing::FakeCommandContext& f, const std::string& line) {
  auto outcome = lines::parse_line(line);
  EXPECT_TRUE(outcome.matches) << line;
  if (!outcome.matches) return -1;
  return run_command(*outcome.matches, f.ctx);
}

TEST(TargetSetCommands, EachReadAsksItsRoute) {
  struct Case {
    std::string line;
    std::string path;
    std::string answer;
    std::string shown;  // a part of what is printed
  };
  const Case cases[] = {
      {"targets list", "/api/v1/targets",
       R"({"items":[{"name":"web","source":"push","connection":"cmdb","version":{"version":3,"count":7},"uses":["l/u"],"last_run":{"state":"held"}}]})",
       "held"},
      {"targets show web --q eu", "/api/v1/targets/web?q=eu",
       R"({"name":"web","source":"push","version":{"version":3},"total":1,"targets":[{"key":"k1","address":"10.0.0.1","name":"one","attrs":{}}]})",
       "10.0.0.1"},
      {"targets show web --version 2", "/api/v1/targets/web/versions/2",
       R"({"version":2,"count":1,"digest":"ab","created_at":"2026-01-01T00:00:00Z","targets":[{"key":"k9","address":"h9","name":"n","attrs":{}}]})",
       "k9"},
      {"targets versions web", "/api/v1/targets/web/versions",
       R"({"items":[{"version":4,"count":2,"run_id":null,"created_at":"2026-01-01T00:00:00Z"}]})", "4"},
      {"targets diff web 3 --against 1", "/api/v1/targets/web/versions/3/diff?against=1",
       R"({"version":3,"against":1,"added":[{"key":"new","address":"a"}],"removed":[{"key":"old","address":"b"}],"changed":[]})",
       "+ new a\n- old b\n"},
      {"targets runs web", "/api/v1/targets/web/runs",
       R"({"items":[{"id":"r1","trigger":"push","state":"applied","created_at":"2026-01-01T00:00:00Z"}]})",
       "applied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    td::testing::FakeCommandContext f;
    f.api->answer(200, c.answer, kJson);
    ASSERT_EQ(run_line(f, c.line), 0) << *f.err;
    ASSERT_EQ(f.api->requests.size(), 1u);
    EXPECT_EQ(f.api->requests[0].path, c.path);
    EXPECT_NE(f.out->find(c.shown), std::string::npos) << *f.out;
  }
}

TEST(MonitorCommands, ListShowAndRun) {
  {
    td::testing::FakeCommandContext f;
    f.api->answer(200,
                  R"({"items":[{"name":"home","test":"web","interval":"1m","runners":{"total":2,"passed":1,"failed":1,"error":0,"stale":0},"last_run_at":null}],"next_cursor":null})",
                  kJson);
    ASSERT_EQ(run_line(f, "monitor list --status failed"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/monitors?status=failed&limit=1000");
    EXPECT_NE(f.out->find("1/2 passed, 1 failed"), std::string::npos) << *f.out;
  }
  {
    td::testing::FakeCommandContext f;
    f.api->answer(200,
                  R"({"name":"home","test":"web","interval":"1m","timeout":null,"revision":4,"runner_states":[],"unplaced_reason":"no Taldrin Agent runner matches the selector"})",
                  kJson);
    ASSERT_EQ(run_line(f, "monitor show home"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/monitors/home");
    EXPECT_NE(f.out->find("no Taldrin Agent runner matches the selector"), std::string::npos);
  }
  {
    td::testing::FakeCommandContext f;
    f.api->answer(200,
                  R"({"items":[{"runner":{"id":"a","name":"runner-1"},"result":"unreachable","message":"gone","run_id":null,"duration_ms":null}]})",
                  kJson);
    ASSERT_EQ(run_line(f, "monitor run home --runner runner-1"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/monitors/home/runs");
    EXPECT_EQ(f.api->requests[0].body.value_or(""), R"({"runner":"runner-1"})");
    EXPECT_NE(f.out->find("runner-1"), std::string::npos);
    EXPECT_NE(f.out->find("unreachable"), std::string::npos);
  }
}

TEST(EnvironmentCommands, ListAndShow) {
  {
    td::testing::FakeCommandContext f;
    f.api->answer(200, R"({"items":[{"name":"prod","owner":"ops","value_names":["user"],"suites":[],"monitors":["home"]}],"next_cursor":null})",
                  kJson);
    ASSERT_EQ(run_line(f, "environment list"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/environments?limit=1000");
    EXPECT_NE(f.out->find("prod"), std::string::npos);
  }
  {
    td::testing::FakeCommandContext f;
    f.api->answer(200, R"({"name":"prod","owner":"ops","selector":null,"values":{},"suites":[],"monitors":[],"tests":[],"runners":[{"agent_id":"a1","host":"runner-1","labels":{}}]})",
                  kJson);
    ASSERT_EQ(run_line(f, "environment show prod"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/environments/prod");
    EXPECT_NE(f.out->find("runner-1"), std::string::npos) << *f.out;
  }
}

}  // namespace
}  // namespace td::commands
