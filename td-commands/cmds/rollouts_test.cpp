#include "td-commands/cmds/rollouts.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "td-commands/runner.hpp"
#include "td-core/json_read.hpp"
#include "testing/command_lines.hpp"
#include "testing/fake_api_transport.hpp"

namespace td::commands {
namespace {

namespace json = boost::json;

using Headers = std::vector<std::pair<std::string, std::string>>;
const Headers kJson = {{"content-type", "application/json"}};

int run_line(td::testing::FakeCommandContext& f, const std::string& line) {
  auto outcome = lines::parse_line(line);
  EXPECT_TRUE(outcome.matches) << line;
  if (!outcome.matches) return -1;
  return run_command(*outcome.matches, f.ctx);
}

std::string body_text(const ApiRequest& request) {
  auto v = core::read_json(request.body.value_or("null"));
  return v ? json::serialize(*v) : "";
}

constexpr std::string_view kRollout = R"({
  "number": 3, "agent_kind": "alloy", "state": "halted", "halt_reason": "errors up",
  "from_revision": 4, "to_revision": 5, "current_stage": 1, "change_sets": [7, 8],
  "policy": "default", "created_at": "2026-01-02T03:04:05.5Z", "created_by": "ann",
  "stages": [
    {"idx": 0, "name": "canary", "state": "done", "agents_applied": 1, "agents_total": 1,
     "bake_time": "10m", "guardrails": [{"name": "errors", "value": 0.5, "threshold": 1, "ok": true}]},
    {"idx": 1, "name": "all", "state": "halted", "agents_applied": 2,
     "guardrails": [{"name": "errors", "value": 3, "threshold": 1, "ok": false},
                    {"name": "cpu", "threshold": 2}]},
    {"idx": 2, "name": "late"}]})";

TEST(RolloutCommands, ListShowStartAndActions) {
  {
    td::testing::FakeCommandContext f;
    f.api->answer(200, std::string(R"({"items": [)") + std::string(kRollout) + "]}", kJson);
    ASSERT_EQ(run_line(f, "rollout list --state running"), 0) << *f.err;
    EXPECT_TRUE(f.api->requests[0].path.starts_with("/api/v1/rollouts?state=running"));
    EXPECT_EQ(*f.out,
              "ROLLOUT  AGENT KIND  STATE   REVISIONS  STAGE  CREATED\n"
              "RO-3     alloy       halted  r4 \u2192 r5    all    2026-01-02T03:04:05Z\n");
  }
  {
    td::testing::FakeCommandContext f;
    f.api->answer(200, std::string(kRollout), kJson);
    ASSERT_EQ(run_line(f, "rollout show RO-3"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/rollouts/RO-3");
    EXPECT_EQ(*f.out,
              "rollout:     RO-3 alloy\n"
              "state:       halted: errors up\n"
              "revisions:   r4 \u2192 r5\n"
              "change sets: CS-7, CS-8\n"
              "policy:      default\n"
              "created:     2026-01-02T03:04:05Z by ann\n"
              "\n"
              "#  STAGE   STATE   APPLIED  BAKE  GUARDRAILS\n"
              "0  canary  done    1/1      10m   errors 0.50/1 ok\n"
              "1  all     halted  2/0      -     errors 3.00/1 BREACHED; cpu -/2 ?\n"
              "2  late    -       0/0      -     -\n");
  }
  {
    td::testing::FakeCommandContext f;
    f.api->answer(200, R"({"revision": 9})", kJson);
    f.api->answer(201, R"({"number": 4, "agent_kind": "alloy", "from_revision": 5,
                           "to_revision": 9})",
                  kJson);
    ASSERT_EQ(run_line(f, "rollout start alloy"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/spec/revisions/latest");
    EXPECT_EQ(body_text(f.api->requests[1]),
              R"({"agent_kind":"alloy","to_revision":9,"policy":null})");
    EXPECT_EQ(*f.out, "started RO-4 (alloy) r5 \u2192 r9\n");
  }
  struct Action {
    std::string line;
    std::string path;
    std::string body;
  };
  const std::vector<Action> actions = {
      {"rollout pause 3", "/api/v1/rollouts/3/pause", R"({"reason":null})"},
      {"rollout start-stage 3 --reason now", "/api/v1/rollouts/3/start-stage",
       R"({"reason":"now"})"},
      {"rollout abort a/b", "/api/v1/rollouts/a%2Fb/abort", R"({"reason":null})"},
  };
  for (const auto& a : actions) {
    SCOPED_TRACE(a.line);
    td::testing::FakeCommandContext f;
    f.api->answer(200, R"({"number": 3, "state": "paused"})", kJson);
    ASSERT_EQ(run_line(f, a.line), 0) << *f.err;
    EXPECT_EQ(f.api->requests[0].path, a.path);
    EXPECT_EQ(body_text(f.api->requests[0]), a.body);
    EXPECT_EQ(*f.out, "RO-3: paused\n");
  }
}

TEST(RolloutCommands, WaitPrintsChangedProgressAndEndsByState) {
  struct Case {
    std::string last_state;
    int status;
  };
  for (const auto& c : std::vector<Case>{{"completed", 0}, {"halted", 3}, {"aborted", 3}}) {
    SCOPED_TRACE(c.last_state);
    td::testing::FakeCommandContext f;
    const std::string running =
        R"({"number": 3, "state": "running", "current_stage": 0,
            "stages": [{"name": "canary", "state": "running", "agents_applied": 1,
                        "agents_total": 4}]})";
    f.api->answer(200, running, kJson);
    f.api->answer(200, running, kJson);
    f.api->answer(200, R"({"number": 3, "state": ")" + c.last_state + R"(", "stages": []})", kJson);
    EXPECT_EQ(run_line(f, "rollout wait 3"), c.status) << *f.err;
    EXPECT_EQ(*f.err, "RO-3 running: stage canary running 1/4\nRO-3 " + c.last_state + "\n");
    EXPECT_EQ(f.pauses.size(), 2u);
    EXPECT_TRUE(f.out->starts_with("rollout:     RO-3 -\nstate:       " + c.last_state + "\n"))
        << *f.out;
  }
}

TEST(PinCommands, CreateRefusalsBeforeAnyRequest) {
  struct Case {
    std::string line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"pin create --revision 3 --reason r --agent h --kind alloy --kind vector",
       "an agent pin takes one --kind"},
      {"pin create --revision 3 --reason r --selector site=ams", "a selector pin needs --kind"},
      {"pin create --revision 3 --reason r", "give --selector with --kind, or --agent HOST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    td::testing::FakeCommandContext f;
    EXPECT_EQ(run_line(f, c.line), 1);
    EXPECT_EQ(*f.err, "error: " + c.error + "\n");
    EXPECT_TRUE(f.api->requests.empty());
  }
}

TEST(PinCommands, CreateListDeleteAndReleases) {
  {
    td::testing::FakeCommandContext f;
    f.api->answer(201, R"({"id": "p1", "revision": 3, "agents": 2})", kJson);
    ASSERT_EQ(run_line(f,
                       "pin create --revision 3 --reason hold --selector site=ams --kind alloy "
                       "--kind vector --until 2026-02-01T00:00:00Z"),
              0)
        << *f.err;
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/pins");
    const std::string body = body_text(f.api->requests[0]);
    EXPECT_TRUE(body.starts_with(R"({"revision":3,"reason":"hold","starts_at":null,)"
                                 R"("expires_at":"2026-02-01T00:00:00Z","selector":{)"))
        << body;
    EXPECT_TRUE(body.ends_with(R"(,"agent_kinds":["alloy","vector"]})")) << body;
    EXPECT_EQ(*f.out, "pin p1 to r3: 2 agent(s)\n");
  }
  {
    td::testing::FakeCommandContext f;
    f.api->answer(200, R"({"items": [
        {"id": "p1", "revision": 3, "agent_id": "a-1", "agents": 1, "active_now": true,
         "reason": "one"},
        {"id": "p2", "revision": 4, "agent_kinds": ["alloy"], "selector": {}, "agents": 0,
         "active_now": false, "starts_at": "2026-01-02T03:04:05Z"},
        {"id": "p3", "revision": 5, "agent_kinds": ["vector"], "selector": "site=ams",
         "agents": 2}]})",
                  kJson);
    ASSERT_EQ(run_line(f, "pin list"), 0) << *f.err;
    EXPECT_EQ(
        *f.out,
        "ID  REVISION  TARGET             AGENTS  ACTIVE  FROM                  UNTIL  REASON\n"
        "p1  r3        agent a-1          1       yes     -                     -      one\n"
        "p2  r4        alloy (all hosts)  0       no      2026-01-02T03:04:05Z  -      -\n"
        "p3  r5        vector site=ams    2       -       -                     -      -\n");
  }
  {
    td::testing::FakeCommandContext f;
    f.api->answer(204, "", {});
    ASSERT_EQ(run_line(f, "pin delete p%201 --output json"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/pins/p%25201");
    EXPECT_EQ(*f.out, "{\n  \"deleted\": \"p%201\"\n}\n");
  }
  {
    td::testing::FakeCommandContext f;
    f.api->answer(200, R"({"items": [{"agent_kind": "alloy", "revision": 5, "rollout_id": "r",
                                      "set_at": "2026-01-02T03:04:05Z"}]})",
                  kJson);
    ASSERT_EQ(run_line(f, "releases"), 0) << *f.err;
    EXPECT_EQ(*f.out,
              "AGENT KIND  REVISION  ROLLOUT  SET\n"
              "alloy       5         r        2026-01-02T03:04:05Z\n");
  }
}

}  // namespace
}  // namespace td::commands
