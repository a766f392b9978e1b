#include "td-api/permits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace td::api {
namespace {

// Takes every permit the flow is given; they stay held with the vector.
std::vector<Permits::Permit> take_all(Permits& permits, const WorkFlow& flow) {
  std::vector<Permits::Permit> held;
  while (auto permit = permits.try_acquire(flow)) held.push_back(std::move(*permit));
  return held;
}

TEST(Permits, OneTenantTakingAllItCanLeavesAnotherTenantServed) {
  struct Case {
    std::size_t total;
    std::size_t first_gets;  // all but the reserve
  };
  for (const Case c : {Case{1, 1}, Case{2, 1}, Case{8, 6}, Case{16, 12}, Case{64, 48}}) {
    SCOPED_TRACE(c.total);
    Permits permits(c.total);
    auto greedy = take_all(permits, {"a", "a1"});
    EXPECT_EQ(greedy.size(), c.first_gets);
    if (c.total == 1) continue;  // one permit cannot be shared
    // Another tenant is served from what is kept back.
    auto other = permits.try_acquire({"b", "b1"});
    ASSERT_TRUE(other);
    // Once both hold permits, the first tenant gets none back past its
    // half as its permits return.
    while (greedy.size() > (c.total + 1) / 2) {
      greedy.pop_back();
      if (greedy.size() >= (c.total + 1) / 2) {
        auto again = permits.try_acquire({"a", "a1"});
        EXPECT_FALSE(again) << "held " << greedy.size();
      }
    }
    // And the other tenant gets more of its share.
    if (c.total >= 4) {
      EXPECT_TRUE(permits.try_acquire({"b", "b1"}));
    }
  }
}

TEST(Permits, CallersOfOneTenantShareItsPart) {
  Permits permits(8);
  auto first = take_all(permits, {"a", "a1"});
  EXPECT_EQ(first.size(), 6u);  // two kept back for other tenants
  // The tenant's other caller is refused while the first holds the
  // tenant's whole share, and served once it gives back past its half.
  EXPECT_FALSE(permits.try_acquire({"a", "a2"}));
  first.resize(3);
  auto second = permits.try_acquire({"a", "a2"});
  EXPECT_TRUE(second);
  // Now each caller may hold half of the tenant's share.
  auto more = take_all(permits, {"a", "a1"});
  EXPECT_EQ(more.size(), 1u);
  EXPECT_EQ(permits.held_by("a"), 5u);
}

TEST(Permits, AreTriedNeverAwaitedAndComeBackWhenDropped) {
  Permits permits(2, 0);
  auto a = permits.try_acquire({"a", "x"});
  auto b = permits.try_acquire({"a", "x"});
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(permits.try_acquire({"a", "x"}));
  a.reset();
  EXPECT_EQ(permits.available(), 1u);
  auto c = permits.try_acquire({"a", "x"});
  EXPECT_TRUE(c);
  Permits::Permit moved = std::move(*c);
  c.reset();  // the moved-from permit gives nothing back
  EXPECT_EQ(permits.available(), 0u);
  b.reset();
  { Permits::Permit gone = std::move(moved); }
  EXPECT_EQ(permits.available(), 2u);
  EXPECT_EQ(permits.held_by("a"), 0u);
}

}  // namespace
}  // namespace td::api
