#include "td-api/permits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace td::api {
namespace {

// Takes `n` permits for the flow, each of which must be free; they stay
// held with the vector.
std::vector<Permits::Permit> take(Permits& permits, const WorkFlow& flow, std::size_t n) {
  std::vector<Permits::Permit> held;
  for (std::size_t i = 0; i < n; ++i) {
    auto permit = permits.try_acquire(flow);
    EXPECT_TRUE(permit) << i;
    if (permit) held.push_back(std::move(*permit));
  }
  return held;
}

// A clock that moves only when told.
struct StepClock {
  Permits::Clock::time_point now = Permits::Clock::time_point{} + std::chrono::hours(1);
  std::function<Permits::Clock::time_point()> source() {
    return [this] { return now; };
  }
};

TEST(Permits, OneTenantAloneTakesEveryPermit) {
  for (std::size_t total : {1, 2, 8, 64}) {
    SCOPED_TRACE(total);
    Permits permits(total);
    auto first = take(permits, {"a", "a1"}, total - 1);
    // Its other callers too take what nobody waits for.
    auto last = permits.try_acquire({"a", "a2"});
    EXPECT_TRUE(last);
    EXPECT_EQ(permits.held_by("a"), total);
    EXPECT_FALSE(permits.try_acquire({"a", "a3"}));
  }
}

TEST(Permits, AnotherTenantThatComesGetsTheNextPermitFreed) {
  for (std::size_t total : {1, 2, 8}) {
    SCOPED_TRACE(total);
    Permits permits(total);
    auto greedy = take(permits, {"a", "a1"}, total);
    // The second tenant finds none free and waits for the next one.
    EXPECT_FALSE(permits.try_acquire({"b", "b1"}));
    greedy.pop_back();
    // That one is kept for it: the first tenant's further requests, of
    // any of its callers, are refused.
    EXPECT_FALSE(permits.try_acquire({"a", "a1"}));
    EXPECT_FALSE(permits.try_acquire({"a", "a2"}));
    auto second = permits.try_acquire({"b", "b1"});
    ASSERT_TRUE(second);
    EXPECT_EQ(permits.held_by("b"), 1u);
    // Once the second tenant has what it waited for, what comes back goes
    // to the first tenant's callers again: the one holding fewest, or of
    // those alike the one that waited longest.
    if (greedy.empty()) continue;
    greedy.pop_back();
    if (greedy.empty()) {
      EXPECT_FALSE(permits.try_acquire({"a", "a2"}));
      EXPECT_TRUE(permits.try_acquire({"a", "a1"}));
    } else {
      EXPECT_FALSE(permits.try_acquire({"a", "a1"}));
      EXPECT_TRUE(permits.try_acquire({"a", "a2"}));
    }
  }
}

TEST(Permits, WaitingCallersAreServedTenantWithFewestFirstThenLongestWaiting) {
  Permits permits(4);
  auto a = take(permits, {"a", "a1"}, 4);
  // c waits first, then b; b's second caller too.
  EXPECT_FALSE(permits.try_acquire({"c", "c1"}));
  EXPECT_FALSE(permits.try_acquire({"b", "b1"}));
  EXPECT_FALSE(permits.try_acquire({"b", "b2"}));
  a.pop_back();  // to c, the longest waiting of the tenants holding none
  EXPECT_FALSE(permits.try_acquire({"b", "b1"}));
  auto c = permits.try_acquire({"c", "c1"});
  ASSERT_TRUE(c);
  a.pop_back();  // to b1: b holds none, c one
  EXPECT_FALSE(permits.try_acquire({"c", "c1"}));  // c waits again
  EXPECT_FALSE(permits.try_acquire({"b", "b2"}));
  auto b1 = permits.try_acquire({"b", "b1"});
  ASSERT_TRUE(b1);
  a.pop_back();  // b and c hold one each: to c, which took its one before b
  EXPECT_FALSE(permits.try_acquire({"b", "b2"}));
  EXPECT_TRUE(permits.try_acquire({"c", "c1"}));
}

TEST(Permits, APermitKeptForACallerThatDoesNotComeBackIsFreeAfterItsHold) {
  StepClock clock;
  Permits permits(2, std::chrono::milliseconds(500), clock.source());
  auto a = take(permits, {"a", "a1"}, 2);
  EXPECT_FALSE(permits.try_acquire({"b", "b1"}));
  a.pop_back();
  EXPECT_FALSE(permits.try_acquire({"a", "a1"}));
  clock.now += std::chrono::milliseconds(499);
  EXPECT_FALSE(permits.try_acquire({"a", "a1"}));
  clock.now += std::chrono::milliseconds(1);
  EXPECT_TRUE(permits.try_acquire({"a", "a1"}));

  // A caller that stopped waiting before a permit came back is passed over.
  Permits later(1, std::chrono::milliseconds(500), clock.source());
  auto held = later.try_acquire({"a", "a1"});
  ASSERT_TRUE(held);
  EXPECT_FALSE(later.try_acquire({"b", "b1"}));
  clock.now += std::chrono::milliseconds(500);
  held.reset();
  EXPECT_TRUE(later.try_acquire({"a", "a1"}));
}

TEST(Permits, AreTriedNeverAwaitedAndComeBackWhenDropped) {
  Permits permits(2);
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
