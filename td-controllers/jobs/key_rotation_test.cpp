/*
 * Runs rotate_data_keys against a test database and an in-memory blob store, and checks which key
 * each object names, whether it still opens, and which tenant keys stay live. The fixture helpers
 * build the starting state: new_key adds a key, and whatever is sealed afterwards uses it, so the
 * order of these calls decides which objects count as old. Tests rely on key ids counting up from
 * 1 within each tenant.
 */
#include "td-controllers/jobs/key_rotation.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "td-secrets/data_keys.hpp"
#include "td-secrets/deployment_keys.hpp"
#include "td-secrets/sealed.hpp"
#include "testing/controllers.hpp"
#include "testing/log_capture.hpp"
#include "testing/memory_blobs.hpp"
#include "testing/secrets_db.hpp"

namespace td::controllers {
namespace {

using Strings = std::vector<std::string>;

// Holds a controller context whose key manager and blob store are set up by hand. SetUp commits
// the registration of the deployment keyring before a test body creates tenant keys.
class KeyRotation : public testing::ControllerTest {
 protected:
  void SetUp() override {
    testing::ControllerTest::SetUp();
    context_ = make_context("rotator");
    context_->keys = secrets::make_key_manager(testing::test_keyring({{1, 7}}), nullptr);
    context_->blob_store = blobs_;
    auto tx = platform();
    auto registered = secrets::register_deployment_keyring(tx, *context_->keys);
    ASSERT_TRUE(registered) << registered.error().text();
    ASSERT_TRUE(tx.commit());
  }

  // Commits at once, so the key is visible to the later transactions of the helpers and of the
  // rotation. Failures throw because gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  std::int32_t new_key(const Uuid& tenant) {
    auto tx = this->tenant(tenant);
    auto id = secrets::create_tenant_data_key(tx, *context_->keys, tenant);
    if (!id) throw std::runtime_error(id.error().text());
    if (auto done = tx.commit(); !done) throw std::runtime_error(done.error().message);
    return *id;
  }
  // Sets the column directly, so a key can be retired while objects sealed under it remain.
  void retire(const Uuid& tenant, std::int32_t key) {
    sql("UPDATE tenant_key SET retired_at = now() WHERE tenant_id = $1 AND id = $2", tenant, key);
  }
  // An evidence row and its object, sealed under the tenant's current key.
  std::string sealed_evidence(const Uuid& tenant, int idx, const std::string& plain) {
    const Uuid run = Uuid::v7();
    // In PostgreSQL the replica role keeps ordinary triggers, foreign key checks among them, from
    // firing, so the row can name a run that has no row of its own.
    admin(
        fmt::format("SET session_replication_role = replica; INSERT INTO taldrin.test_evidence "
                    "(tenant_id, run_id, idx, step, kind, media_type, size, hash) "
                    "VALUES ('{}', '{}', {}, 0, 'screenshot', 'image/png', 1, '\\x00')",
                    tenant.to_string(), run.to_string(), idx));
    const std::string key =
        fmt::format("tenants/{}/evidence/{}/{}", tenant.to_string(), run.to_string(), idx);
    put_sealed(tenant, key, plain);
    return key;
  }
  // Seals under the key that is newest at the time of the call. A failed ASSERT here leaves only
  // this helper, not the test that called it.
  void put_sealed(const Uuid& tenant, const std::string& key, const std::string& plain) {
    auto tx = this->tenant(tenant);
    auto sealed =
        secrets::seal_tenant_object(tx, *context_->keys, tenant, key, secrets::as_bytes(plain));
    ASSERT_TRUE(sealed) << sealed.error().text();
    ASSERT_TRUE(tx.commit());
    ASSERT_TRUE(blobs_->put(key, std::string(sealed->begin(), sealed->end())));
  }
  // Inserts only the row and returns the matching blob name; the test decides what object, if any,
  // is stored there.
  std::string chunk_key(const Uuid& tenant, int idx) {
    const Uuid bundle = Uuid::v7();
    admin(fmt::format(
        "SET session_replication_role = replica; INSERT INTO taldrin.agent_diagnostics_chunk "
        "(tenant_id, diagnostics_id, idx, size, sha256) VALUES ('{}', '{}', {}, 1, '\\x00')",
        tenant.to_string(), bundle.to_string(), idx));
    return fmt::format("tenants/{}/diagnostics/{}/{}", tenant.to_string(), bundle.to_string(), idx);
  }
  // The key id the object names, or -1.
  std::int32_t key_of(const std::string& key) {
    return secrets::sealed_object_key_id(secrets::as_bytes(blobs_->bytes(key))).value_or(-1);
  }
  // A failure comes back as text, so a comparison with the expected plaintext fails and prints the
  // reason.
  std::string opened(const Uuid& tenant, const std::string& key) {
    auto tx = this->tenant(tenant);
    const std::string bytes = blobs_->bytes(key);
    auto plain =
        secrets::open_tenant_object(tx, *context_->keys, tenant, key, secrets::as_bytes(bytes));
    return plain ? testing::text_of(*plain) : "error: " + plain.error().text();
  }
  std::vector<std::int32_t> live_keys(const Uuid& tenant) {
    auto ids = platform([&](store::Tx& tx) -> StoreResult<std::vector<std::int32_t>> {
      auto rows = tx.query(
          "SELECT id FROM tenant_key WHERE tenant_id = $1 AND retired_at IS NULL ORDER BY id",
          tenant);
      if (!rows) return store_fail(rows.error());
      std::vector<std::int32_t> out;
      for (const auto& row : *rows) out.push_back(*row.get<std::int32_t>(0));
      return out;
    });
    if (!ids) throw std::runtime_error(ids.error().message);
    return *ids;
  }

  // Kept under its concrete type and shared with the context, so tests can inspect, replace or
  // delete the objects that the rotation sees.
  std::shared_ptr<testing::MemoryBlobStore> blobs_ = std::make_shared<testing::MemoryBlobStore>();
  std::shared_ptr<ControllerContext> context_;
};

TEST_F(KeyRotation, ResealsObjectsOfOldLiveKeysThenRetiresThem) {
  const Uuid t = make_tenant("t");
  new_key(t);
  const std::string under_1 = sealed_evidence(t, 0, "one");
  new_key(t);
  const std::string under_2 = sealed_evidence(t, 1, "two");
  const std::string chunk_2 = chunk_key(t, 0);
  put_sealed(t, chunk_2, "chunk two");
  new_key(t);
  const std::string under_3 = sealed_evidence(t, 2, "three");
  // Key 1 is retired before the run, which leaves 2 and 3 live: 2 is the only old key, with two
  // objects under it.
  retire(t, 1);
  const std::string before_3 = blobs_->bytes(under_3);

  testing::LogCapture logs;
  auto count = rotate_data_keys(*context_, 500);
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(*count, 2);
  EXPECT_EQ(key_of(under_1), 1);  // retired keys are left alone
  EXPECT_EQ(key_of(under_2), 3);
  EXPECT_EQ(key_of(chunk_2), 3);
  // The key id would be 3 even after a needless re-seal, so the bytes are compared to show that
  // the object was not rewritten.
  EXPECT_EQ(blobs_->bytes(under_3), before_3);
  EXPECT_EQ(live_keys(t), std::vector<std::int32_t>{3});
  for (const auto& [key, plain] : std::vector<std::pair<std::string, std::string>>{
           {under_1, "one"}, {under_2, "two"}, {chunk_2, "chunk two"}, {under_3, "three"}})
    EXPECT_EQ(opened(t, key), plain) << key;
  EXPECT_EQ(logs.lines_starting("info data key"),
            Strings{"info data key rotation finished tenant=" + t.to_string() + " keys=[2]"});

  // A single live key: nothing more to do, nothing read.
  blobs_->clear_calls();
  EXPECT_EQ(rotate_data_keys(*context_, 500), 0);
  EXPECT_TRUE(blobs_->calls().empty());
}

TEST_F(KeyRotation, TheLimitSpreadsTheWorkOverRunsAndLaterTenantsStillFinish) {
  // Tenant ids in a known order: the first has three objects to re-seal,
  // the second none under its old key.
  const Uuid first = Uuid::parse("00000000-0000-7000-8000-000000000001").value();
  const Uuid second = Uuid::parse("00000000-0000-7000-8000-000000000002").value();
  insert_tenants({{first, "first"}, {second, "second"}});
  new_key(first);
  Strings objects;
  for (int i = 0; i < 3; ++i) objects.push_back(sealed_evidence(first, i, "v" + std::to_string(i)));
  new_key(first);
  new_key(second);
  new_key(second);
  const std::string fresh = sealed_evidence(second, 0, "fresh");

  ASSERT_EQ(rotate_data_keys(*context_, 2), 2);
  EXPECT_EQ(live_keys(first), (std::vector<std::int32_t>{1, 2}));
  // The first tenant used up the limit of 2, yet the second one's old key is retired in the same
  // run, since its only object is already under key 2.
  EXPECT_EQ(live_keys(second), std::vector<std::int32_t>{2});
  int moved = 0;
  // Counts the moved objects instead of naming them, so the test does not depend on the order in
  // which the rows are listed.
  for (const auto& key : objects) moved += key_of(key) == 2;
  EXPECT_EQ(moved, 2);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(opened(first, objects[i]), "v" + std::to_string(i));

  // One old object was left, so this run re-seals 1, stays below the limit and can retire key 1.
  ASSERT_EQ(rotate_data_keys(*context_, 2), 1);
  EXPECT_EQ(live_keys(first), std::vector<std::int32_t>{2});
  for (const auto& key : objects) EXPECT_EQ(key_of(key), 2);
  EXPECT_EQ(opened(second, fresh), "fresh");
}

TEST_F(KeyRotation, ObjectsThatAreNotSealedOrAbsentAreSkippedAndBrokenOnesStopTheRun) {
  const Uuid t = make_tenant("t");
  new_key(t);
  const std::string absent = sealed_evidence(t, 0, "gone");
  // The row stays, so the rotation still asks for the object and finds nothing.
  ASSERT_TRUE(blobs_->delete_object(absent));
  const std::string plain = chunk_key(t, 0);
  ASSERT_TRUE(blobs_->put(plain, "plain!"));  // 6 bytes: not sealed
  new_key(t);

  // Neither object counts as re-sealed and neither holds up the retirement of key 1.
  ASSERT_EQ(rotate_data_keys(*context_, 500), 0);
  EXPECT_EQ(blobs_->bytes(plain), "plain!");
  EXPECT_EQ(live_keys(t), std::vector<std::int32_t>{2});

  // A 10-byte object naming an old live key cannot be opened.
  new_key(t);
  const std::string broken = chunk_key(t, 1);
  // The length is given because the literal contains zero bytes and would otherwise end at the
  // first one: 4 letters, 4 bytes ending in 2, then x and y make 10. Key 2 is old by now, as key 3
  // was just created.
  ASSERT_TRUE(blobs_->put(broken, std::string("TDO1\0\0\0\2xy", 10)));
  auto failed = rotate_data_keys(*context_, 500);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "decryption failed");
  // The run returns at the failed object, before the retirement step, so both keys stay live.
  EXPECT_EQ(live_keys(t), (std::vector<std::int32_t>{2, 3}));
}

// With no blob store in the context the object pass is skipped, so nothing can mark the tenant
// unfinished and key 1 is retired with a count of 0.
TEST_F(KeyRotation, WithoutABlobStoreOldKeysAreRetiredAtOnce) {
  const Uuid t = make_tenant("t");
  new_key(t);
  sealed_evidence(t, 0, "x");
  new_key(t);
  context_->blob_store = nullptr;
  blobs_->clear_calls();
  EXPECT_EQ(rotate_data_keys(*context_, 500), 0);
  EXPECT_EQ(live_keys(t), std::vector<std::int32_t>{2});
  EXPECT_TRUE(blobs_->calls().empty());
}

}  // namespace
}  // namespace td::controllers
