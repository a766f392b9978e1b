// The bound of unsent answers, shared out by tenant and by caller, and
// what an answer still being made counts as.

#include "td-api/server/answer_memory.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace td::api::server {
namespace {

// A bound of 100 bytes: a caller, and a tenant, hold at most 50.
TEST(AnswerMemory, TheBoundIsSharedOutByTenantThenCaller) {
  AnswerMemory memory(100);
  ASSERT_EQ(memory.share(), 50u);
  auto viewer = memory.account("caller viewer", "acme");
  auto admin = memory.account("caller admin", "acme");
  auto other = memory.account("caller beta-admin", "beta");
  auto scraper = memory.account("client 10.0.0.9");
  ASSERT_TRUE(memory.try_make(*viewer, 30));
  ASSERT_TRUE(memory.try_make(*viewer, 20));

  struct Case {
    std::string name;
    AnswerAccount* account;
    std::size_t n;
    bool made;
  };
  // Each case's room is given back before the next.
  for (const auto& c : std::vector<Case>{
           {"the caller past its share", viewer.get(), 1, false},
           {"another caller of the same tenant, past the tenant's share", admin.get(), 1, false},
           {"another tenant's caller, within the rest", other.get(), 50, true},
           {"another tenant's caller, past the rest", other.get(), 51, false},
           {"a caller of no tenant, within the rest", scraper.get(), 50, true},
       }) {
    SCOPED_TRACE(c.name);
    const bool made = memory.try_make(*c.account, c.n);
    EXPECT_EQ(made, c.made);
    if (made) memory.made_bytes(*c.account, c.n);
  }
  EXPECT_EQ(memory.held_by("caller viewer"), 50u);
  EXPECT_EQ(memory.held_by_tenant("acme"), 50u);
  EXPECT_EQ(memory.held_by_tenant("beta"), 0u);

  // What is held and what is made count alike: another tenant holds 40
  // unsent, so its caller may make 10 more, and the caller of no tenant
  // nothing past the bound of all.
  memory.add_unsent(*other, 40);
  EXPECT_FALSE(memory.try_make(*other, 11));
  EXPECT_TRUE(memory.try_make(*other, 10));
  EXPECT_FALSE(memory.try_make(*scraper, 1));
  memory.made_bytes(*other, 10);
  memory.remove_unsent(*other, 40);
  EXPECT_TRUE(memory.try_make(*scraper, 50));
  EXPECT_EQ(memory.held_by("client 10.0.0.9"), 50u);
  EXPECT_EQ(memory.making() + memory.unsent(), 100u);
}

// An answer larger than the share is made only while its caller and its
// tenant hold nothing else; one larger than the bound only while nothing
// is held or made at all.
TEST(AnswerMemory, ALoneAnswerIsMadeWhateverItsSizeWhileItsCallerAndItsTenantHoldNothing) {
  AnswerMemory memory(100);
  auto viewer = memory.account("caller viewer", "acme");
  auto admin = memory.account("caller admin", "acme");
  auto other = memory.account("caller beta-admin", "beta");
  EXPECT_TRUE(memory.try_make(*viewer, 80));
  EXPECT_FALSE(memory.try_make(*admin, 10));  // the tenant holds past its share
  EXPECT_TRUE(memory.try_make(*other, 20));   // the rest of the bound
  EXPECT_FALSE(memory.try_make(*other, 1));
  memory.made_bytes(*viewer, 80);
  memory.made_bytes(*other, 20);
  EXPECT_TRUE(memory.try_make(*other, 500));
  EXPECT_FALSE(memory.try_make(*viewer, 1));
  memory.made_bytes(*other, 500);
  EXPECT_EQ(memory.making(), 0u);
  EXPECT_EQ(memory.held_by_tenant("beta"), 0u);
}

// A route that has not answered yet is not known, and its answer counts
// as half the connection's bound while it is made; once made, an answer
// larger than it was counted as takes what it needs more of the same
// bound and shares, its own room counting as nobody else's.
TEST(AnswerMemory, AnAnswerMadeLargerThanItWasCountedAsGrowsOnlyWithinTheBound) {
  AnswerMemory memory(100);
  const std::string route = "GET /api/v1/change-sets/{id}";
  EXPECT_FALSE(memory.known(route));
  EXPECT_EQ(memory.expected(route, 64), 32u);
  auto viewer = memory.account("caller viewer", "acme");
  auto admin = memory.account("caller admin", "acme");
  auto other = memory.account("caller beta-admin", "beta");

  // Alone, an answer grows whatever its size.
  ASSERT_TRUE(memory.try_make(*viewer, 10));
  EXPECT_TRUE(memory.try_grow(*viewer, 10, 290));
  memory.made_bytes(*viewer, 300);
  memory.made(route, 300);
  EXPECT_TRUE(memory.known(route));
  EXPECT_EQ(memory.counted_as(route, memory.expected(route, 64)), 300u);

  // Beside others': within its tenant's share and the rest of the bound
  // only.
  ASSERT_TRUE(memory.try_make(*viewer, 10));
  ASSERT_TRUE(memory.try_make(*admin, 10));
  ASSERT_TRUE(memory.try_make(*other, 10));
  EXPECT_FALSE(memory.try_grow(*viewer, 10, 31));  // past the tenant's share
  EXPECT_TRUE(memory.try_grow(*viewer, 10, 30));
  memory.add_unsent(*other, 35);
  EXPECT_FALSE(memory.try_grow(*other, 10, 6));  // past the rest of the bound
  EXPECT_TRUE(memory.try_grow(*other, 10, 5));
  EXPECT_EQ(memory.making() + memory.unsent(), 100u);
}

}  // namespace
}  // namespace td::api::server
