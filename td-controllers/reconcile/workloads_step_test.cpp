/*
 * Runs the workloads step against a real tenant store and checks rows, pod labels and
 * notifications after each of three runs. The fixture seeds one connector with a labelled token,
 * two Workloads of which one names a connector that is not there, and three pods that differ only
 * in the workload fact. The runs build on each other: first the initial write, then an unchanged
 * spec, then a revision without the collector Workload.
 */
#include "td-controllers/reconcile/workloads_step.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/spec_rows.hpp"
#include "testing/store_agents.hpp"
#include "testing/store_spec.hpp"

namespace td::controllers {
namespace {

using td::testing::ok;
using td::testing::spec_file_text;
using td::testing::SpecRow;

// Builds a spec row that is valid from revision `from`; without `to` it has no end and stays in
// the head tree.
SpecRow workload_row(std::string name, std::string body, std::int64_t from,
                     std::optional<std::int64_t> to = {}) {
  return SpecRow{"Workload",
                 name,
                 "workloads/" + name + ".toml",
                 spec_file_text("Workload", name, body),
                 from,
                 to,
                 std::nullopt};
}

class WorkloadsStepTest : public td::testing::StoreTenantTest {
 protected:
  void SetUp() override {
    StoreTenantTest::SetUp();
    auto t = tx();
    td::testing::add_spec_revisions(t, tenant_, 2);
    // Its team label clashes on purpose with the token's team=base, which shows whose value wins.
    td::testing::put_spec_row(
        t, tenant_,
        workload_row("collector",
                     "connector = \"c1/ns1\"\nagentKind = \"vector\"\nversion = \"0.40.0\"\n"
                     "labels = { team = \"obs\" }\n",
                     2));
    // No connector c9/ns9 is inserted, so this Workload takes the connector_unknown path.
    td::testing::put_spec_row(
        t, tenant_,
        workload_row("lost",
                     "connector = \"c9/ns9\"\nagentKind = \"vector\"\nversion = \"0.40.0\"\n", 2));
    ok(
        t.execute("INSERT INTO enrollment_token (id, tenant_id, name, agent_kind, token_prefix, "
                  "token_hash, labels, mode) VALUES ($1, $2, 'k8s', 'vector', 'p', '\\x01', "
                  "'{\"env\": \"prod\", \"team\": \"base\"}', 'connector')",
                  token_, tenant_));
    ok(
        t.execute("INSERT INTO connector (id, tenant_id, cluster, namespace, enrollment_token_id, "
                  "report) VALUES ($1, $2, 'c1', 'ns1', $3, '{\"images\": [\"hub/vector\"]}')",
                  connector_, tenant_, token_));
    // Creates an agent, ties it to the connector with the given facts and returns its host id,
    // since labels are stored by host.
    auto pod = [&](std::string facts) {
      auto agent = create_agent(t, tenant_, "vector");
      ok(
          t.execute("UPDATE agent_instance SET connector_id = $2, facts = $3::text::jsonb "
                    "WHERE id = $1",
                    agent, connector_, facts));
      return ok(t.query_value<Uuid>("SELECT host_id FROM agent_instance WHERE id = $1", agent));
    };
    collector_pod_ = pod(R"({"workload": "collector"})");
    // No Workload has this name, so only the token's labels can reach the pod.
    other_pod_ = pod(R"({"workload": "elsewhere"})");
    // A number instead of a string: the step must pass over this pod.
    bare_pod_ = pod(R"({"workload": 7})");
    ok(t.commit());
  }

  struct Row {
    std::string state;
    std::optional<std::string> reason;
    std::optional<std::string> message;
    bool has_document;
    bool connector;
    bool removed;
    std::string updated_at;
    // Compares updated_at as well, so two equal rows also mean that nothing rewrote the row in
    // between.
    friend bool operator==(const Row&, const Row&) = default;
  };
  Row row(std::string_view name) {
    auto t = tx();
    auto r = ok(
        t.query_one("SELECT state, reason, message, desired IS NOT NULL, connector_id IS NOT NULL, "
                    "removed_at IS NOT NULL, updated_at::text FROM workload WHERE name = $1",
                    std::string(name)));
    return {ok(r.get<std::string>(0)),
            ok(r.get<std::optional<std::string>>(1)),
            ok(r.get<std::optional<std::string>>(2)),
            ok(r.get<bool>(3)),
            ok(r.get<bool>(4)),
            ok(r.get<bool>(5)),
            ok(r.get<std::string>(6))};
  }
  // Joins the host's enrollment labels in key order, as in "env=prod,team=obs"; a host without any
  // gives an empty string.
  std::string enrollment_labels(const Uuid& host) {
    auto t = tx();
    return ok(t.query_value<std::string>(
        "SELECT coalesce(string_agg(key || '=' || value, ',' ORDER BY key), '') FROM host_label "
        "WHERE host_id = $1 AND source = 'enrollment'",
        host));
  }
  void run() { ok(run_workloads_step(pool(), tenant_, trees_)); }

  // Shared by all runs of the test, so the last run has to find revision 3 through a cache already
  // used at revision 2.
  render::SpecTreeCache trees_;
  const Uuid token_ = Uuid::v7();
  const Uuid connector_ = Uuid::v7();
  Uuid collector_pod_, other_pod_, bare_pod_;
};

TEST_F(WorkloadsStepTest, RowsFollowTheSpecAndPodsTheirWorkloadsLabels) {
  td::testing::PayloadListener listener(db_, "td_cache");
  run();
  auto collector = row("collector");
  EXPECT_EQ(collector.state, "applying");
  EXPECT_TRUE(collector.has_document);
  EXPECT_TRUE(collector.connector);
  // The expected updated_at is read from the row itself, which leaves the time out of this
  // comparison.
  EXPECT_EQ(row("lost"), (Row{"failed", "connector_unknown", "no connector c9/ns9 has enrolled",
                              false, false, false, row("lost").updated_at}));
  {
    auto t = tx();
    // The image joins the connector's reported hub/vector with the Workload's version 0.40.0.
    EXPECT_EQ(ok(t.query_value<std::string>(
                  "SELECT desired->'spec'->>'image' FROM workload WHERE name = 'collector'")),
              "hub/vector:0.40.0-debian");
  }
  // The Workload's labels over the token's; a pod of another Workload
  // gets the token's; one that names no Workload is left alone.
  EXPECT_EQ(enrollment_labels(collector_pod_), "env=prod,team=obs");
  EXPECT_EQ(enrollment_labels(other_pod_), "env=prod,team=base");
  EXPECT_EQ(enrollment_labels(bare_pod_), "");
  // Two pods changed labels, yet a single notification is expected.
  EXPECT_EQ(listener.payloads(), std::vector<std::string>{"reconcile:" + tenant_.to_string()});

  // A connector's report made it ready; an unchanged spec keeps that.
  {
    auto t = tx();
    ok(t.execute("UPDATE workload SET state = 'ready' WHERE name = 'collector'"));
    ok(t.commit());
  }
  // Taken after the state was set to ready, so the comparison below fails if the second run puts
  // the row back to applying or touches its time.
  collector = row("collector");
  run();
  EXPECT_EQ(row("collector"), collector);
  // The labels were already as wanted, so no further reconcile is asked for.
  EXPECT_TRUE(listener.payloads().empty());

  // The Workload leaves the spec: its row is marked, not deleted.
  {
    auto t = tx();
    td::testing::add_spec_revisions(t, tenant_, 3);
    // The end is exclusive: with valid_to = 3 the object is still in revision 2 but no longer in
    // revision 3.
    ok(t.execute("UPDATE spec_object SET valid_to = 3 WHERE name = 'collector'"));
    ok(t.commit());
  }
  run();
  EXPECT_TRUE(row("collector").removed);
  EXPECT_FALSE(row("lost").removed);
  // The pod still names collector, but no such Workload adds labels now, so team falls back from
  // obs to the token's base.
  EXPECT_EQ(enrollment_labels(collector_pod_), "env=prod,team=base");
}

}  // namespace
}  // namespace td::controllers
