// A Vector agent's life on the real `taldrin serve`, as its installer and
// its module-owned pipelines speak to the agent listener: enrollment with
// the bootstrap as TOML, a heartbeat naming the artifact it runs, and the
// events of a tap.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-core/encoding.hpp"
#include "td-store/agents_sessions.hpp"
#include "td-store/artifacts.hpp"
#include "testing/api_app.hpp"
#include "testing/enrollment_tokens.hpp"
#include "testing/served_program.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
using core::Uuid;

class VectorAgent : public ServedProgramTest {
 protected:
  // The address enrollment hands out, with a trailing slash to drop.
  std::string extra_config() const override {
    return fmt::format("agent_url = \"http://127.0.0.1:{}/\"\n", agent_);
  }

  HttpReply post(std::string_view path, std::string body, std::vector<std::string> headers) {
    headers.push_back("Content-Type: application/json");
    headers.push_back("User-Agent: Vector/0.46.1 (x86_64-unknown-linux-gnu 1234567 2025-01-01)");
    return http_fetch(fmt::format("http://127.0.0.1:{}{}", agent_, path),
                      {.method = "POST", .headers = std::move(headers), .body = std::move(body)});
  }
};

TEST_F(VectorAgent, EnrollsReportsAndFeedsATap) {
  const std::string token =
      issue_enrollment_token(management_, R"({"name":"vector","agent_kind":"vector"})");

  // The installer asks for the bare bootstrap.
  auto enrolled = post("/agent/v1/vector/enroll",
                       R"({"hostname":"edge-1","instance_id":"edge-1-vector","os":"linux"})",
                       {"Authorization: Bearer " + token, "Accept: application/toml"});
  ASSERT_EQ(enrolled.status, 201) << enrolled.body;
  EXPECT_EQ(enrolled.header("content-type"), "application/toml");
  const std::string url_line =
      fmt::format("url = \"http://127.0.0.1:{}/agent/v1/vector/config\"\n", agent_);
  EXPECT_NE(enrolled.body.find(url_line), std::string::npos) << enrolled.body;
  const std::string marker = "Authorization = \"Bearer ";
  const auto at = enrolled.body.find(marker);
  ASSERT_NE(at, std::string::npos);
  const std::string credential = enrolled.body.substr(
      at + marker.size(), enrolled.body.find('"', at + marker.size()) - at - marker.size());
  ASSERT_TRUE(credential.starts_with("tdv_")) << credential;
  const std::string auth = "Authorization: Bearer " + credential;

  // Enrollment asks the controllers to reconcile the tenant, which gives the
  // agent the desired artifact of the (empty) spec; the artifact below
  // replaces it only after that, or the reconcile would undo it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (in_tenant([&](store::Tx& tx) {
    return tx.query_value<bool>(
        "SELECT desired_artifact IS NULL FROM agent_instance WHERE external_id = 'edge-1-vector'");
  })) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no reconcile after enrollment";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // What the server served it, as the delivery would have recorded it.
  const std::string content =
      "# instance sources.host_logs\n[sources.host_logs]\ntype = \"journald\"\n\n"
      "# instance sinks.archive\n[sinks.archive]\ntype = \"console\"\ninputs = [\"host_logs\"]\n";
  const core::Bytes hash = in_tenant([&](store::Tx& tx) -> store::StoreResult<core::Bytes> {
    auto digest = store::insert_artifact(tx, tenant_, core::AgentKind::vector, content, {});
    if (!digest) return std::unexpected(digest.error());
    core::Bytes bytes(digest->begin(), digest->end());
    auto set = tx.execute(
        "UPDATE agent_instance SET desired_artifact = $1, served_artifact = $1, served_at = now() "
        "WHERE external_id = 'edge-1-vector'",
        bytes);
    if (!set) return std::unexpected(set.error());
    return bytes;
  });

  auto beat = post("/agent/v1/vector/heartbeat",
                   R"([{"name":"uptime_seconds","gauge":{"value":9}},)"
                   R"({"message":"sink failed","metadata":{"level":"ERROR"},)"
                   R"("vector":{"component_id":"archive"}}])",
                   {auth, "X-Taldrin-Artifact: " + core::hex_encode(hash)});
  ASSERT_EQ(beat.status, 202) << beat.body;
  // The beat reports a new version, which asks for a reconcile; that may
  // replace the desired artifact set above by the rendered one, and the
  // agent is then rightly updating towards it. Against the artifact it
  // reported, it is in sync.
  EXPECT_EQ(in_tenant([&](store::Tx& tx) {
              return tx.query_value<std::string>(
                  "SELECT concat_ws(' ', a.health, CASE WHEN a.desired_artifact = $1 "
                  "THEN a.sync::text WHEN a.sync = 'updating' THEN 'in_sync' "
                  "ELSE 'moved on, ' || a.sync END, a.version_raw, "
                  "a.facts->>'uptime_seconds', l.instance_key) FROM agent_instance a "
                  "JOIN agent_log_entry l ON l.agent_instance_id = a.id "
                  "WHERE a.external_id = 'edge-1-vector' AND a.applied_artifact = $1",
                  hash);
            }),
            "degraded in_sync 0.46.1 9.0 sinks.archive");

  // A tap over the source: its branch posts the events it copied.
  auto root = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
    return tx.query_value<Uuid>("SELECT id FROM app_user ORDER BY created_at LIMIT 1");
  });
  ASSERT_TRUE(root) << root.error().message;
  const Uuid session = in_tenant([&](store::Tx& tx) -> store::StoreResult<Uuid> {
    auto agent =
        tx.query_value<Uuid>("SELECT id FROM agent_instance WHERE external_id = 'edge-1-vector'");
    if (!agent) return std::unexpected(agent.error());
    store::NewAgentSession s;
    s.agent_instance_id = *agent;
    s.body = boost::json::parse(R"({"outputs_patterns":["host_logs"],"max_events":10})");
    s.created_by = *root;
    s.expires_at = core::now() + std::chrono::hours(1);
    auto made = store::insert_agent_session(tx, tenant_, s);
    if (!made) return std::unexpected(made.error());
    auto claimed = store::claim_agent_session(tx, tenant_, *agent);
    if (!claimed) return std::unexpected(claimed.error());
    return made->id;
  });
  auto tapped = post("/agent/v1/vector/tap/" + session.to_string(),
                     R"([{"taldrin_tap":0,"log":{"message":"hello"}}])", {auth});
  EXPECT_EQ(tapped.status, 202) << tapped.body;
  EXPECT_EQ(in_tenant([&](store::Tx& tx) {
              return tx.query_value<std::string>(
                  "SELECT event::text FROM tap_sample WHERE session_id = $1", session);
            }),
            R"({"component_id":"host_logs","component_kind":"source",)"
            R"("component_type":"journald","event":{"log":{"message":"hello"}}})");
}

}  // namespace
}  // namespace td::taldrin
