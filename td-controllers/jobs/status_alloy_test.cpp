// Alloy collectors that speak the public remote-configuration protocol,
// through the agent application, while the agent status step runs: a
// collector can say that it applied what it was served (an APPLIED status)
// but cannot send its effective configuration. Time is moved by moving the
// agents' recorded times back, one status-step period at a time.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-alloy/proto.hpp"
#include "td-controllers/jobs/status.hpp"
#include "td-core/encoding.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/rollouts.hpp"
#include "testing/alloy_wire.hpp"
#include "testing/seeded_agent.hpp"
#include "testing/tenant_app.hpp"

namespace td::controllers {
namespace {

using core::Uuid;
using td::testing::HttpReply;
namespace wire = td::testing::alloy_wire;

constexpr std::string_view ARTIFACT =
    "prometheus.remote_write \"default\" {\n\tendpoint {\n\t\turl = \"https://sink\"\n"
    "\t\tbearer_token = \"@{taldrin/token}\"\n\t}\n}\n";

// RemoteConfigStatus { status = 1; error_message = 2; } as field 5.
std::string status_field(std::uint64_t status, std::string_view message = {}) {
  std::string inner = wire::varint_field(1, status);
  if (!message.empty()) inner += wire::bytes_field(2, message);
  return wire::bytes_field(5, inner);
}
constexpr std::uint64_t APPLIED = 1, FAILED = 3;

class AlloyStatusStep : public td::testing::TenantAppTest {
 protected:
  void SetUp() override {
    TenantAppTest::SetUp();
    start_tenant();
    agents_.emplace(td::testing::served_agent_app(state_));
    context_ = std::make_shared<ControllerContext>(*pool_, state_->blocking);
    // Revision 2, which the agents' artifact is rendered from.
    write_spec({{"secrets/db.toml", td::testing::secret_toml("db")}});
  }

  template <class F>
  auto in_tx(F&& body) {
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant_), body);
    if (!r) throw std::runtime_error(r.error().message);
    return std::move(*r);
  }

  struct Collector {
    Uuid id;
    std::string token;
  };

  // An approved collector whose desired artifact (of revision 2) is new.
  Collector collector(std::string_view name) {
    Collector c;
    in_tx([&](store::Tx& tx) -> store::StoreResult<bool> {
      auto seeded = td::testing::seed_approved_agent(tx, tenant_, core::AgentKind::alloy,
                                                     std::string(name), std::string(name));
      if (!seeded) return store::store_fail(std::move(seeded.error()));
      c.id = seeded->row.id;
      c.token = seeded->credential;
      auto digest = store::insert_artifact(tx, tenant_, core::AgentKind::alloy, ARTIFACT, {});
      if (!digest) return store::store_fail(std::move(digest.error()));
      auto set = tx.execute(
          "UPDATE agent_instance SET desired_artifact = $2, desired_revision_id = 2, "
          "desired_since = now() WHERE id = $1",
          c.id, core::Bytes(digest->begin(), digest->end()));
      if (!set) return store::store_fail(std::move(set.error()));
      return true;
    });
    return c;
  }

  HttpReply post(std::string_view path, const Collector& c, std::string body,
                 std::vector<std::string> headers) {
    headers.push_back("Authorization: Bearer " + c.token);
    return td::testing::http_fetch(
        agents_->url(path),
        {.method = "POST", .headers = std::move(headers), .body = std::move(body)});
  }

  // A GetConfig poll; the hash the answer carries.
  std::string poll(const Collector& c, std::string body) {
    auto reply = post("/agent/v1/alloy/collector.v1.CollectorService/GetConfig", c,
                      std::move(body), {"Content-Type: application/proto"});
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto fields = td::alloy::decode_collector_proto_message(reply.body);
    if (!fields) throw std::runtime_error(fields.error());
    for (const auto& f : *fields)
      if (f.number == 2) return std::string(f.bytes);
    return {};
  }

  // The heartbeat pipeline's remote write: every component healthy.
  void heartbeat(const Collector& c) {
    const std::string body = wire::remote_write_body({wire::series(
        {{"__name__", "alloy_component_controller_running_components"},
         {"controller_id", "taldrin.config"},
         {"health_type", "healthy"}},
        {{3, 1000}})});
    auto reply = post("/agent/v1/alloy/heartbeat", c, body,
                      {"Content-Type: application/x-protobuf", "Content-Encoding: snappy"});
    EXPECT_EQ(reply.status, 204) << reply.body;
  }

  // One status-step period (the default poll interval) goes by, and the
  // step runs.
  void step_period() {
    sql("UPDATE agent_instance SET served_at = served_at - interval '60 seconds', "
        "desired_since = desired_since - interval '60 seconds', "
        "applied_at = applied_at - interval '60 seconds' WHERE tenant_id = $1",
        tenant_);
    ASSERT_TRUE(run_agent_status_step_now(*context_, tenant_));
  }

  // "health sync reason"
  std::string state(const Collector& c) {
    return in_tx([&](store::Tx& tx) {
      return tx.query_value<std::string>(
          "SELECT concat_ws(' ', health, sync, coalesce(sync_reason, '-')) FROM agent_instance "
          "WHERE id = $1",
          c.id);
    });
  }

  std::int64_t agents_applied(const std::string& rollout) {
    auto admin = tenant_caller("admin");
    auto reply = get("/api/v1/rollouts/" + rollout, {admin.bearer()});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return boost::json::parse(reply.body).at("stages").at(0).at("agents_applied").as_int64();
  }

  std::optional<td::testing::InProcessServer> agents_;
  std::shared_ptr<ControllerContext> context_;
};

TEST_F(AlloyStatusStep, ACollectorThatSaysItAppliedStaysHealthyAndInSync) {
  const Collector c = collector("edge-1");
  const std::string rollout = in_tx([&](store::Tx& tx) -> store::StoreResult<std::string> {
    store::RolloutCreate create{.id = Uuid::v7(),
                                .number = 1,
                                .agent_kind = core::AgentKind::alloy,
                                .from_revision_id = 1,
                                .to_revision_id = 2,
                                .policy_name = std::nullopt,
                                .guardrails = boost::json::object(),
                                .created_by = std::nullopt,
                                .stages = {{"all", boost::json::object(), 0,
                                            boost::json::object()}}};
    auto made = store::insert_rollout(tx, tenant_, create);
    if (!made) return store::store_fail(std::move(made.error()));
    auto taken = tx.execute(
        "INSERT INTO rollout_assignment (tenant_id, rollout_id, agent_instance_id, stage_idx, "
        "baseline_health) VALUES ($1, $2, $3, 0, 'healthy')",
        tenant_, create.id, c.id);
    if (!taken) return store::store_fail(std::move(taken.error()));
    return create.id.to_string();
  });
  EXPECT_EQ(agents_applied(rollout), 0);

  // What a collector of the public protocol sends: its id and attributes,
  // the hash it runs, and the status of its last load.
  const std::string id = wire::bytes_field(1, "edge-1");
  const std::string hash = poll(c, id);
  ASSERT_EQ(hash.size(), 64u);
  EXPECT_EQ(poll(c, id + wire::bytes_field(3, hash) + status_field(APPLIED)), hash);
  heartbeat(c);
  EXPECT_EQ(state(c), "healthy in_sync -");
  EXPECT_EQ(agents_applied(rollout), 1);

  // Many periods on, with the status unset since nothing changed.
  for (int period = 0; period < 6; ++period) {
    SCOPED_TRACE(period);
    ASSERT_NO_FATAL_FAILURE(step_period());
    EXPECT_EQ(poll(c, id + wire::bytes_field(3, hash)), hash);
    heartbeat(c);
    EXPECT_EQ(state(c), "healthy in_sync -");
  }
  EXPECT_EQ(agents_applied(rollout), 1);
}

TEST_F(AlloyStatusStep, OnlyTheCollectorsOwnReportFailsAReload) {
  // A collector that never sends a status: nothing proves its load, and
  // nothing but its own report could fail it.
  const Collector quiet = collector("edge-quiet");
  const std::string id = wire::bytes_field(1, "edge-quiet");
  const std::string hash = poll(quiet, id);
  heartbeat(quiet);
  for (int period = 0; period < 6; ++period) {
    SCOPED_TRACE(period);
    ASSERT_NO_FATAL_FAILURE(step_period());
    EXPECT_EQ(poll(quiet, id + wire::bytes_field(3, hash)), hash);
    heartbeat(quiet);
    EXPECT_EQ(state(quiet), "healthy updating -");
  }

  // A FAILED status is a failed reload, and a later APPLIED one for the
  // same hash clears it.
  EXPECT_EQ(poll(quiet, id + wire::bytes_field(3, hash) + status_field(FAILED, "bad block")),
            hash);
  heartbeat(quiet);
  EXPECT_EQ(state(quiet), "degraded out_of_sync reload_failed");
  ASSERT_NO_FATAL_FAILURE(step_period());
  EXPECT_EQ(state(quiet), "degraded out_of_sync reload_failed");
  EXPECT_EQ(poll(quiet, id + wire::bytes_field(3, hash) + status_field(APPLIED)), hash);
  heartbeat(quiet);
  EXPECT_EQ(state(quiet), "healthy in_sync -");
  ASSERT_NO_FATAL_FAILURE(step_period());
  EXPECT_EQ(state(quiet), "healthy in_sync -");
}

}  // namespace
}  // namespace td::controllers
