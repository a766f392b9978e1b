/*
 * Checks the text form of a reconcile request in both directions, and its delivery as a database
 * notification. The first test needs no database. The second opens a store, listens on the channel
 * and compares what arrives up to an end marker with the one payload expected.
 */
#include "td-store/reconcile.hpp"

#include <gtest/gtest.h>

#include "td-store/pg/notify.hpp"
#include "testing/store_fixture.hpp"

namespace td::store {
namespace {

TEST(ReconcileRequest, PayloadAndParsing) {
  EXPECT_EQ(reconcile_payload(Uuid{}), "reconcile:00000000-0000-0000-0000-000000000000");
  const Uuid id = *Uuid::parse("0192f5c4-7a3e-7b21-9c4d-5e6f7a8b9c0d");
  struct Case {
    std::string payload;
    std::optional<Uuid> tenant;
  };
  // The prefix must match exactly, in lower case, while the id may be in upper case, without
  // hyphens, in braces or behind a URN prefix. A trailing space or a missing id gives none.
  const std::vector<Case> cases = {
      {"reconcile:0192f5c4-7a3e-7b21-9c4d-5e6f7a8b9c0d", id},
      {"reconcile:0192F5C4-7A3E-7B21-9C4D-5E6F7A8B9C0D", id},
      {"reconcile:0192f5c47a3e7b219c4d5e6f7a8b9c0d", id},
      {"reconcile:{0192f5c4-7a3e-7b21-9c4d-5e6f7a8b9c0d}", id},
      {"reconcile:URN:uuid:0192f5c4-7a3e-7b21-9c4d-5e6f7a8b9c0d", id},
      {"Reconcile:0192f5c4-7a3e-7b21-9c4d-5e6f7a8b9c0d", std::nullopt},
      {"reconcile:0192f5c4-7a3e-7b21-9c4d-5e6f7a8b9c0d ", std::nullopt},
      {"reconcile:", std::nullopt},
      {"reconcile", std::nullopt},
      {"credential:0192f5c4-7a3e-7b21-9c4d-5e6f7a8b9c0d", std::nullopt},
      {"reconcile:tenant", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_reconcile_request(c.payload), c.tenant) << c.payload;
}

class ReconcileNotify : public testing::StoreTest {
 protected:
  void SetUp() override { open_store(); }
};

TEST_F(ReconcileNotify, GoesOutOnceAtCommitAndNeverAfterARollback) {
  testing::NotifyListener listener(db_.app_conninfo, {RECONCILE_CHANNEL});
  const Uuid rolled_back = Uuid::v7();
  const Uuid twice = Uuid::v7();
  {
    // Goes out of scope without a commit, so its notification must be dropped.
    auto tx = platform();
    ASSERT_TRUE(notify_reconcile(tx, rolled_back));
  }
  ASSERT_TRUE(platform([&](Tx& tx) -> StoreResult<void> {
    // PostgreSQL folds notifications of equal channel and payload within one transaction, so two
    // calls deliver one.
    if (auto r = notify_reconcile(tx, twice); !r) return r;
    return notify_reconcile(tx, twice);
  }));
  // Committed last, so once the marker arrives the earlier notifications have arrived too.
  ASSERT_TRUE(platform([](Tx& tx) -> StoreResult<std::int64_t> {
    return publish_notification(tx, RECONCILE_CHANNEL, "end");
  }));
  EXPECT_EQ(listener.until("end"), std::vector<std::string>{reconcile_payload(twice)});
}

}  // namespace
}  // namespace td::store
