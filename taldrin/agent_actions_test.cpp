// What an operator does to agents on the real `taldrin serve`, as a new
// administrator would: a Vector agent and an Alloy collector enroll with
// tokens made through the management API; a merged layer cannot be
// rendered for the Vector one; it is quarantined (its configuration held
// back) and released; the collector is forgotten and its
// credential stops working; a pending agent is approved with a label, a
// bulk request names an unknown agent, a credential is revoked, a SETTINGS
// action reaches an Elastic agent's Fleet check-in, and a viewer may not
// operate agents. The audit trail holds each step.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "testing/alloy_wire.hpp"
#include "testing/enrollment_tokens.hpp"
#include "testing/served_fleet.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
using td::testing::alloy_wire::bytes_field;
namespace json = boost::json;
namespace wire = td::testing::alloy_wire;

// A Vector layer for every agent; `sink` is its console sink's options.
std::string vector_layer(std::string_view sink, std::string_view more = {}) {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"out\"\nowner = "
      "\"admins\"\n\n[spec]\nprecedence = 10\nagentKind = \"vector\"\nselector = {{}}\n\n"
      "[spec.instances.\"sinks.console.out\".options]\n{}\n{}",
      sink, more);
}

class AgentActionsServed : public ServedFleetTest {
 protected:
  // Enrolls a Vector agent on its own host with the token; the answer.
  HttpReply enroll_vector(const std::string& token, std::string_view host) {
    return enroll_agent("vector", token,
                        fmt::format(R"({{"hostname":"{}","instance_id":"{}-vector","os":"linux",)"
                                    R"("vector_version":"0.58.0"}})",
                                    host, host),
                        {"User-Agent: Vector/0.58.0 (x86_64-unknown-linux-gnu)"});
  }

  HttpReply alloy_heartbeat(const std::string& credential) {
    return agent_post(
        "/agent/v1/alloy/heartbeat",
        wire::remote_write_body(
            {wire::series({{"__name__", "alloy_build_info"}, {"version", "v1.6.2"}}, {{1, 10}})}),
        {"Content-Type: application/x-protobuf", "Content-Encoding: snappy",
         "X-Prometheus-Remote-Write-Version: 0.1.0", "Authorization: Bearer " + credential});
  }

  HttpReply fleet_post(std::string_view path, std::string body, const std::string& key) {
    return agent_post(path, std::move(body),
                      {"Authorization: ApiKey " + key, "Content-Type: application/json",
                       "User-Agent: Elastic Agent v8.15.0"});
  }

  // Creates, validates, submits, has reviewed and merges change set
  // `number` that writes the layer.
  void merge_layer(int number, const std::string& layer, const std::string& approver) {
    ASSERT_NO_FATAL_FAILURE(merge_change_set(*admin_, *server_,
                                             {.number = number,
                                              .title = "console sink",
                                              .path = "layers/out.toml",
                                              .content = layer,
                                              .approver = approver,
                                              .validated = {}}));
  }
};

TEST_F(AgentActionsServed, OperatorsQuarantineReleaseForgetApproveAndQueueActions) {
  const std::string approver = seed_approver(*pool_, tenant_);
  // A console sink with no inputs, which the Vector renderer refuses,
  // merged before any Vector enrolls.
  ASSERT_NO_FATAL_FAILURE(merge_layer(1, vector_layer("target = \"stdout\""), approver));

  const std::string vector_token =
      issue_enrollment_token(*admin_, R"({"name":"vectors","agent_kind":"vector"})");
  const std::string alloy_token =
      issue_enrollment_token(*admin_, R"({"name":"alloys","agent_kind":"alloy"})");
  auto enrolled = enroll_vector(vector_token, "edge-1");
  ASSERT_EQ(enrolled.status, 201) << enrolled.body;
  const std::string vector_credential(json::parse(enrolled.body).at("token").as_string());
  auto alloy = enroll_agent("alloy", alloy_token, R"({"hostname":"edge-2","os":"linux"})");
  ASSERT_EQ(alloy.status, 201) << alloy.body;
  const std::string collector(json::parse(alloy.body).at("instance_id").as_string());
  const std::string alloy_credential(json::parse(alloy.body).at("token").as_string());

  // Both are listed with their state; the Vector one cannot be rendered.
  json::value page;
  ASSERT_TRUE(eventually([&] {
    page = read("/api/v1/agents");
    const auto vector = item_of(page, "edge-1-vector");
    return page.at("total") == 2 && vector.is_object() && vector.at("sync") == "render_error";
  })) << json::serialize(page);
  const auto collector_item = item_of(page, collector);
  ASSERT_TRUE(collector_item.is_object()) << json::serialize(page);
  EXPECT_EQ(collector_item.at("kind"), "alloy");
  EXPECT_EQ(collector_item.at("quarantined"), false);
  const std::string vector_id(item_of(page, "edge-1-vector").at("id").as_string());
  const std::string alloy_id(collector_item.at("id").as_string());
  auto detail = read("/api/v1/agents/" + vector_id);
  ASSERT_TRUE(detail.as_object().contains("render_error")) << json::serialize(detail);
  EXPECT_NE(std::string(detail.at("render_error").as_string()).find("a sink needs inputs"),
            std::string::npos);

  // Quarantined before it fetched a configuration: it is served nothing (an
  // agent served once stays on what it was served). Released, it is served
  // the configuration it has, rendered without the refused layer.
  const std::string vector_path = "/api/v1/agents/" + vector_id;
  auto quarantined =
      ask("POST", vector_path + "/quarantine", R"({"reason":"suspected compromise"})");
  ASSERT_EQ(quarantined.status, 204) << quarantined.body;
  const auto held = item_of(read("/api/v1/agents"), "edge-1-vector");
  EXPECT_EQ(held.at("quarantined"), true);
  EXPECT_EQ(held.at("quarantine_reason"), "suspected compromise");
  auto refused = vector_config(vector_credential);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(json::parse(refused.body).at("detail"), "pending approval or quarantined");
  ASSERT_EQ(ask("DELETE", vector_path + "/quarantine").status, 204);
  EXPECT_EQ(item_of(read("/api/v1/agents"), "edge-1-vector").at("quarantined"), false);
  auto served = vector_config(vector_credential);
  EXPECT_EQ(served.status, 200) << served.body;

  // The collector is forgotten: gone from the list, its credential dead.
  ASSERT_EQ(alloy_heartbeat(alloy_credential).status, 204);
  ASSERT_EQ(ask("DELETE", "/api/v1/agents/" + alloy_id).status, 204);
  page = read("/api/v1/agents");
  EXPECT_EQ(page.at("total"), 1) << json::serialize(page);
  EXPECT_TRUE(item_of(page, collector).is_null());
  EXPECT_EQ(alloy_heartbeat(alloy_credential).status, 401);

  // A pending agent approved with a manual label.
  const std::string gated = issue_enrollment_token(
      *admin_, R"({"name":"gated","agent_kind":"vector","requires_approval":true})");
  auto pending = enroll_vector(gated, "edge-3");
  ASSERT_EQ(pending.status, 202) << pending.body;
  const std::string pending_credential(json::parse(pending.body).at("token").as_string());
  const auto waiting = item_of(read("/api/v1/agents"), "edge-3-vector");
  ASSERT_TRUE(waiting.is_object());
  EXPECT_EQ(waiting.at("pending_approval"), true);
  const std::string pending_id(waiting.at("id").as_string());
  auto approved = ask("POST", "/api/v1/agents/" + pending_id + "/approve",
                      R"({"labels":{"team":"web"}})");
  ASSERT_EQ(approved.status, 204) << approved.body;
  const auto approved_detail = read("/api/v1/agents/" + pending_id);
  EXPECT_EQ(approved_detail.at("pending_approval"), false);
  EXPECT_EQ(approved_detail.at("labels").at("team"), "web") << json::serialize(approved_detail);

  // A bulk release of two agents and one that does not exist.
  const std::string unknown = core::Uuid::v7().to_string();
  auto bulk = ask("POST", "/api/v1/agents/bulk",
                  fmt::format(R"({{"action":"release","ids":["{}","{}","{}"]}})", vector_id,
                              unknown, pending_id));
  ASSERT_EQ(bulk.status, 200) << bulk.body;
  const auto items = json::parse(bulk.body).at("items").as_array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[0].at("problem").is_null());
  EXPECT_EQ(items[1].at("id"), json::value(unknown));
  EXPECT_EQ(items[1].at("problem").at("status"), 404);
  EXPECT_EQ(items[1].at("problem").at("detail"), "agent not found");
  EXPECT_TRUE(items[2].at("problem").is_null());

  // A revoked credential no longer authenticates.
  ASSERT_NE(vector_config(pending_credential).status, 401);
  ASSERT_EQ(ask("POST", "/api/v1/agents/" + pending_id + "/revoke-credential").status, 204);
  EXPECT_EQ(vector_config(pending_credential).status, 401);

  // An Elastic agent enrolls through the Fleet protocol; a SETTINGS action
  // queued for it comes with its next check-in.
  const std::string elastic_token =
      issue_enrollment_token(*admin_, R"({"name":"fleet","agent_kind":"elastic-agent"})");
  auto fleet_enrolled =
      fleet_post("/api/fleet/agents/enroll",
                 R"({"type":"PERMANENT","id":"","replace_token":"rt-1","metadata":{"local":)"
                 R"({"elastic":{"agent":{"version":"8.15.0","snapshot":false}},)"
                 R"("host":{"hostname":"edge-4","architecture":"x86_64",)"
                 R"("os":{"family":"debian"}},"os":{"family":"debian"}},)"
                 R"("user_provided":{},"tags":[]}})",
                 elastic_token);
  ASSERT_EQ(fleet_enrolled.status, 200) << fleet_enrolled.body;
  const auto fleet_item = json::parse(fleet_enrolled.body).at("item");
  const std::string fleet_agent(fleet_item.at("id").as_string());
  const std::string fleet_key(fleet_item.at("access_api_key").as_string());
  const std::string elastic_id(fleet_item.at("access_api_key_id").as_string());
  auto queued = ask("POST", "/api/v1/agents/" + elastic_id + "/actions",
                    R"({"type":"SETTINGS","data":{"log_level":"debug"}})");
  ASSERT_EQ(queued.status, 201) << queued.body;
  const auto action = json::parse(queued.body);
  EXPECT_TRUE(action.at("delivered_at").is_null());
  auto checkin = fleet_post("/api/fleet/agents/" + fleet_agent + "/checkin",
                            R"({"status":"online","message":"Running","poll_timeout":"5m0s",)"
                            R"("local_metadata":{"elastic":{"agent":{"version":"8.15.0"}},)"
                            R"("host":{"hostname":"edge-4"}},"components":[]})",
                            fleet_key);
  ASSERT_EQ(checkin.status, 200) << checkin.body;
  const auto checked_in = json::parse(checkin.body);
  json::value handed;
  for (const auto& a : checked_in.at("actions").as_array())
    if (a.at("id") == action.at("id")) handed = a;
  ASSERT_TRUE(handed.is_object()) << checkin.body;
  EXPECT_EQ(handed.at("type"), "SETTINGS");
  EXPECT_EQ(handed.at("data").at("log_level"), "debug");
  const auto listed = read("/api/v1/agents/" + elastic_id + "/actions");
  bool delivered = false;
  for (const auto& a : listed.at("items").as_array())
    delivered = delivered || (a.at("id") == action.at("id") && a.at("delivered_at").is_string());
  EXPECT_TRUE(delivered) << json::serialize(listed);

  // A viewer sees the agents but may not operate them.
  std::string viewer;
  ASSERT_NO_FATAL_FAILURE(appoint_viewer(viewer));
  auto seen = http_fetch(admin_->url(vector_path), {.headers = {viewer}});
  EXPECT_EQ(seen.status, 200) << seen.body;
  auto denied = http_fetch(admin_->url(vector_path + "/quarantine"),
                           {.method = "POST",
                            .headers = {viewer, "Content-Type: application/json"},
                            .body = R"({"reason":"curious"})"});
  EXPECT_EQ(denied.status, 403) << denied.body;
  EXPECT_EQ(json::parse(denied.body).at("detail"), "no role grants host.operate");
  EXPECT_FALSE(item_of(read("/api/v1/agents"), "edge-1-vector").at("quarantined").as_bool());

  // The audit trail holds every step.
  auto audit = read("/api/v1/audit/events?limit=200");
  std::multiset<std::string> actions;
  for (const auto& event : audit.at("items").as_array())
    actions.emplace(event.at("action").as_string());
  for (const char* expected : {"agent.quarantine", "agent.release", "agent.forget",
                               "agent.approve", "agent.revoke_credential", "agent.action"})
    EXPECT_TRUE(actions.contains(expected)) << expected << " " << json::serialize(audit);
  // The quarantine's release, and the bulk's two.
  EXPECT_EQ(actions.count("agent.release"), 3u);

  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(), 0) << server_->output();
}

}  // namespace
}  // namespace td::taldrin
