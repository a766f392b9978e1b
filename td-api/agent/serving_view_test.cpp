#include "td-api/agent/serving_view.hpp"

#include <gtest/gtest.h>

namespace td::api::agent {
namespace {

using Clock = AgentServingView::Clock;
using core::Uuid;

CredentialDigest digest_of(std::string_view text) { return core::sha256(text); }

ServingEntry entry_of(const Uuid& tenant, const Uuid& agent, std::string_view credential) {
  ServingEntry e;
  e.tenant.id = tenant;
  e.agent.id = agent;
  e.agent.tenant_id = tenant;
  e.digest = digest_of(credential);
  return e;
}

TEST(AgentServingView, AnswersOnlyWhenEnabledFreshAndForTheCredentialItWasReadFor) {
  AgentServingView view;
  const Uuid tenant = Uuid::v7();
  const Uuid agent = Uuid::v7();
  const auto t0 = Clock::now();
  EXPECT_FALSE(view.insert(entry_of(tenant, agent, "tdv_a"), view.epoch(), t0));
  EXPECT_EQ(view.lookup(agent, digest_of("tdv_a"), t0), nullptr);

  view.enable();
  ASSERT_TRUE(view.insert(entry_of(tenant, agent, "tdv_a"), view.epoch(), t0));
  EXPECT_NE(view.lookup(agent, digest_of("tdv_a"), t0), nullptr);
  EXPECT_NE(view.lookup(agent, digest_of("tdv_a"), t0 + AgentServingView::max_age / 2), nullptr);
  EXPECT_EQ(view.lookup(agent, digest_of("tdv_a"), t0 + AgentServingView::max_age), nullptr);
  EXPECT_EQ(view.lookup(agent, digest_of("tdv_other"), t0), nullptr);
  EXPECT_EQ(view.lookup(Uuid::v7(), digest_of("tdv_a"), t0), nullptr);
  EXPECT_EQ(view.hits(), 2u);
}

// Rows read before an announcement of their agent (or tenant, or a
// clearing) may predate the change it announces; another agent's does not
// matter.
TEST(AgentServingView, AReadOverlappingAnAnnouncementOfItsAgentIsNotStored) {
  const Uuid tenant = Uuid::v7();
  const Uuid agent = Uuid::v7();
  struct Case {
    std::string payload;
    bool stored;
  };
  const Case cases[] = {
      {"agent:" + Uuid::v7().to_string(), true},
      {"agent:" + agent.to_string(), false},
      {"credential:" + agent.to_string(), false},
      {"tenant:" + Uuid::v7().to_string(), false},
      {"*", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    AgentServingView view;
    view.enable();
    const auto before = view.epoch();
    apply_serving_payload(view, c.payload);
    EXPECT_EQ(view.insert(entry_of(tenant, agent, "tdv_a"), before), c.stored);
    // A read begun after it is stored.
    EXPECT_TRUE(view.insert(entry_of(tenant, agent, "tdv_a"), view.epoch()));
    EXPECT_EQ(view.size(), 1u);
  }
}

TEST(AgentServingView, PayloadsDropWhatTheyName) {
  const Uuid tenant = Uuid::v7();
  const Uuid other_tenant = Uuid::v7();
  const Uuid a = Uuid::v7();
  const Uuid b = Uuid::v7();
  const Uuid c = Uuid::v7();
  struct Case {
    std::string payload;
    bool a_left, b_left, c_left;
  };
  const Case cases[] = {
      {"agent:" + a.to_string(), false, true, true},
      {"credential:" + b.to_string(), true, false, true},
      {"tenant:" + tenant.to_string(), false, false, true},
      {"*", false, false, false},
      {"agent:not-a-uuid", true, true, true},
      {"reconcile:" + tenant.to_string(), true, true, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.payload);
    AgentServingView view;
    view.enable();
    const auto t0 = Clock::now();
    ASSERT_TRUE(view.insert(entry_of(tenant, a, "tdv_a"), view.epoch(), t0));
    ASSERT_TRUE(view.insert(entry_of(tenant, b, "tdv_b"), view.epoch(), t0));
    ASSERT_TRUE(view.insert(entry_of(other_tenant, c, "tdv_c"), view.epoch(), t0));
    const auto seen = view.epoch();
    apply_serving_payload(view, k.payload);
    EXPECT_EQ(view.lookup(a, digest_of("tdv_a"), t0) != nullptr, k.a_left);
    EXPECT_EQ(view.lookup(b, digest_of("tdv_b"), t0) != nullptr, k.b_left);
    EXPECT_EQ(view.lookup(c, digest_of("tdv_c"), t0) != nullptr, k.c_left);
    const bool dropped = !(k.a_left && k.b_left && k.c_left);
    // An announcement moves the epoch on, so a read begun before it
    // stores nothing.
    EXPECT_EQ(view.epoch() > seen, dropped);
  }
}

// Entries in use (asked for, or stored by a poll, within keep_warm) are
// due for a re-read before they age out, once until they are stored again,
// so that an agent polling slower than max_age finds its entry fresh;
// entries nobody asked for are let go.
TEST(AgentServingView, EntriesInUseStayDueAndUnusedOnesAreDropped) {
  using V = AgentServingView;
  AgentServingView view;
  view.enable();
  const Uuid tenant = Uuid::v7();
  const Uuid used = Uuid::v7();
  const Uuid idle = Uuid::v7();
  const auto t0 = Clock::now();
  ASSERT_TRUE(view.insert(entry_of(tenant, used, "tdv_u"), view.epoch(), t0));
  // Stored by the refresher only: nobody polled for it.
  ASSERT_TRUE(view.refresh(entry_of(tenant, idle, "tdv_i"), view.epoch(), t0));

  EXPECT_TRUE(view.take_due(t0 + V::refresh_age / 2).empty());
  auto due = view.take_due(t0 + V::refresh_age);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].agent_id, used);
  EXPECT_EQ(due[0].tenant_id, tenant);
  EXPECT_EQ(due[0].digest, digest_of("tdv_u"));
  // Taken once until stored again.
  EXPECT_TRUE(view.take_due(t0 + V::refresh_age).empty());

  // The idle entry ages out; the re-read one answers and keeps being due
  // without another poll, until keep_warm has passed since the last one.
  auto t = t0 + V::refresh_age;
  ASSERT_TRUE(view.refresh(entry_of(tenant, used, "tdv_u"), view.epoch(), t));
  EXPECT_NE(view.lookup(used, digest_of("tdv_u"), t0 + V::max_age), nullptr);
  const auto last_use = t0 + V::max_age;
  while (t + V::refresh_age < last_use + V::keep_warm) {
    t += V::refresh_age;
    ASSERT_EQ(view.take_due(t).size(), 1u);
    ASSERT_TRUE(view.refresh(entry_of(tenant, used, "tdv_u"), view.epoch(), t));
    EXPECT_EQ(view.size(), 1u);  // the idle one is gone
  }
  EXPECT_NE(view.lookup(used, digest_of("tdv_u"), t), nullptr);
  // No longer in use: neither due nor kept.
  EXPECT_TRUE(view.take_due(t + V::keep_warm + V::max_age).empty());
  EXPECT_EQ(view.size(), 0u);
}

// A re-read that stored nothing leaves its entry to age out; it is asked
// for again once the entry no longer answers, while it is still in use.
TEST(AgentServingView, AFailedReReadIsAskedForAgain) {
  using V = AgentServingView;
  AgentServingView view;
  view.enable();
  const Uuid tenant = Uuid::v7();
  const Uuid agent = Uuid::v7();
  const auto t0 = Clock::now();
  ASSERT_TRUE(view.insert(entry_of(tenant, agent, "tdv_a"), view.epoch(), t0));
  ASSERT_EQ(view.take_due(t0 + V::refresh_age).size(), 1u);
  EXPECT_TRUE(view.take_due(t0 + V::max_age - std::chrono::milliseconds(1)).empty());
  EXPECT_EQ(view.lookup(agent, digest_of("tdv_a"), t0 + V::max_age), nullptr);
  EXPECT_EQ(view.take_due(t0 + V::max_age).size(), 1u);
}

}  // namespace
}  // namespace td::api::agent
