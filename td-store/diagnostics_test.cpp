/*
 * Exercises the diagnostics functions against a database: the path of a bundle from upload to
 * ready or failed, the lists and byte sums, the deletions that cascade, and retention. The fixture
 * provides two agents in one tenant and a second tenant whose results must stay empty. Small
 * helpers create actions, bundles and chunks through the store functions, or through plain SQL
 * where a row or a date lies outside them. Helpers throw on failure, while the calls under test
 * are checked with assertions.
 */
#include "td-store/diagnostics.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "td-core/hash.hpp"
#include "td-store/tenant.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/store_fixture.hpp"
#include "testing/store_pool.hpp"

namespace td::store {
namespace {

// The tests hash short labels such as "c0" instead of real chunk bytes; only equality of the
// digests matters.
Bytes digest(std::string_view text) {
  auto d = core::sha256(text);
  return Bytes(d.begin(), d.end());
}

// The second tenant gets no agents or bundles, so whatever it reads or deletes must come to
// nothing.
class Diagnostics : public testing::StoreTest {
 protected:
  void SetUp() override {
    open_store();
    tenant_ = make_tenant("acme");
    other_tenant_ = make_tenant("other");
    agent_ = make_agent(tenant_, "edge-1", "elastic-agent");
    agent2_ = make_agent(tenant_, "edge-2", "elastic-agent");
  }

  // Inserts a new action on each call. A bundle hangs on its action row, and the row goes in by
  // SQL because the functions under test don't write it.
  Uuid action(const Uuid& agent, std::optional<Uuid> tenant = {}) {
    const Uuid id = Uuid::v7();
    sql("INSERT INTO agent_action (id, tenant_id, agent_instance_id, type) "
        "VALUES ($1, $2, $3, 'REQUEST_DIAGNOSTICS')",
        id, tenant.value_or(tenant_), agent);
    return id;
  }
  // Each bundle gets an action of its own, since the table refuses two for one action. Failure
  // throws because GoogleTest's ASSERT macros can't be used in a function that returns a value.
  AgentDiagnostics bundle(const Uuid& agent, std::int64_t size = 100, std::int32_t chunk = 40) {
    NewAgentDiagnostics b{Uuid::v7(), agent, action(agent), "diag.zip", size, chunk};
    auto r = as_tenant([&](Tx& tx) { return insert_agent_diagnostics(tx, tenant_, b); });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }

  // The recorded size is the argument, not the length of content: "c2" can stand for 20 bytes.
  void chunk(const Uuid& bundle, std::int32_t idx, std::int32_t size, std::string_view content) {
    auto r = as_tenant([&](Tx& tx) {
      return upsert_agent_diagnostics_chunk(tx, tenant_, bundle, idx, size, digest(content));
    });
    if (!r) throw std::runtime_error(r.error().message);
  }

  // Throws both when the query fails and when the row is missing, so it suits only bundles that
  // must exist. Tests that expect a missing bundle call select_agent_diagnostics themselves.
  AgentDiagnostics read(const Uuid& id) {
    auto r = as_tenant([&](Tx& tx) { return select_agent_diagnostics(tx, tenant_, id); });
    if (!r || !*r) throw std::runtime_error("bundle not found");
    return **r;
  }

  Uuid other_tenant_, agent_, agent2_;
};

TEST_F(Diagnostics, ABundleIsUploadedInChunksAndBecomesReady) {
  const Uuid act = action(agent_);
  // 100 bytes in chunks of 40 make indexes 0, 1 and 2 with sizes 40, 40 and 20, as recorded below.
  NewAgentDiagnostics b{Uuid::v7(), agent_, act, "elastic-agent-diagnostics.zip", 100, 40};
  auto created = as_tenant([&](Tx& tx) { return insert_agent_diagnostics(tx, tenant_, b); });
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->id, b.id);
  EXPECT_EQ(created->agent_instance_id, agent_);
  EXPECT_EQ(created->action_id, act);
  EXPECT_EQ(created->state, "uploading");
  EXPECT_FALSE(created->error || created->completed_at);
  EXPECT_EQ(created->file_name, "elastic-agent-diagnostics.zip");
  EXPECT_EQ(created->size, 100);
  EXPECT_EQ(created->chunk_size, 40);
  EXPECT_TRUE(created->secret_refs.empty());

  // A second bundle for the same action is refused.
  NewAgentDiagnostics again{Uuid::v7(), agent_, act, "x.zip", 1, 1};
  auto refused = as_tenant([&](Tx& tx) { return insert_agent_diagnostics(tx, tenant_, again); });
  ASSERT_FALSE(refused);
  // Checking the constraint's name makes sure the insert was refused for the repeated action and
  // not for some other reason.
  EXPECT_EQ(refused.error().constraint, "agent_diagnostics_tenant_id_action_id_key");

  // Chunks arrive in any order, chunk 1 twice with other bytes.
  chunk(b.id, 2, 20, "c2");
  chunk(b.id, 1, 40, "c1-first");
  chunk(b.id, 0, 40, "c0");
  chunk(b.id, 1, 40, "c1-second");
  auto chunks =
      as_tenant([&](Tx& tx) { return select_agent_diagnostics_chunks(tx, tenant_, b.id); });
  ASSERT_TRUE(chunks);
  // Four writes leave three rows, read back by index although they were written as 2, 1, 0, 1.
  // Chunk 1 carries the digest of its second upload.
  EXPECT_EQ(*chunks,
            (std::vector<AgentDiagnosticsChunk>{
                {0, 40, digest("c0")}, {1, 40, digest("c1-second")}, {2, 20, digest("c2")}}));

  ASSERT_TRUE(as_tenant([&](Tx& tx) {
    return complete_agent_diagnostics(tx, tenant_, b.id, {"db-password", "api-token"});
  }));
  auto ready = read(b.id);
  EXPECT_EQ(ready.state, "ready");
  EXPECT_FALSE(ready.error);
  EXPECT_TRUE(ready.completed_at);
  EXPECT_EQ(ready.secret_refs, (std::vector<std::string>{"db-password", "api-token"}));

  // A failure reported afterwards leaves it ready.
  auto failed =
      as_tenant([&](Tx& tx) { return fail_agent_diagnostics(tx, tenant_, b.id, "agent said no"); });
  ASSERT_TRUE(failed);
  // The call itself succeeds; only the count shows that the ready row was left alone.
  EXPECT_EQ(*failed, 0);
  EXPECT_EQ(read(b.id).state, "ready");
  EXPECT_FALSE(read(b.id).error);

  auto by_action =
      as_tenant([&](Tx& tx) { return select_agent_diagnostics_by_action(tx, tenant_, act); });
  ASSERT_TRUE(by_action && *by_action);
  EXPECT_EQ((*by_action)->id, b.id);
  auto none = as_tenant(
      [&](Tx& tx) { return select_agent_diagnostics_by_action(tx, tenant_, Uuid::v7()); });
  // An action without a bundle is a successful read with an empty value, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Takes one bundle from uploading to failed, to failed again with a newer message, and finally to
// ready.
TEST_F(Diagnostics, FailingAnUploadingBundle) {
  auto b = bundle(agent_);
  auto failed =
      as_tenant([&](Tx& tx) { return fail_agent_diagnostics(tx, tenant_, b.id, "upload failed"); });
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, 1);
  auto f = read(b.id);
  EXPECT_EQ(f.state, "failed");
  EXPECT_EQ(f.error, "upload failed");
  EXPECT_TRUE(f.completed_at);
  // Failing again records the newer error; completing clears it.
  failed = as_tenant([&](Tx& tx) { return fail_agent_diagnostics(tx, tenant_, b.id, "again"); });
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, 1);
  EXPECT_EQ(read(b.id).error, "again");
  // An empty list of secret references is accepted.
  ASSERT_TRUE(as_tenant([&](Tx& tx) { return complete_agent_diagnostics(tx, tenant_, b.id, {}); }));
  EXPECT_EQ(read(b.id).state, "ready");
  EXPECT_FALSE(read(b.id).error);

  auto unknown =
      as_tenant([&](Tx& tx) { return fail_agent_diagnostics(tx, tenant_, Uuid::v7(), "x"); });
  ASSERT_TRUE(unknown);
  // An unknown id gives the same 0 as a bundle that is already ready.
  EXPECT_EQ(*unknown, 0);
}

TEST_F(Diagnostics, ListsBytesAndDeletion) {
  auto older = bundle(agent_);
  auto newer = bundle(agent_);
  auto elsewhere = bundle(agent2_);
  auto none = as_tenant([&](Tx& tx) { return sum_agent_diagnostics_bytes(tx, tenant_); });
  ASSERT_TRUE(none);
  // Three bundles exist and declare 100 bytes each, but the sum counts chunk rows, and there are
  // none yet.
  EXPECT_EQ(*none, 0);

  // Sizes run from 1000 to 1039. They add up to 40 * 1000 plus 0 + 1 + ... + 39 = 780, so with the
  // 7 and 5 below the tenant stores 40792 bytes.
  for (int i = 0; i < 40; ++i) chunk(older.id, i, 1000 + i, "x");
  chunk(newer.id, 0, 7, "y");
  chunk(elsewhere.id, 0, 5, "z");
  auto bytes = as_tenant([&](Tx& tx) { return sum_agent_diagnostics_bytes(tx, tenant_); });
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, 40 * 1000 + 780 + 7 + 5);
  auto theirs = transact(*pool_, TxScope::tenant(other_tenant_),
                         [&](Tx& tx) { return sum_agent_diagnostics_bytes(tx, other_tenant_); });
  ASSERT_TRUE(theirs);
  EXPECT_EQ(*theirs, 0);

  auto listed = as_tenant([&](Tx& tx) { return list_agent_diagnostics(tx, tenant_, agent_); });
  ASSERT_TRUE(listed);
  // The bundle of agent2_ belongs to the same tenant but must not appear in this agent's list.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, newer.id);
  EXPECT_EQ((*listed)[1].id, older.id);

  // Deleting the bundle with 40 chunks takes its chunk rows; the caller
  // queues one prefix for all their objects.
  auto deleted = as_tenant([&](Tx& tx) { return delete_agent_diagnostics(tx, tenant_, older.id); });
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 1);
  EXPECT_EQ(diagnostics_blob_prefix(tenant_, older.id),
            "tenants/" + tenant_.to_string() + "/diagnostics/" + older.id.to_string() + "/");
  auto keys = as_tenant([&](Tx& tx) { return list_agent_diagnostics_chunk_keys(tx, tenant_); });
  ASSERT_TRUE(keys);
  // The listing leaves the tenant nil, so the expected keys do too. The chunk of agent2_ is
  // included because this list covers the tenant, not one agent.
  std::vector<DiagnosticsChunkKey> want{{Uuid{}, newer.id, 0}, {Uuid{}, elsewhere.id, 0}};
  // The listing is ordered by bundle id, so the expectation is sorted the same way instead of
  // relying on the order in which the ids were generated.
  std::sort(want.begin(), want.end(),
            [](const auto& a, const auto& b) { return a.diagnostics_id < b.diagnostics_id; });
  EXPECT_EQ(*keys, want);
  // An id without a row deletes nothing, so nothing is queued.
  deleted = as_tenant([&](Tx& tx) { return delete_agent_diagnostics(tx, tenant_, older.id); });
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 0);
}

// Deletes the parent rows with plain SQL, so the bundles and chunks can disappear only through the
// schema's own cascades.
TEST_F(Diagnostics, DeletingTheActionOrTheAgentDeletesItsBundles) {
  auto b = bundle(agent_);
  chunk(b.id, 0, 10, "a");
  sql("DELETE FROM agent_action WHERE id = $1", b.action_id);
  auto gone = as_tenant([&](Tx& tx) { return select_agent_diagnostics(tx, tenant_, b.id); });
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto chunks =
      as_tenant([&](Tx& tx) { return select_agent_diagnostics_chunks(tx, tenant_, b.id); });
  ASSERT_TRUE(chunks);
  EXPECT_TRUE(chunks->empty());

  auto c = bundle(agent2_);
  chunk(c.id, 0, 10, "a");
  sql("DELETE FROM agent_instance WHERE id = $1", agent2_);
  // The whole tenant is listed, so an empty result covers the chunks of both bundles.
  auto keys = as_tenant([&](Tx& tx) { return list_agent_diagnostics_chunk_keys(tx, tenant_); });
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty());
}

TEST_F(Diagnostics, RetentionDeletesOldBundlesAndTheSweeperFindsLiveChunks) {
  // old2 gets no chunk, which shows that retention goes by the bundle's age alone.
  auto old1 = bundle(agent_);
  auto old2 = bundle(agent_);
  auto recent = bundle(agent_);
  chunk(old1.id, 0, 1, "a");
  chunk(recent.id, 0, 1, "b");
  chunk(recent.id, 1, 1, "c");
  // Creation times can't be passed to the insert, so they are moved afterwards. Eight and six days
  // lie on either side of the 7-day limit used below.
  sql("UPDATE agent_diagnostics SET created_at = now() - interval '8 days' WHERE id = ANY($1)",
      std::vector<Uuid>{old1.id, old2.id});
  sql("UPDATE agent_diagnostics SET created_at = now() - interval '6 days' WHERE id = $1",
      recent.id);

  auto deleted = as_tenant([&](Tx& tx) { return delete_old_agent_diagnostics(tx, tenant_, 7); });
  ASSERT_TRUE(deleted);
  std::vector<Uuid> want{old1.id, old2.id};
  // The ids come back in ascending order, whatever order the rows were deleted in.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*deleted, want);

  // Another tenant's retention touches none of ours.
  auto theirs = transact(*pool_, TxScope::tenant(other_tenant_), [&](Tx& tx) {
    // Zero days would match any bundle created before this transaction, including the recent one,
    // so only the tenant restriction keeps it from being deleted.
    return delete_old_agent_diagnostics(tx, other_tenant_, 0);
  });
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(theirs->empty());

  // The sweeper asks, across tenants, which of the keys it found still have rows.
  auto existing = platform([&](Tx& tx) {
    // Of these five keys, two have rows. The others name a bundle deleted by retention, the wrong
    // tenant for a real chunk, and an index that was never recorded.
    return existing_agent_diagnostics_chunks(tx, {{tenant_, recent.id, 1},
                                                  {tenant_, old1.id, 0},
                                                  {tenant_, recent.id, 0},
                                                  {other_tenant_, recent.id, 0},
                                                  {tenant_, recent.id, 7}});
  });
  ASSERT_TRUE(existing) << existing.error().message;
  // Index 0 comes first although index 1 was asked for first, because the result is sorted by key.
  EXPECT_EQ(*existing,
            (std::vector<DiagnosticsChunkKey>{{tenant_, recent.id, 0}, {tenant_, recent.id, 1}}));
  // An empty request is answered with an empty list and without a query.
  auto empty = platform([&](Tx& tx) { return existing_agent_diagnostics_chunks(tx, {}); });
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace td::store
