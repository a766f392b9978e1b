#include "td-core/fair_bound.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace td::core {
namespace {

// Waiters of a bound, in the order they are granted their holds.
struct GrantLog {
  std::vector<std::string> granted;
  FairBound::Granted note(std::string name) {
    return [this, name = std::move(name)] { granted.push_back(name); };
  }
};

TEST(FairBound, HoldsAtOnceWithinTheBoundAndEveryShareElseWaits) {
  struct Case {
    const char* name;
    std::vector<WorkFlow> held;  // taken first, each at once
    WorkFlow next;
    bool at_once;
  };
  const WorkFlow a1{"a", "1"}, a2{"a", "2"}, a3{"a", "3"}, b1{"b", "1"}, b2{"b", "2"},
      b3{"b", "3"}, c1{"c", "1"};
  const std::vector<Case> cases = {
      {"nothing held", {}, a1, true},
      {"a caller at its share", {a1, a1}, a1, false},
      {"another caller of the same tenant", {a1, a1}, a2, true},
      {"a tenant at its share", {a1, a1, a2, a3}, a3, false},
      {"another tenant beside a full one", {a1, a1, a2, a3}, b1, true},
      {"the whole bound held", {a1, a1, a2, a3, b1, b1, b2, b3}, c1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FairBound bound({.total = 8, .per_tenant = 4, .per_caller = 2});
    for (const auto& flow : c.held) ASSERT_FALSE(bound.take(flow, nullptr).has_value());
    bool granted = false;
    const auto ticket = bound.take(c.next, [&] { granted = true; });
    EXPECT_EQ(!ticket.has_value(), c.at_once);
    EXPECT_FALSE(granted);
    EXPECT_EQ(bound.load().held, c.held.size() + (c.at_once ? 1 : 0));
  }
}

TEST(FairBound, WhatIsGivenBackGoesToTheTenantAndCallerHoldingFewest) {
  FairBound bound({.total = 4, .per_tenant = 3, .per_caller = 2});
  const WorkFlow a1{"a", "1"}, a2{"a", "2"}, b1{"b", "1"}, b2{"b", "2"};
  for (const auto& flow : {a1, a1, a2, b1}) ASSERT_FALSE(bound.take(flow, nullptr));
  GrantLog log;
  // a1 is at its share; the others wait for the bound. a2 began first.
  ASSERT_TRUE(bound.take(a1, log.note("a1")));
  ASSERT_TRUE(bound.take(a2, log.note("a2")));
  ASSERT_TRUE(bound.take(b1, log.note("b1")));
  ASSERT_TRUE(bound.take(b2, log.note("b2")));
  EXPECT_EQ(bound.load().waiting, 4u);

  // a gives one back: b holds fewer (1 against a's 2), and within b the
  // caller holding none goes first, though b1 began to wait before.
  bound.give(a2);
  EXPECT_EQ(log.granted, (std::vector<std::string>{"b2"}));
  // b again holds fewer (1 against 2).
  bound.give(b1);
  EXPECT_EQ(log.granted, (std::vector<std::string>{"b2", "b1"}));
  // a1 is at its own share: a2 is the only waiter that may hold one.
  bound.give(b2);
  EXPECT_EQ(log.granted, (std::vector<std::string>{"b2", "b1", "a2"}));
  EXPECT_EQ(bound.held_by_tenant("a"), 3u);
  EXPECT_EQ(bound.held_by_caller(a1), 2u);
  // a1 waits on while a is at its share, and then while a1 is at its own.
  bound.give(b1);
  bound.give(a2);
  EXPECT_EQ(log.granted.size(), 3u);
  bound.give(a1);
  EXPECT_EQ(log.granted, (std::vector<std::string>{"b2", "b1", "a2", "a1"}));
  EXPECT_EQ(bound.load().waiting, 0u);
}

TEST(FairBound, AWithdrawnWaiterIsNeverGrantedAndAGrantedOneCannotWithdraw) {
  FairBound bound({.total = 1});
  const WorkFlow a{"a", "1"}, b{"b", "1"}, c{"c", "1"};
  ASSERT_FALSE(bound.take(a, nullptr));
  GrantLog log;
  const auto gone = bound.take(b, log.note("b"));
  const auto kept = bound.take(c, log.note("c"));
  ASSERT_TRUE(gone && kept);
  EXPECT_TRUE(bound.withdraw(*gone));
  EXPECT_FALSE(bound.withdraw(*gone));  // once only
  bound.give(a);
  EXPECT_EQ(log.granted, (std::vector<std::string>{"c"}));
  EXPECT_FALSE(bound.withdraw(*kept));  // held: its holder gives it back
  EXPECT_EQ(bound.held_by_tenant("c"), 1u);
  bound.give(c);
  EXPECT_EQ(bound.load().held, 0u);
  EXPECT_EQ(bound.held_by_tenant("c"), 0u);
}

TEST(FairBound, SharesBeyondTheBoundAreCutToIt) {
  // 0 means the next larger bound; more than it means it.
  FairBound bound({.total = 2, .per_tenant = 0, .per_caller = 5});
  EXPECT_EQ(bound.settings().per_tenant, 2u);
  EXPECT_EQ(bound.settings().per_caller, 2u);
  FairBound none({.total = 0});
  EXPECT_EQ(none.settings().total, 1u);
}

}  // namespace
}  // namespace td::core
