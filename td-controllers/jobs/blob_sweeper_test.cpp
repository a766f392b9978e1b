/*
 * Tests the key parser on a table of keys, and the sweep against a database and an in-memory blob
 * store. The fixture writes objects with chosen modification times and inserts only the rows that
 * should protect some of them. Each sweep test then compares the keys left in the store with a
 * sorted list of those expected. Log capture shows when a sweep reports its count and when it
 * stays silent.
 */
#include "td-controllers/jobs/blob_sweeper.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/controllers.hpp"
#include "testing/log_capture.hpp"
#include "testing/memory_blobs.hpp"

namespace td::controllers {
namespace {

using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// One valid key is varied in one place at a time, so a wrong result points at the segment or index
// rule that broke. The same evidence key is also tried as diagnostics, to show that the kind must
// match.
TEST(TenantBlobKey, AcceptsOnlyFiveSegmentsWithIdsAndA32BitIndex) {
  const std::string t = "0190a0b0-0000-7000-8000-000000000001";
  const std::string r = "0190a0b0-0000-7000-8000-000000000002";
  struct Case {
    std::string key;
    std::string kind;
    std::optional<std::int32_t> idx;  // none: refused
  };
  const Case cases[] = {
      {fmt::format("tenants/{}/evidence/{}/3", t, r), "evidence", 3},
      {fmt::format("tenants/{}/evidence/{}/+7", t, r), "evidence", 7},
      {fmt::format("tenants/{}/evidence/{}/-2", t, r), "evidence", -2},
      {fmt::format("tenants/{}/evidence/{}/2147483647", t, r), "evidence", 2147483647},
      {fmt::format("tenants/{}/diagnostics/{}/0", t, r), "diagnostics", 0},
      {fmt::format("tenants/{}/evidence/{}/3", t, r), "diagnostics", std::nullopt},
      {fmt::format("tenants/{}/evidence/{}/2147483648", t, r), "evidence", std::nullopt},
      {fmt::format("tenants/{}/evidence/{}/+-1", t, r), "evidence", std::nullopt},
      {fmt::format("tenants/{}/evidence/{}/", t, r), "evidence", std::nullopt},
      {fmt::format("tenants/{}/evidence/{}/3x", t, r), "evidence", std::nullopt},
      {fmt::format("tenants/{}/evidence/{}/3/more", t, r), "evidence", std::nullopt},
      {fmt::format("tenants/{}/evidence/{}", t, r), "evidence", std::nullopt},
      {fmt::format("tenants/not-a-uuid/evidence/{}/3", r), "evidence", std::nullopt},
      {fmt::format("tenants/{}/evidence/nope/3", t), "evidence", std::nullopt},
      {fmt::format("other/{}/evidence/{}/3", t, r), "evidence", std::nullopt},
      {fmt::format("tenants/{}/evidence//{}/3", t, r), "evidence", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_tenant_blob_key(c.key, c.kind);
    // An empty expected index stands for a refused key, so comparing the two has_value results
    // covers both outcomes. The message names the case because the loop shares one line.
    ASSERT_EQ(parsed.has_value(), c.idx.has_value()) << c.key << " as " << c.kind;
    if (!parsed) continue;
    EXPECT_EQ(parsed->idx, *c.idx) << c.key;
    EXPECT_EQ(parsed->key, c.key);
    EXPECT_EQ(parsed->tenant_id.to_string(), t);
    EXPECT_EQ(parsed->record_id.to_string(), r);
  }
}

// Fixture with one tenant, a context that uses the memory store, and helpers that build rows and
// keys from the same ids, so that a row and its object can be matched or made to differ in a
// single part.
class BlobSweeper : public testing::ControllerTest {
 protected:
  void SetUp() override {
    testing::ControllerTest::SetUp();
    context_ = make_context("sweeper");
    context_->blob_store = blobs_;
    tenant_a_ = make_tenant("a");
  }

  // Rows inserted without their parents: the sweeper reads only these.
  void evidence_row(const Uuid& tenant, const Uuid& run, int idx) {
    // The replica role stops PostgreSQL from firing the foreign key triggers, which is why the
    // insert passes without a test run or an agent.
    admin(
        fmt::format("SET session_replication_role = replica; INSERT INTO taldrin.test_evidence "
                    "(tenant_id, run_id, idx, step, kind, media_type, size, hash) "
                    "VALUES ('{}', '{}', {}, 0, 'screenshot', 'image/png', 1, '\\x00')",
                    tenant.to_string(), run.to_string(), idx));
  }
  void chunk_row(const Uuid& tenant, const Uuid& bundle, int idx) {
    admin(fmt::format(
        "SET session_replication_role = replica; INSERT INTO taldrin.agent_diagnostics_chunk "
        "(tenant_id, diagnostics_id, idx, size, sha256) VALUES ('{}', '{}', {}, 1, '\\x00')",
        tenant.to_string(), bundle.to_string(), idx));
  }
  void bundle_row(const std::string& hex_hash) {
    // The hash goes in as a bytea hex literal, so it needs an even number of hex digits. Its first
    // eight characters serve as the version, which keeps two bundles with different beginnings
    // apart. The doubled braces come out of fmt as an empty JSON object.
    admin(fmt::format(
        "INSERT INTO taldrin.catalog_bundle (id, agent_kind, version, bundle_hash, contents) "
        "VALUES (gen_random_uuid(), 'vector', '{}', '\\x{}', '{{}}')",
        hex_hash.substr(0, 8), hex_hash));
  }

  static std::string evidence_key(const Uuid& t, const Uuid& run, int idx) {
    return fmt::format("tenants/{}/evidence/{}/{}", t.to_string(), run.to_string(), idx);
  }
  static std::string chunk_key(const Uuid& t, const Uuid& bundle, int idx) {
    return fmt::format("tenants/{}/diagnostics/{}/{}", t.to_string(), bundle.to_string(), idx);
  }

  // The sweeps here use a minimum age of 86400 seconds, or 24 hours. Ages of 48 hours and 1 hour
  // lie far enough on either side that the running time of a test cannot change the outcome.
  const testing::MemoryBlobStore::Time old_ = std::chrono::system_clock::now() - 48h;
  const testing::MemoryBlobStore::Time young_ = std::chrono::system_clock::now() - 1h;
  std::shared_ptr<testing::MemoryBlobStore> blobs_ = std::make_shared<testing::MemoryBlobStore>();
  std::shared_ptr<ControllerContext> context_;
  Uuid tenant_a_;
};

// Each key to be deleted differs from a protected one in one respect, such as the tenant, the
// index or the letter case, so a comparison that ignores that part would fail here.
TEST_F(BlobSweeper, DeletesOnlyOldObjectsThatNoRowReferences) {
  const std::string kept_hash(64, 'a');
  const std::string gone_hash(64, 'b');
  bundle_row(kept_hash);
  const Uuid run = Uuid::v7(), bundle = Uuid::v7(), other_tenant = Uuid::v7();
  evidence_row(tenant_a_, run, 3);
  chunk_row(tenant_a_, bundle, 0);

  // These survive for three different reasons: a row or bundle exists, the object is too young, or
  // the key does not parse. The last entry turns index 4 into 40000000000, which is above
  // 2147483647.
  const Strings kept = {
      "catalog/" + kept_hash,
      "catalog/" + kept_hash + "/plugins/x.json",  // whatever follows the hash
      "catalog/" + gone_hash + "/young",           // too young
      evidence_key(tenant_a_, run, 3),
      chunk_key(tenant_a_, bundle, 0),
      evidence_key(tenant_a_, run, 3) + "/extra",  // six segments
      fmt::format("tenants/{}/other/{}/1", tenant_a_.to_string(), run.to_string()),
      fmt::format("tenants/{}/evidence/{}/1", tenant_a_.to_string(), "x"),
      evidence_key(tenant_a_, run, 4) + "0000000000",  // not a 32-bit index
  };
  // The length of this list is the number in the expected log line, deleted=5, so a key added here
  // changes that line as well.
  const Strings deleted = {
      "catalog/" + gone_hash,
      "catalog/" + std::string(64, 'A'),  // upper case names no bundle
      evidence_key(tenant_a_, run, 4),
      evidence_key(other_tenant, run, 3),  // same run and index, other tenant
      chunk_key(tenant_a_, bundle, 1),
  };
  // Age is chosen by the key's ending: only the key that ends in "/young" gets the recent time.
  for (const auto& key : kept) blobs_->put_at(key, "x", key.ends_with("/young") ? young_ : old_);
  for (const auto& key : deleted) blobs_->put_at(key, "x", old_);

  testing::LogCapture logs;
  ASSERT_TRUE(sweep_blobs(*context_, 86400s));
  Strings expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(blobs_->keys(), expected);
  EXPECT_EQ(logs.lines_starting("info blob sweeper"),
            Strings{"info blob sweeper removed unreferenced objects deleted=5"});

  // Once its row is gone the evidence object goes; a sweep that deletes
  // nothing says nothing.
  sql("DELETE FROM test_evidence");
  // This sweep removes the one object whose row was just deleted and logs a second line. The next
  // sweep finds nothing to remove, so the count of lines stays at two.
  ASSERT_TRUE(sweep_blobs(*context_, 86400s));
  const Strings after = blobs_->keys();
  EXPECT_EQ(std::count(after.begin(), after.end(), evidence_key(tenant_a_, run, 3)), 0);
  ASSERT_TRUE(sweep_blobs(*context_, 86400s));
  EXPECT_EQ(logs.lines_starting("info blob sweeper").size(), 2u);
}

// With 1000 keys per chunk, 2500 keys take three rounds, the last with 500. Six keys have rows, so
// 2494 must go, and a chunk that was skipped or cut short would leave extra keys behind.
TEST_F(BlobSweeper, WorksManyKeysAcrossChunks) {
  const Uuid run = Uuid::v7();
  // Referenced keys sit on both sides of every chunk boundary.
  for (int i = 0; i < 2500; ++i) blobs_->put_at(evidence_key(tenant_a_, run, i), "x", old_);
  for (int i : {0, 999, 1000, 1999, 2000, 2499}) evidence_row(tenant_a_, run, i);
  ASSERT_TRUE(sweep_blobs(*context_, 86400s));
  Strings expected;
  for (int i : {0, 999, 1000, 1999, 2000, 2499})
    expected.push_back(evidence_key(tenant_a_, run, i));
  // Keys sort as text, where index 1000 comes before 999, so the numeric order of the loop is not
  // the order to compare with.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(blobs_->keys(), expected);
}

// Object 0 is deleted, object 1 is refused and object 2 is never tried, so the last two remain.
// The count is logged only at the end of a full sweep, hence no log line despite one deletion.
TEST_F(BlobSweeper, AFailedDeletionEndsTheSweepAndEarlierDeletionsStay) {
  const Uuid run = Uuid::v7();
  for (int i = 0; i < 3; ++i) blobs_->put_at(evidence_key(tenant_a_, run, i), "x", old_);
  blobs_->refuse(evidence_key(tenant_a_, run, 1));
  testing::LogCapture logs;
  auto swept = sweep_blobs(*context_, 86400s);
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error().message, "refused " + evidence_key(tenant_a_, run, 1));
  EXPECT_EQ(blobs_->keys(),
            (Strings{evidence_key(tenant_a_, run, 1), evidence_key(tenant_a_, run, 2)}));
  EXPECT_TRUE(logs.lines_starting("info blob sweeper").empty());
}

// A missing store counts as success, so an installation without one does not fail its periodic
// run.
TEST_F(BlobSweeper, WithoutAStoreDoesNothing) {
  context_->blob_store = nullptr;
  EXPECT_TRUE(sweep_blobs(*context_, 86400s));
}

}  // namespace
}  // namespace td::controllers
