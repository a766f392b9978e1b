/*
 * Checks how claiming spends a runner's capacity, how far back it looks and how two polls share
 * the queue. Requests are queued through the store calls, then claimed with a chosen capacity and
 * compared by id in the order returned. Claims are kept between calls, so each expectation in a
 * test builds on the ones before it.
 */
#include "td-store/explore_poll.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-store/pg/pg_json.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/store_fixture.hpp"
#include "testing/store_pool.hpp"

namespace td::store {
namespace {

class ExploreClaim : public testing::StoreTest {
 protected:
  void SetUp() override {
    open_store(8);
    tenant_ = make_tenant("acme");
    user_ = make_user("u1");
    runner_ = make_agent(tenant_, "runner-1");
    other_ = make_agent(tenant_, "runner-2");
  }

  // A request in a session of its own on `runner`.
  Uuid request(const Uuid& runner, std::string_view op) {
    // The session kind follows the op: "try" makes a trial session, every other op used here,
    // "run" included, a plain "session".
    NewExploreSession s{Uuid::v7(), runner, op == "try" ? "try" : "session", user_,
                        "https://example.test/", {}, std::nullopt};
    auto r = as_tenant([&](Tx& tx) -> StoreResult<Uuid> {
      auto made = create_explore_session(tx, tenant_, s);
      if (!made) return store_fail(made.error());
      return insert_explore_request(tx, tenant_, s.id, runner, op, boost::json::parse("{}"));
    });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }

  std::vector<Uuid> claim(const Uuid& runner, std::uint32_t capacity) {
    auto r = as_tenant(
        [&](Tx& tx) { return claim_explore_requests(tx, tenant_, runner, capacity); });
    if (!r) throw std::runtime_error(r.error().message);
    std::vector<Uuid> ids;
    for (const auto& q : *r) ids.push_back(q.id);
    return ids;
  }

  Uuid user_, runner_, other_;
};

TEST_F(ExploreClaim, OpensAndTrialsTakeCapacityOtherRequestsNone) {
  const Uuid open1 = request(runner_, "open");
  const Uuid run = request(runner_, "run");
  const Uuid try1 = request(runner_, "try");
  const Uuid open2 = request(runner_, "open");
  const Uuid close = request(runner_, "close");
  const Uuid foreign = request(other_, "do");

  // Oldest first: the first two openings fit, the third waits; the others
  // go whatever the room.
  EXPECT_EQ(claim(runner_, 2), (std::vector<Uuid>{open1, run, try1, close}));
  // open2 is still queued, but without room it is passed over and stays unclaimed for the next
  // poll.
  EXPECT_EQ(claim(runner_, 0), std::vector<Uuid>{});
  EXPECT_EQ(claim(runner_, 5), std::vector<Uuid>{open2});
  EXPECT_EQ(claim(runner_, 5), std::vector<Uuid>{});
  EXPECT_EQ(claim(other_, 0), std::vector<Uuid>{foreign});
}

TEST_F(ExploreClaim, OnlyTheFiftyOldestAreLookedAt) {
  // Fifty openings a full runner cannot take hide the request behind them.
  for (int i = 0; i < 50; ++i) request(runner_, "open");
  const Uuid late = request(runner_, "do");
  // The limit of 50 applies before capacity is looked at: the openings fill the candidate list and
  // are all skipped, so the "do" in place 51 is not reached.
  EXPECT_TRUE(claim(runner_, 0).empty());
  EXPECT_EQ(claim(runner_, 50).size(), 50u);
  EXPECT_EQ(claim(runner_, 0), std::vector<Uuid>{late});
}

TEST_F(ExploreClaim, APollHoldingItsClaimHidesTheRowsFromAnother) {
  const Uuid first = request(runner_, "do");
  auto holding = begin_tenant_tx(*pool_, tenant_);
  ASSERT_TRUE(holding);
  auto held = claim_explore_requests(*holding, tenant_, runner_, 1);
  ASSERT_TRUE(held);
  ASSERT_EQ(held->size(), 1u);
  const Uuid second = request(runner_, "do");
  // A poll that waited for the lock on `first` would hang here, as this same thread releases it
  // only with the commit below.
  EXPECT_EQ(claim(runner_, 1), std::vector<Uuid>{second});
  ASSERT_TRUE(holding->commit());
  // The lock is gone now, so it is the committed claimed_at that keeps `first` out.
  EXPECT_TRUE(claim(runner_, 1).empty());
  EXPECT_EQ(held->front().id, first);
}

}  // namespace
}  // namespace td::store
