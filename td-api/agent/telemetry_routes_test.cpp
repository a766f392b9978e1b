// The Telegraf telemetry endpoint: only instances send telemetry, and an
// instance's report goes to the intake.

#include "td-api/agent/telemetry_routes.hpp"

#include <gtest/gtest.h>

#include "testing/telegraf_app.hpp"

namespace td::api::agent {
namespace {

class TelegrafTelemetryRoute : public td::testing::TelegrafAppTest {};

TEST_F(TelegrafTelemetryRoute, ClassTokensAreRefusedAndInstancesReachTheIntake) {
  const std::string body = R"({"metrics":[]})";
  auto token = class_token();
  auto refused = call("POST", "/agent/v1/telegraf/telemetry", {bearer(token.text)}, body);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(problem(refused), "authz.denied: class instances send no telemetry");

  auto unknown = call("POST", "/agent/v1/telegraf/telemetry",
                      {bearer(generate_agent_credential(core::AgentKind::telegraf))}, body);
  EXPECT_EQ(unknown.status, 401);

  // Without a telemetry store the intake takes the report and drops it.
  auto instance = telegraf_agent();
  auto taken = call("POST", "/agent/v1/telegraf/telemetry", {bearer(instance.credential)}, body);
  EXPECT_EQ(taken.status, 202) << taken.body;
  EXPECT_EQ(taken.body, "");
}

}  // namespace
}  // namespace td::api::agent
