// The Telegraf telemetry endpoint: only instances send telemetry, and an
// instance's report goes to the intake.

#include "td-api/agent/telegraf/telemetry.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "td-api/telemetry/store.hpp"
#include "td-core/encoding.hpp"
#include "testing/fake_http.hpp"
#include "testing/telegraf_app.hpp"

namespace td::api::agent::telegraf {
namespace {

class TelegrafTelemetryRoute : public td::testing::TelegrafAppTest {};

// Tells three callers apart: a class token is known but not allowed (403), an unknown credential
// is not authenticated (401), and an instance is accepted (202).
TEST_F(TelegrafTelemetryRoute, ClassTokensAreRefusedAndInstancesReachTheIntake) {
  const std::string body = R"({"metrics":[]})";
  auto token = class_token();
  auto refused = call("POST", "/agent/v1/telegraf/telemetry", {bearer(token.text)}, body);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(problem(refused), "authz.denied: class instances send no telemetry");

  // The credential has the right form for Telegraf but was never stored for an agent.
  auto unknown = call("POST", "/agent/v1/telegraf/telemetry",
                      {bearer(generate_agent_credential(core::AgentKind::telegraf))}, body);
  EXPECT_EQ(unknown.status, 401);

  // Without a telemetry store the intake takes the report and drops it.
  auto instance = telegraf_agent();
  auto taken = call("POST", "/agent/v1/telegraf/telemetry", {bearer(instance.credential)}, body);
  EXPECT_EQ(taken.status, 202) << taken.body;
  EXPECT_EQ(taken.body, "");
}

// Follows one gathered count from the post to the import request that the fake store receives.
TEST_F(TelegrafTelemetryRoute, AnInstancesStatisticsAreForwardedToTheStore) {
  td::testing::FakeHttpServer fake;
  auto store = telemetry::TelemetryStore::open(fake.url("/vm"), std::nullopt);
  ASSERT_TRUE(store) << store.error();
  // Replaces the missing store on the shared state before the post, since without one the report
  // would be dropped.
  state_->telemetry_store = *store;

  const auto instance = telegraf_agent();
  // The second input carries the telemetry alias and the "self" tag, which the posted metric
  // repeats; the X-Taldrin-Artifact header below has to match this hash.
  const auto hash = artifact(
      "[[inputs.cpu]]\n\n[[inputs.internal]]\nalias = \"taldrin-telemetry\"\ninterval = "
      "\"10s\"\n[inputs.internal.tags]\ntaldrin_telemetry = \"self\"\n");
  // Dated an hour back so that a metric stamped with the current time falls after the artifact was
  // applied.
  sql("UPDATE agent_instance SET applied_artifact = $2, applied_at = now() - interval '1 hour' "
      "WHERE id = $1",
      instance.id, hash);
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto taken = call(
      "POST", "/agent/v1/telegraf/telemetry",
      {bearer(instance.credential), "X-Taldrin-Telemetry-Version: 1",
       "X-Taldrin-Artifact: " + core::hex_encode(hash), "Content-Type: application/json"},
      fmt::format(R"({{"metrics":[{{"name":"internal_gather","tags":{{"taldrin_telemetry":"self",)"
                  R"("input":"cpu"}},"fields":{{"metrics_gathered":5}},"timestamp":{}}}]}})",
                  now_ms));
  ASSERT_EQ(taken.status, 202) << taken.body;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // The 202 does not wait for the forwarding, so the test polls for up to a minute; the assertion
  // after it reports a timeout.
  while (fake.requests().empty() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(fake.requests().size(), 1u);
  const std::string body = fake.requests().front().body;
  // The single metrics_gathered value of 5 shows up as received for the component, and a sent
  // total is written too.
  for (const char* expected :
       {R"("__name__":"telegraf_component_received_metrics_total","component_id":"inputs.cpu")",
        R"("__name__":"telegraf_component_sent_metrics_total")", R"("values":[5.0])"})
    EXPECT_NE(body.find(expected), std::string::npos) << expected << "\n" << body;
  EXPECT_NE(body.find(instance.id.to_string()), std::string::npos);
}

}  // namespace
}  // namespace td::api::agent::telegraf
