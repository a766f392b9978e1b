// An agent's pipeline and a tap of it on the real `taldrin serve`, with a
// fake Prometheus query API as the telemetry store: the graph of what the
// agent applied, its history once its configuration exports telemetry,
// and the events a tap collects from the agent.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-core/encoding.hpp"
#include "td-store/artifacts.hpp"
#include "testing/api_app.hpp"
#include "testing/enrollment_tokens.hpp"
#include "testing/fake_http.hpp"
#include "testing/served_program.hpp"
#include "testing/sign_in.hpp"
#include "testing/spec_revision.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
namespace json = boost::json;

constexpr std::string_view USER_AGENT =
    "User-Agent: Vector/0.58.0 (x86_64-unknown-linux-gnu 1234567 2025-01-01)";

// What the agent is given to run: a source and a sink, then the same with
// the export of its own telemetry every 15 seconds.
constexpr std::string_view WITHOUT_TELEMETRY =
    "# instance sources.host_logs\n[sources.host_logs]\ntype = \"journald\"\n\n"
    "# instance sinks.archive\n[sinks.archive]\ntype = \"console\"\ninputs = [\"host_logs\"]\n";
constexpr std::string_view WITH_TELEMETRY =
    "# instance sources.host_logs\n[sources.host_logs]\ntype = \"journald\"\n\n"
    "# instance sinks.archive\n[sinks.archive]\ntype = \"console\"\ninputs = [\"host_logs\"]\n\n"
    "[sources.taldrin_telemetry]\ntype = \"internal_metrics\"\nscrape_interval_secs = 15\n";

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class PipelinesServed : public ServedProgramTest {
 protected:
  std::string extra_config() const override {
    return fmt::format("agent_url = \"http://127.0.0.1:{}\"\n[telemetry]\nurl = \"{}\"\n", agent_,
                       store_.url(""));
  }

  void SetUp() override {
    // The store answers the newest sample as just now, and one series of
    // the source over the last minutes.
    store_.set_handler([](const SeenRequest& r) -> Answer {
      const std::int64_t now = unix_now();
      if (r.target.starts_with("/api/v1/query_range")) {
        json::array values;
        for (int i = 0; i < 8; ++i) values.push_back(json::array{now - 105 + 15 * i, "2"});
        json::object series{{"metric", json::object{{"component_id", "host_logs"},
                                                    {"component_type", "journald"}}},
                            {"values", values}};
        return {200, json::serialize(json::object{
                         {"status", "success"},
                         {"data", json::object{{"resultType", "matrix"},
                                               {"result", json::array{series}}}}})};
      }
      if (r.target.starts_with("/api/v1/query"))
        return {200, json::serialize(json::object{
                         {"status", "success"},
                         {"data",
                          json::object{{"resultType", "vector"},
                                       {"result", json::array{json::object{
                                                      {"metric", json::object{}},
                                                      {"value", json::array{now, std::to_string(now + 1)}}}}}}}})};
      return {200, "{}"};
    });
    ServedProgramTest::SetUp();
    if (HasFatalFailure()) return;
    admin_.emplace(management_);
    ASSERT_TRUE(admin_->ok());
  }

  HttpReply agent_post(std::string_view path, std::string body, std::vector<std::string> headers) {
    headers.push_back("Content-Type: application/json");
    headers.push_back(std::string(USER_AGENT));
    return http_fetch(agent_url(path),
                      {.method = "POST", .headers = std::move(headers), .body = std::move(body)});
  }

  FakeHttpServer store_;
  std::optional<AdminSession> admin_;
};

TEST_F(PipelinesServed, TheGraphItsHistoryAndATap) {
  // The administrator allows taps of Vector agents.
  write_spec_files(*pool_, tenant_,
                   {{"settings/vector.toml",
                     "apiVersion = \"v1\"\nkind = \"Settings\"\n[metadata]\nname = \"vector\"\n"
                     "owner = \"ops\"\n[spec]\n[spec.tap]\nenabled = true\n"}});
  const std::string token =
      issue_enrollment_token(*admin_, R"({"name":"edge","agent_kind":"vector"})");
  auto enrolled =
      agent_post("/agent/v1/vector/enroll",
                 R"({"hostname":"edge-1","os":"linux","vector_version":"0.58.0"})",
                 {"Authorization: Bearer " + token});
  ASSERT_EQ(enrolled.status, 201) << enrolled.body;
  const std::string auth =
      "Authorization: Bearer " + std::string(json::parse(enrolled.body).at("token").as_string());
  const std::string external(json::parse(enrolled.body).at("instance_id").as_string());
  const auto agent_id = in_tenant([&](store::Tx& tx) {
    return tx.query_value<core::Uuid>("SELECT id FROM agent_instance WHERE external_id = $1",
                                      external);
  });

  // Enrollment asks the controllers to render the agent's configuration;
  // what the test serves it below comes after that, or the render would
  // undo it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (in_tenant([&](store::Tx& tx) {
    return tx.query_value<bool>(
        "SELECT desired_artifact IS NULL FROM agent_instance WHERE id = $1", agent_id);
  })) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no render after enrollment";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // It was served a configuration that exports none of its own
  // telemetry, and reports it applied.
  const std::string rendered = in_tenant([&](store::Tx& tx) -> store::StoreResult<std::string> {
    auto digest = store::insert_artifact(tx, tenant_, core::AgentKind::vector, WITHOUT_TELEMETRY, {});
    if (!digest) return std::unexpected(digest.error());
    core::Bytes bytes(digest->begin(), digest->end());
    auto set = tx.execute(
        "UPDATE agent_instance SET desired_artifact = $1, served_artifact = $1, served_at = now() "
        "WHERE id = $2",
        bytes, agent_id);
    if (!set) return std::unexpected(set.error());
    return core::hex_encode(bytes);
  });
  ASSERT_EQ(agent_post("/agent/v1/vector/heartbeat", "[]", {auth, "X-Taldrin-Artifact: " + rendered})
                .status,
            202);
  const std::string pipeline = "/api/v1/agents/" + agent_id.to_string() + "/pipeline";
  auto graph = admin_->ask("GET", pipeline);
  ASSERT_EQ(graph.status, 200) << graph.body;
  EXPECT_EQ(json::parse(graph.body).at("artifact_hash"), json::value(rendered));
  EXPECT_EQ(json::parse(graph.body).at("history_status"), "disabled") << graph.body;

  // Then it is served one that does.
  const core::Bytes hash = in_tenant([&](store::Tx& tx) -> store::StoreResult<core::Bytes> {
    auto digest = store::insert_artifact(tx, tenant_, core::AgentKind::vector, WITH_TELEMETRY, {});
    if (!digest) return std::unexpected(digest.error());
    core::Bytes bytes(digest->begin(), digest->end());
    auto set = tx.execute(
        "UPDATE agent_instance SET desired_artifact = $1 WHERE id = $2", bytes, agent_id);
    if (!set) return std::unexpected(set.error());
    return bytes;
  });

  // A tap of its source.
  auto started = admin_->ask("POST", "/api/v1/agents/" + agent_id.to_string() + "/taps",
                             R"({"outputs":["host_logs"],"seconds":30})");
  ASSERT_EQ(started.status, 201) << started.body;
  const std::string session(json::parse(started.body).at("id").as_string());

  // Its next poll takes the tap with the new configuration, which it then
  // reports applied.
  auto config = http_fetch(agent_url("/agent/v1/vector/config"), {.headers = {auth}});
  ASSERT_EQ(config.status, 200) << config.body;
  ASSERT_EQ(agent_post("/agent/v1/vector/heartbeat", "[]",
                       {auth, "X-Taldrin-Artifact: " + core::hex_encode(hash)})
                .status,
            202);

  graph = admin_->ask("GET", pipeline + "?minutes=5");
  ASSERT_EQ(graph.status, 200) << graph.body;
  const auto view = json::parse(graph.body);
  EXPECT_EQ(view.at("history_status"), "available") << graph.body;
  EXPECT_EQ(view.at("topology").at("telemetry_interval_seconds"), 15);
  ASSERT_EQ(view.at("series").as_array().size(), 1u) << graph.body;
  EXPECT_EQ(view.at("series").at(0).at("component_id"), "host_logs");
  bool range_asked = false;
  for (const auto& seen : store_.requests())
    if (seen.target.starts_with("/api/v1/query_range") &&
        seen.target.find(agent_id.to_string()) != std::string::npos)
      range_asked = true;
  EXPECT_TRUE(range_asked);

  // The agent's tap branch posts what it sampled; the user reads it.
  auto posted = agent_post("/agent/v1/vector/tap/" + session,
                           R"([{"taldrin_tap":0,"log":{"message":"hello"}}])", {auth});
  EXPECT_EQ(posted.status, 202) << posted.body;
  auto read = admin_->ask("GET", "/api/v1/agents/" + agent_id.to_string() + "/taps/" + session);
  ASSERT_EQ(read.status, 200) << read.body;
  const auto tap = json::parse(read.body);
  EXPECT_EQ(tap.at("state"), "running");
  ASSERT_EQ(tap.at("events").as_array().size(), 1u) << read.body;
  EXPECT_EQ(tap.at("events").at(0).at("event").at("event"),
            json::parse(R"({"log":{"message":"hello"}})"));
  EXPECT_EQ(tap.at("next"), 1);
  EXPECT_TRUE(tap.at("started_at").is_string());
}

}  // namespace
}  // namespace td::taldrin
