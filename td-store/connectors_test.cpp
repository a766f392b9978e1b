/*
 * Tests the connector and workload statements against a real database, through the fixture's
 * transactions. The connector tests cover ordering, row counts and the separation of tenants. The
 * workload tests drive one row named 'w' through a sequence of committed writes and check which of
 * state, reason, message and updated_at move. Later steps build on the row the earlier ones left,
 * so their order matters.
 */
#include "td-store/connectors.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "td-store/pg/pg_json.hpp"
#include "testing/store_agents.hpp"

namespace td::store {
namespace {

using td::testing::ok;
using td::testing::StoreAgentsTest;
using td::testing::tenant_a;
using td::testing::tenant_b;

class Connectors : public StoreAgentsTest {
 protected:
  // Inserts just the key columns for tenant_a; the rest, such as the assurance checked below,
  // comes from the table's defaults. The row stays in the caller's transaction until that commits.
  Uuid connector(Tx& t, std::string_view cluster, std::string_view ns) {
    Uuid id = Uuid::v7();
    ok(t.execute(
        "INSERT INTO connector (id, tenant_id, cluster, namespace) VALUES ($1, $2, $3, $4)", id,
        tenant_a, cluster, ns));
    return id;
  }
};

TEST_F(Connectors, ListFindAndReport) {
  auto t = tx();
  Uuid c2 = connector(t, "prod", "obs");
  Uuid c1 = connector(t, "dev", "z");
  Uuid c3 = connector(t, "prod", "abc");
  std::vector<Uuid> order;
  for (const auto& c : ok(list_connectors(t, tenant_a))) order.push_back(c.id);
  // Inserted as c2, c1, c3, so insertion order would not pass: dev/z comes before prod/abc, and
  // prod/abc before prod/obs.
  EXPECT_EQ(order, (std::vector<Uuid>{c1, c3, c2}));

  auto report = boost::json::parse(R"({"pods":[],"leader":"p-0"})");
  EXPECT_EQ(ok(update_connector_report(t, tenant_a, c2, "0.9.1", "http://10.0.0.1:8080", report)),
            1);
  // An id that no connector has is no error; it changes 0 rows.
  EXPECT_EQ(ok(update_connector_report(t, tenant_a, Uuid::v7(), "0.9.1", "x", report)), 0);
  auto found = ok(find_connector_by_id(t, tenant_a, c2));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version, "0.9.1");
  EXPECT_EQ(found->local_url, "http://10.0.0.1:8080");
  EXPECT_EQ(found->report, report);
  EXPECT_EQ(found->assurance, core::Assurance::low);
  EXPECT_TRUE(found->last_seen_at);
  EXPECT_EQ(found->namespace_, "obs");
  // Without the commit, the next transaction would miss the row merely because it was not yet
  // visible, and the checks below would prove nothing.
  ok(t.commit());
  // The calls still name tenant_a, so their WHERE clauses would match the row. It is the
  // transaction's own tenant, tenant_b, that keeps it out of reach for both reading and writing.
  auto tb = tx(tenant_b);
  EXPECT_FALSE(ok(find_connector_by_id(tb, tenant_a, c2)));
  EXPECT_EQ(ok(update_connector_report(tb, tenant_a, c2, "1", "x", report)), 0);
}

TEST_F(Connectors, AgentsOfAConnectorByExternalId) {
  auto t = tx();
  Uuid c = connector(t, "prod", "obs");
  auto h = host(t, "pods");
  // pod-b is created before pod-a so that the result has to be sorted, and "other" gets no
  // connector so that it has to be filtered out.
  for (auto ext : {"pod-b", "pod-a", "other"}) {
    auto a = agent(t, h.id, "vector", ext);
    if (std::string_view(ext) != "other")
      ok(t.execute("UPDATE agent_instance SET connector_id = $2 WHERE id = $1", a.id, c));
  }
  std::vector<std::string> ext;
  for (const auto& a : ok(list_agent_instances_of_connector(t, tenant_a, c)))
    ext.push_back(a.external_id);
  EXPECT_EQ(ext, (std::vector<std::string>{"pod-a", "pod-b"}));
}

// Adds one connector and two spec revisions, and helpers that write and read the workload 'w' in
// separate transactions.
class Workloads : public Connectors {
 protected:
  // Workload rows refer to a spec revision by foreign key, so revisions 1 and 2 must exist before
  // the first write. The commit makes them visible to the transactions that the helpers open.
  void SetUp() override {
    Connectors::SetUp();
    auto t = tx();
    ok(t.execute(
        "INSERT INTO spec_revision (tenant_id, id, tree_hash, message) VALUES ($1, 1, '\\x00', 'r'), "
        "($1, 2, '\\x00', 'r')",
        tenant_a));
    connector_ = connector(t, "prod", "obs");
    ok(t.commit());
  }

  // The columns that upsert_workload decides on, with removed_at reduced to whether it is set.
  struct State {
    std::string state;
    std::optional<std::string> reason, message;
    Timestamp updated_at;
    std::optional<Uuid> connector;
    std::int64_t revision;
    bool removed;
  };
  State read(Tx& t) {
    auto row = ok(t.query_one(
        "SELECT state, reason, message, updated_at, connector_id, desired_revision_id, "
        "removed_at IS NOT NULL AS removed FROM workload WHERE tenant_id = $1 AND name = 'w'",
        tenant_a));
    // The values fill State by position, so this order must follow its members.
    return {ok(row.get<std::string>("state")),
            ok(row.get<std::optional<std::string>>("reason")),
            ok(row.get<std::optional<std::string>>("message")),
            ok(row.get<Timestamp>("updated_at")),
            ok(row.get<std::optional<Uuid>>("connector_id")),
            ok(row.get<std::int64_t>("desired_revision_id")),
            ok(row.get<bool>("removed"))};
  }
  // Each write in its own transaction, so that now() moves.
  // Returns the rows written.
  std::int64_t write(std::int64_t revision, std::optional<Uuid> connector,
                     std::optional<WorkloadDesired> desired, std::optional<std::string> reason,
                     std::optional<std::string> message = std::nullopt) {
    auto t = tx();
    auto n = ok(upsert_workload(t, tenant_a, "w", connector, revision, desired, reason, message));
    ok(t.commit());
    return n;
  }
  // xmin is PostgreSQL's system column for the transaction that wrote the row version. An UPDATE
  // that sets equal values still makes a new version, so an unchanged xmin proves that the row was
  // not written at all.
  std::string xmin() {
    auto t = tx();
    return ok(t.query_value<std::string>(
        "SELECT xmin::text FROM workload WHERE tenant_id = $1 AND name = 'w'", tenant_a));
  }
  // Opens a new transaction for each look, so it sees what the last write committed.
  State current() {
    auto t = tx();
    return read(t);
  }
  // A 32-byte hash filled with `b`, over the same document each time. desired(1) and desired(2)
  // therefore differ in their hash alone, which shows that the state follows the hash and not the
  // objects.
  static WorkloadDesired desired(std::uint8_t b) {
    return {Bytes(32, b), boost::json::parse(R"({"kind":"StatefulSet"})")};
  }

  Uuid connector_;
};

TEST_F(Workloads, NewWorkloadsStartApplyingOrFailed) {
  write(1, connector_, desired(1), std::nullopt);
  EXPECT_EQ(current().state, "applying");
  auto t = tx();
  // No desired state and no connector are accepted together with a reason. The row is read back in
  // the same transaction and is not committed.
  ok(upsert_workload(t, tenant_a, "f", std::nullopt, 1, std::nullopt, "connector_unknown",
                     "no connector"));
  auto row = ok(t.query_one("SELECT state, reason, message FROM workload WHERE name = 'f'"));
  EXPECT_EQ(ok(row.get<std::string>(0)), "failed");
  EXPECT_EQ(ok(row.get<std::string>(1)), "connector_unknown");
  EXPECT_EQ(ok(row.get<std::string>(2)), "no connector");
}

TEST_F(Workloads, StateMovesOnlyWithTheHashOrANewReason) {
  write(1, connector_, desired(1), std::nullopt);
  {
    auto t = tx();
    // Stands in for the connector's report and a removal from the spec. It leaves updated_at
    // alone, so the next comparison of times is about the upsert only.
    ok(t.execute("UPDATE workload SET state = 'ready', removed_at = now()"));
    ok(t.commit());
  }
  auto ready = current();
  // Same hash: state and time stay; connector and revision follow; removal is undone.
  write(2, std::nullopt, desired(1), std::nullopt);
  auto same = current();
  EXPECT_EQ(same.state, "ready");
  EXPECT_EQ(same.updated_at, ready.updated_at);
  EXPECT_EQ(same.connector, std::nullopt);
  EXPECT_EQ(same.revision, 2);
  EXPECT_FALSE(same.removed);

  // The hash is the same, so the reason alone moves the row to 'failed', and the time moves
  // because the stored reason was NULL.
  write(2, connector_, desired(1), "apply_failed", "quota");
  auto failed = current();
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.reason, "apply_failed");
  EXPECT_GT(failed.updated_at, same.updated_at);
  // The same reason with another message: the text is replaced, but the time stays.
  write(2, connector_, desired(1), "apply_failed", "quota again");
  auto repeated = current();
  EXPECT_EQ(repeated.updated_at, failed.updated_at);
  EXPECT_EQ(repeated.message, "quota again");
  // The same hash without a reason does not lift the failure; 'failed' and its reason stay.
  write(2, connector_, desired(1), std::nullopt);
  EXPECT_EQ(current().state, "failed");
  EXPECT_EQ(current().reason, "apply_failed");
  // The state is 'failed' before and after; the different reason is enough to move the time.
  write(2, connector_, desired(1), "conflict");
  EXPECT_GT(current().updated_at, repeated.updated_at);

  // A new hash restarts the workload and clears both reason and message, since the write gives
  // neither.
  write(2, connector_, desired(2), std::nullopt);
  auto changed = current();
  EXPECT_EQ(changed.state, "applying");
  EXPECT_EQ(changed.reason, std::nullopt);
  EXPECT_EQ(changed.message, std::nullopt);
  // Dropping the desired state makes the hash NULL, which is a change as well. Without a reason
  // the outcome is 'applying', not 'failed'.
  write(2, connector_, std::nullopt, std::nullopt);
  EXPECT_EQ(current().state, "applying");
}

// Each case writes the same values twice: the first write must count 1, the second 0.
TEST_F(Workloads, AWorkloadThatWouldStayAsItIsIsNotWritten) {
  struct Case {
    const char* what;
    std::optional<Uuid> connector;
    std::optional<std::uint8_t> desired;
    std::optional<std::string> reason, message;
  };
  // The cases run on the same row in this order. The first inserts it, the second drops the
  // document and adds a reason, and the third drops the connector and changes the reason, so each
  // first write has something to change.
  const std::vector<Case> cases = {
      {"a built document", connector_, 1, std::nullopt, std::nullopt},
      {"a failed build", connector_, std::nullopt, "image_unavailable", "no image"},
      {"an unknown connector", std::nullopt, std::nullopt, "connector_unknown", "no connector"},
  };
  for (const auto& c : cases) {
    auto d = c.desired ? std::optional(desired(*c.desired)) : std::nullopt;
    EXPECT_EQ(write(1, c.connector, d, c.reason, c.message), 1) << c.what;
    // Taken between the two writes; the row count and the row version must agree that the second
    // did nothing.
    const auto before = xmin();
    EXPECT_EQ(write(1, c.connector, d, c.reason, c.message), 0) << c.what;
    EXPECT_EQ(xmin(), before) << c.what;
  }
  // Each member that would change makes a write.
  EXPECT_EQ(write(2, std::nullopt, std::nullopt, "connector_unknown", "no connector"), 1);
  // The write before changed the revision from 1 to 2; this one changes the message alone and the
  // next the connector alone.
  EXPECT_EQ(write(2, std::nullopt, std::nullopt, "connector_unknown", "no connector either"), 1);
  EXPECT_EQ(write(2, connector_, std::nullopt, "connector_unknown", "no connector either"), 1);
  // Sets hash and document and gives no reason, so the row leaves 'failed' for 'applying'.
  EXPECT_EQ(write(2, connector_, desired(3), std::nullopt), 1);
  {
    // A connector's report of a ready workload survives an unchanged pass
    // untouched; a removed row is revived.
    auto t = tx();
    ok(t.execute("UPDATE workload SET state = 'ready'"));
    ok(t.commit());
  }
  EXPECT_EQ(write(2, connector_, desired(3), std::nullopt), 0);
  EXPECT_EQ(current().state, "ready");
  // The hash is unchanged, but a reason against a 'ready' row is a change of state and must be
  // written.
  EXPECT_EQ(write(2, connector_, desired(3), "apply_failed", "quota"), 1);
  {
    auto t = tx();
    ok(t.execute("UPDATE workload SET removed_at = now()"));
    ok(t.commit());
  }
  // The values equal the stored ones; removed_at alone makes the row differ, and the write clears
  // it.
  EXPECT_EQ(write(2, connector_, desired(3), "apply_failed", "quota"), 1);
  EXPECT_FALSE(current().removed);
}

// Values that the table's constraints refuse come back as errors that name the cause.
TEST_F(Workloads, RefusedWrites) {
  auto t = tx();
  // "bored" is not a reason the table's check accepts.
  auto reason =
      upsert_workload(t, tenant_a, "w", connector_, 1, std::nullopt, "bored", std::nullopt);
  ASSERT_FALSE(reason);
  EXPECT_EQ(reason.error().constraint, "workload_reason_check");
  // PostgreSQL refuses further statements in a transaction after one has failed, so the second
  // attempt needs its own.
  auto t2 = tx();
  // SetUp created revisions 1 and 2; 99 does not exist, so the foreign key refuses the row.
  auto revision =
      upsert_workload(t2, tenant_a, "w", connector_, 99, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(revision);
  EXPECT_TRUE(revision.error().is_foreign_key_violation());
}

}  // namespace
}  // namespace td::store
