#include "td-commands/cmds/secrets.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "td-core/api/secret_values.hpp"
#include "td-core/record/core.hpp"
#include "testing/command_runs.hpp"
#include "testing/files.hpp"

namespace td::commands {
namespace {

namespace json = boost::json;
using td::testing::FakeCommandContext;
using td::testing::kJsonHeaders;
using td::testing::request_body;
using td::testing::run_command_line;

TEST(SecretValue, OneLineEndIsDroppedFromStandardInput) {
  struct Case {
    std::string input;
    std::string sent;
  };
  for (const auto& c : std::vector<Case>{{"hook\n", "hook"},
                                         {"hook\n\n", "hook\n"},
                                         {"hook\r\n", "hook"},
                                         {"hook\r", "hook\r"},
                                         {"  spaced  ", "  spaced  "}}) {
    SCOPED_TRACE(c.input);
    FakeCommandContext f;
    f.ctx.input = std::make_unique<TextInput>(c.input);
    f.api->answer(201, R"({"version": 4})", kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "secret set ALERT_HOOK"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/secrets/ALERT_HOOK/versions");
    const json::value body = request_body(f.api->requests[0]);
    EXPECT_EQ(body, (json::object{{"value", c.sent}, {"comment", nullptr}}));
    EXPECT_TRUE(core::from_json<api::WriteValue>(body));
    // The version is the server's; nothing is prompted on a pipe.
    EXPECT_EQ(*f.out, "ALERT_HOOK: version 4 written\n");
    EXPECT_EQ(*f.err, "");
  }
  for (std::string empty : {"", "\n", "\r\n"}) {
    FakeCommandContext f;
    f.ctx.input = std::make_unique<TextInput>(empty);
    EXPECT_EQ(run_command_line(f, "secret set ALERT_HOOK"), 2);
    EXPECT_EQ(*f.err, "error: empty secret value\n");
    EXPECT_TRUE(f.api->requests.empty());
  }
}

TEST(SecretValue, AFileIsSentAsStoredAndATerminalIsPrompted) {
  td::testing::TempDir dir("secret-");
  td::testing::spit(dir.path() / "v.txt", "from file\n");
  {
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    f.api->answer(200, R"({"name": "ALERT_HOOK"})", kJsonHeaders);
    ASSERT_EQ(
        run_command_line(f, "secret set ALERT_HOOK --from-file v.txt --change-set 42 -m rotated"),
        0)
        << *f.err;
    EXPECT_EQ(f.api->requests[0].method, ApiMethod::PUT);
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/change-sets/42/secrets/ALERT_HOOK");
    EXPECT_EQ(request_body(f.api->requests[0]),
              (json::object{{"value", "from file\n"}, {"comment", "rotated"}}));
    EXPECT_EQ(*f.out, "ALERT_HOOK: value staged in 42; its merge writes it\n");
  }
  {
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    EXPECT_EQ(run_command_line(f, "secret set ALERT_HOOK --from-file nope.txt"), 1);
    EXPECT_EQ(*f.err, "error: nope.txt: No such file or directory\n");
    EXPECT_TRUE(f.api->requests.empty());
  }
  {
    FakeCommandContext f;
    f.ctx.input_is_terminal = true;
    f.ctx.input = std::make_unique<TextInput>("typed\n");
    f.api->answer(201, R"({"version": 1})", kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "secret set db"), 0) << *f.err;
    EXPECT_EQ(*f.err, "value of db (end with Ctrl-D):\n");
    EXPECT_EQ(request_body(f.api->requests[0]).at("value"), "typed");
  }
}

TEST(SecretCommands, ListShowDisableAndDeliveries) {
  {
    FakeCommandContext f;
    f.api->answer(200, R"({"items": [{"name": "db", "owner": "ops", "current_version": 2,
                                      "min_assurance": "token",
                                      "referenced_by": {"spec_objects": ["Layer/a"], "agents": 3}}]})",
                  kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "secret list --unset --owner ops"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/secrets?owner=ops&unset=true");
    EXPECT_EQ(*f.out,
              "NAME  OWNER  CURRENT  MIN ASSURANCE  SPEC REFS  AGENTS\n"
              "db    ops    2        token          Layer/a    3\n");
    FakeCommandContext plain;
    plain.api->answer(200, R"({"items": []})", kJsonHeaders);
    ASSERT_EQ(run_command_line(plain, "secret list"), 0);
    EXPECT_EQ(plain.api->requests[0].path, "/api/v1/secrets");
  }
  {
    FakeCommandContext f;
    f.api->answer(
        200,
        R"({"name": "db pass", "owner": "ops", "grant": {"selector": {"matchLabels": {"env": "prod"}}},
                           "current_version": 2,
                           "referenced_by": {"spec_objects": [], "agents": 0},
                           "versions": [{"version": 2, "state": "active", "created_by": "ann",
                                         "created_at": "2026-01-02T03:04:05.5Z", "comment": null}]})",
        kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "secret show db%20pass"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/secrets/db%2520pass");
    EXPECT_EQ(*f.out,
              "name:            db pass\n"
              "owner:           ops\n"
              "description:     -\n"
              "min assurance:   -\n"
              "grant:           selector=matchLabels=env=prod\n"
              "current version: 2\n"
              "referenced by:   -\n"
              "agents:          0\n"
              "\n"
              "VERSION  STATE   BY   AT                    COMMENT\n"
              "2        active  ann  2026-01-02T03:04:05Z  -\n");
  }
  {
    FakeCommandContext f;
    f.api->answer(200, R"({"version": 9})", kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "secret disable db 3"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/secrets/db/versions/3/disable");
    EXPECT_EQ(request_body(f.api->requests[0]), json::object{});
    // The version as given, not the answer's.
    EXPECT_EQ(*f.out, "db: version 3 disabled\n");
  }
  // However the whole number was written, it is sent and shown in decimal.
  for (const char* typed : {"007", "+7"}) {
    FakeCommandContext f;
    f.api->answer(200, R"({"version": 9})", kJsonHeaders);
    ASSERT_EQ(run_command_line(f, std::string("secret disable db ") + typed), 0) << *f.err;
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/secrets/db/versions/7/disable");
    EXPECT_EQ(*f.out, "db: version 7 disabled\n");
  }
  {
    FakeCommandContext f;
    f.api->answer(200, R"({"items": [{"ts": "2026-01-02T03:04:05Z", "version": 1, "host": "web-1",
                                      "agent_id": "a1", "channel": "config", "assurance": "mtls"}],
                           "next_cursor": null})",
                  kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "secret deliveries db"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/secrets/db/deliveries?limit=1000");
    EXPECT_EQ(*f.out,
              "TIME                  VERSION  HOST   AGENT  CHANNEL  ASSURANCE\n"
              "2026-01-02T03:04:05Z  1        web-1  a1     config   mtls\n");
  }
}

}  // namespace
}  // namespace td::commands
