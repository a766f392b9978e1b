// Moving label-key ownership between connections, alone and against a
// concurrent claim of the same key.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "td-api/mgmt/connections/checks.hpp"
#include "td-store/connection_admin.hpp"
#include "testing/store_fixture.hpp"

namespace td::api::mgmt::connections {
namespace {

using testing::ok;

// Gives each test one tenant with two connections that own no label keys yet.
class LabelKeyOwnership : public testing::StoreTest {
 protected:
  void SetUp() override {
    open_store();
    tenant_ = make_tenant("a");
    auto tx = tenant(tenant_);
    for (auto* id : {&first_, &second_}) {
      *id = core::Uuid::v7();
      ok(store::insert_connection(tx, tenant_,
                                  store::NewConnection{.id = *id,
                                                       .name = "c-" + id->to_string(),
                                                       .config = boost::json::object(),
                                                       .limits = boost::json::object()}));
    }
    // The tests work in transactions of their own, one of them on another thread, and would not
    // see uncommitted connections.
    ok(tx.commit());
  }

  core::Uuid first_;
  core::Uuid second_;
};

TEST_F(LabelKeyOwnership, ReplacingAnswersTheKeysGivenUp) {
  auto tx = tenant(tenant_);
  const std::vector<std::string> ab = {"a", "b"}, bc = {"b", "c"};
  auto owned = replace_connection_label_keys(tx, tenant_, first_, ab);
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(*owned, std::vector<std::string>{});
  // Going from {a, b} to {b, c} gives up only a: b is kept and c is new.
  owned = replace_connection_label_keys(tx, tenant_, first_, bc);
  ASSERT_TRUE(owned.has_value());
  EXPECT_EQ(*owned, std::vector<std::string>{"a"});
  EXPECT_EQ(ok(store::list_connection_label_keys(tx, tenant_, first_)), bc);

  // z is free, while b and c belong to the first connection. The refusal names b although c comes
  // earlier in the request.
  const std::vector<std::string> wanted = {"z", "c", "b"};
  auto refused = replace_connection_label_keys(tx, tenant_, second_, wanted);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 409);
  EXPECT_EQ(refused.error().code, "connection.key_taken");
  EXPECT_EQ(refused.error().detail, "another connection owns label key b");
}

TEST_F(LabelKeyOwnership, AConcurrentClaimOfTheSameKeyHasOneWinner) {
  const std::vector<std::string> team = {"team"};
  auto winner = tenant(tenant_);
  // Left uncommitted, so the claim on `team` is still pending when the second one starts.
  ASSERT_TRUE(replace_connection_label_keys(winner, tenant_, first_, team).has_value());

  // The second claim waits for the first transaction, then sees its row.
  auto loser = std::async(std::launch::async, [&] {
    auto tx = tenant(tenant_);
    return replace_connection_label_keys(tx, tenant_, second_, team);
  });
  // Without this wait the winner could commit before the second claim begins, and the test would
  // pass without any contention.
  testing::wait_for_lock_waiter(*pool_);
  ok(winner.commit());
  // Must come after the commit: the second claim is blocked until then, and waiting for it earlier
  // would hang.
  auto refused = loser.get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "connection.key_taken");
  EXPECT_EQ(refused.error().detail, "another connection owns label key team");

  // A new transaction, since the winner's has ended; it checks that the refused claim left no key
  // behind.
  auto tx = tenant(tenant_);
  EXPECT_EQ(ok(store::list_connection_label_keys(tx, tenant_, first_)), team);
  EXPECT_EQ(ok(store::list_connection_label_keys(tx, tenant_, second_)),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace td::api::mgmt::connections
