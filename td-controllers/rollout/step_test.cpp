/*
 * Drives the rollout step through two passes over a tenant with one running and one paused
 * rollout, then checks the step counters and the released revisions. The fixture writes the
 * tenant's rows directly in SQL, with every agent kind released at revision 1, so a finished
 * rollout is visible as a release at revision 3.
 */
#include "td-controllers/rollout/step.hpp"

#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

#include "td-api/mgmt/rollouts/actions.hpp"
#include "td-store/rollouts.hpp"
#include "testing/controllers.hpp"

namespace td::controllers {
namespace {

class RolloutControllerStep : public td::testing::ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    sql("INSERT INTO tenant (id, slug, display_name, shard) VALUES ($1, 'acme', 'acme', 0)",
        tenant_);
    // The revision counter is 3 to match the three revisions inserted next.
    sql("INSERT INTO tenant_counter (tenant_id, name, value) VALUES ($1, 'revision', 3), "
        "($1, 'audit', 0), ($1, 'rollout', 0)",
        tenant_);
    sql("INSERT INTO spec_revision (tenant_id, id, tree_hash, message) "
        "SELECT $1, g, sha256(''::bytea), 'r' || g FROM generate_series(1, 3) g",
        tenant_);
    // One release row for each value of the agent_kind enum, so release_of finds a row for
    // whichever kind a test rolls out.
    sql("INSERT INTO release (tenant_id, agent_kind, revision_id) "
        "SELECT $1, k, 1 FROM unnest(enum_range(NULL::agent_kind)) AS k",
        tenant_);
  }

  // Inserts a rollout from revision 1 to 3 with a single stage; a store error throws, which fails
  // the test at once.
  void rollout(core::AgentKind kind, std::int64_t number) {
    store::RolloutCreate create{
        .id = Uuid::v7(),
        .number = number,
        .agent_kind = kind,
        .from_revision_id = 1,
        .to_revision_id = 3,
        .policy_name = std::nullopt,
        .guardrails = boost::json::object(),
        .created_by = std::nullopt,
        .stages = {{"all", boost::json::object(), 0, boost::json::object()}}};
    auto done = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      return store::insert_rollout(tx, tenant_, create);
    });
    if (!done) throw std::runtime_error(done.error().message);
  }

  std::int64_t release_of(std::string_view kind) {
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      return tx.query_value<std::int64_t>(
          "SELECT revision_id FROM release WHERE tenant_id = $1 AND agent_kind::text = $2", tenant_,
          kind);
    });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }

  // Reads the current count for this pair; the values must follow the order kind, outcome.
  static std::uint64_t counted(std::string_view kind, std::string_view outcome) {
    const std::string_view values[] = {kind, outcome};
    return api::metrics_handle().counter(api::mgmt::rollouts::ROLLOUT_STEPS).with(values).value();
  }

  const Uuid tenant_ = Uuid::v7();
};

TEST_F(RolloutControllerStep, PassesMoveEveryRunningRolloutOfTheTenantAndCountTheOutcomes) {
  rollout(core::AgentKind::vector, 1);
  rollout(core::AgentKind::alloy, 2);
  sql("UPDATE rollout SET state = 'paused' WHERE number = 2 AND tenant_id = $1", tenant_);

  render::RolloutStepOptions options;
  options.count = api::mgmt::rollouts::count_rollout_step;
  auto step = make_rollout_step(options);
  auto context = make_context("replica-a");
  // Counts taken beforehand, so the checks look at the increase and not at a total that other
  // tests may have raised.
  const auto skipped = counted("vector", "stage_skipped");
  const auto completed = counted("vector", "completed");

  log::Span span("rollout");
  // A pass moves a rollout by at most one step, so two are needed: one skips the stage, the next
  // completes the rollout.
  for (int pass = 0; pass < 2; ++pass) {
    auto outcome = run(step(*context, tenant_, span));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  }
  EXPECT_EQ(counted("vector", "stage_skipped"), skipped + 1);
  EXPECT_EQ(counted("vector", "completed"), completed + 1);
  // Completion moved the release from revision 1 to the rollout's target, 3.
  EXPECT_EQ(release_of("vector"), 3);
  EXPECT_EQ(release_of("alloy"), 1);  // paused: left alone
}

}  // namespace
}  // namespace td::controllers
