#include "td-commands/cmds/connectors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "td-commands/api.hpp"
#include "testing/command_runs.hpp"

namespace td::commands {
namespace {

using td::testing::FakeCommandContext;
using td::testing::kJsonHeaders;
using td::testing::run_command_line;

constexpr std::string_view kConnectors =
    R"({"items": [{"id": "c-1", "name": "prod/agents", "online": true, "version": "1.2.0",
                   "assurance": "high", "instances": 3,
                   "last_seen_at": "2026-01-02T03:04:05.123Z"},
                  {"id": "c 2", "name": "dev/agents", "online": false}]})";

TEST(ConnectorCommands, ListShowsEachConnectorWithItsState) {
  FakeCommandContext f;
  f.api->answer(200, std::string(kConnectors), kJsonHeaders);
  ASSERT_EQ(run_command_line(f, "connector list"), 0) << *f.err;
  EXPECT_EQ(f.api->requests[0].path, "/api/v1/connectors");
  EXPECT_EQ(*f.out,
            "NAME         ONLINE  VERSION  ASSURANCE  INSTANCES  LAST SEEN\n"
            "prod/agents  yes     1.2.0    high       3          2026-01-02T03:04:05Z\n"
            "dev/agents   no      -        -          -          -\n");
}

TEST(ConnectorCommands, ANameIsLookedUpAnIdentifierIsSentAsTyped) {
  FakeCommandContext named;
  named.api->answer(200, std::string(kConnectors), kJsonHeaders);
  named.api->answer(200, R"({"name": "prod/agents", "id": "c-1"})", kJsonHeaders);
  ASSERT_EQ(run_command_line(named, "connector show prod/agents"), 0) << *named.err;
  ASSERT_EQ(named.api->requests.size(), 2u);
  EXPECT_EQ(named.api->requests[1].path, "/api/v1/connectors/c-1");

  FakeCommandContext by_id;
  by_id.api->answer(404, R"({"error": "not_found", "message": "no connector"})", kJsonHeaders);
  EXPECT_EQ(run_command_line(by_id, "connector show c?2"), 1);
  ASSERT_EQ(by_id.api->requests.size(), 1u);
  EXPECT_EQ(by_id.api->requests[0].path, "/api/v1/connectors/c%3F2");

  FakeCommandContext unknown;
  unknown.api->answer(200, std::string(kConnectors), kJsonHeaders);
  EXPECT_EQ(run_command_line(unknown, "connector forget prod/other"), 2);
  EXPECT_EQ(*unknown.err, "error: no connector prod/other\n");
  EXPECT_EQ(unknown.api->requests.size(), 1u);
}

TEST(ConnectorCommands, ForgetConfirmsWithTheNameAsTyped) {
  for (const bool json_mode : {false, true}) {
    FakeCommandContext f;
    f.api->answer(200, std::string(kConnectors), kJsonHeaders);
    f.api->answer(204);
    ASSERT_EQ(run_command_line(f, std::string(json_mode ? "-o json " : "") +
                                      "connector forget prod/agents"),
              0)
        << *f.err;
    ASSERT_EQ(f.api->requests.size(), 2u);
    EXPECT_EQ(f.api->requests[1].method, ApiMethod::DELETE);
    EXPECT_EQ(f.api->requests[1].path, "/api/v1/connectors/c-1");
    EXPECT_EQ(*f.out, json_mode ? "{\n  \"ok\": true\n}\n" : "forgot prod/agents\n");
  }
}

TEST(ConnectorCommands, ShowCountsPodsAndPrintsConditionsOnlyWhenThereAreSome) {
  FakeCommandContext f;
  f.api->answer(200, R"({"name": "prod/agents", "id": "c-1", "online": true,
      "workloads": [{"name": "edge", "managed": true, "replicas": 3, "ready_replicas": 2,
                     "pods": [{}, {}, {}]}, {"name": "bare"}],
      "conditions": [],
      "instance_list": [{"host": "pod-1", "workload": "edge", "health": "healthy",
                         "sync": "in_sync", "version": "0.40.0", "flags": ["restarting"]}]})",
                kJsonHeaders);
  ASSERT_EQ(run_command_line(f, "connector show c-1"), 0) << *f.err;
  EXPECT_EQ(*f.out,
            "name:      prod/agents\n"
            "id:        c-1\n"
            "online:    yes\n"
            "version:   -\n"
            "platform:  -\n"
            "assurance: -\n"
            "last seen: -\n"
            "\nworkloads:\n"
            "NAME  MANAGED  REPLICAS  READY  PODS\n"
            "edge  yes      3         2      3\n"
            "bare  -        -         -      0\n"
            "\ninstances:\n"
            "HOST   WORKLOAD  HEALTH   SYNC     VERSION  FLAGS\n"
            "pod-1  edge      healthy  in_sync  0.40.0   restarting\n");

  FakeCommandContext conditions;
  conditions.api->answer(200, R"({"conditions": [{"type": "Degraded", "message": "no quota"}]})",
                         kJsonHeaders);
  ASSERT_EQ(run_command_line(conditions, "connector show c-1"), 0) << *conditions.err;
  EXPECT_THAT(*conditions.out, ::testing::HasSubstr("\nconditions:\nTYPE      MESSAGE\n"
                                                    "Degraded  no quota\n\ninstances:\n"
                                                    "HOST  WORKLOAD  HEALTH  SYNC  VERSION  FLAGS\n"));
}

TEST(ConnectorCommands, WorkloadsShowReadinessAndTheDesiredVersion) {
  FakeCommandContext f;
  f.api->answer(200, R"({"items": [
      {"name": "edge", "state": "applied", "reason": null, "version": "stale",
       "applied": true, "removed": false, "status": {"ready_replicas": 2, "replicas": 3},
       "desired": {"spec": {"version": "0.40.0"}}},
      {"name": "new", "state": "pending", "reason": "waiting", "version": "stale"}]})",
                kJsonHeaders);
  ASSERT_EQ(run_command_line(f, "connector workloads"), 0) << *f.err;
  EXPECT_EQ(f.api->requests[0].path, "/api/v1/workloads");
  EXPECT_EQ(*f.out,
            "NAME  STATE    REASON   VERSION  APPLIED  READY  REMOVED\n"
            "edge  applied  -        0.40.0   yes      2/3    no\n"
            "new   pending  waiting  -        -        0/0    -\n");
}

}  // namespace
}  // namespace td::commands
