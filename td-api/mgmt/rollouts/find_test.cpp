/*
 * Checks the identifier and filter parsers on tables of texts, and the lookup on stored rows. The
 * parser tests call pure functions, while the lookup test commits rollouts for two tenants and
 * then searches as one of them. Failing rows of the tables print their input text.
 */
#include "td-api/mgmt/rollouts/find.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "testing/result_matchers.hpp"
#include "testing/store_views.hpp"

namespace td::api::mgmt::rollouts {
namespace {

using core::Uuid;
using testing::ok;

TEST(RolloutIdentifier, NumbersAndUuids) {
  const auto id = *Uuid::parse("0190c0de-0000-7000-8000-0000000000ff");
  struct Case {
    std::string text;
    RolloutIdentifier expected;
  };
  // The table holds both edges of 64 bits: the lowest and highest numbers are read, and
  // 9223372036854775808, one past the top, gives nothing. "RO--3" is -3 because the prefix ends at
  // the first dash and the second one is the sign.
  const Case cases[] = {
      {"RO-42", std::int64_t{42}},
      {"42", std::int64_t{42}},
      {"+42", std::int64_t{42}},
      {"RO-RO-42", std::int64_t{42}},
      {"RO-042", std::int64_t{42}},
      {"RO--3", std::int64_t{-3}},
      {"RO-9223372036854775807", std::int64_t{9223372036854775807}},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"0190c0de-0000-7000-8000-0000000000ff", id},
      {"0190c0de000070008000000000000ff", std::monostate{}},  // 31 digits
      {"0190c0de0000700080000000000000ff", id},
      {"{0190c0de-0000-7000-8000-0000000000ff}", id},
      {"urn:uuid:0190c0de-0000-7000-8000-0000000000ff", id},
      {"ro-42", std::monostate{}},
      {"RO-", std::monostate{}},
      {"RO-x", std::monostate{}},
      {"RO-+", std::monostate{}},
      {"RO-4 2", std::monostate{}},
      {"RO-+-4", std::monostate{}},
      {"9223372036854775808", std::monostate{}},
      {"", std::monostate{}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rollout_identifier(c.text), c.expected) << c.text;
}

TEST(RolloutFilters, SplitAtCommasAndTrim) {
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> pieces;
  };
  // An absent value, an empty one and a lone comma all give no pieces. White space is cut only at
  // the ends of a piece, so "x y" stays whole.
  const Case cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {",", {}},
      {"running", {"running"}},
      {"running, paused, ", {"running", "paused"}},
      {" a ,, b\t,\n", {"a", "b"}},
      // no-break and ideographic spaces count as white space too
      {"\u00a0running\u3000,paused", {"running", "paused"}},
      {"x y", {"x y"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(split_filter_values(c.value), c.pieces) << c.value.value_or("(absent)");
}

// Neither parser trims or folds case, so " running" fails here, although split_filter_values would
// have removed that space from a list entry.
TEST(RolloutFilters, ExactCaseSensitiveTexts) {
  EXPECT_EQ(parse_rollout_state("paused"), core::RolloutState::paused);
  auto bad = parse_rollout_state("Running");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "unknown rollout state Running");
  EXPECT_FALSE(parse_rollout_state(" running").has_value());

  EXPECT_EQ(parse_agent_kind_filter("vector"), core::AgentKind::vector);
  auto kind = parse_agent_kind_filter("Vector");
  ASSERT_FALSE(kind.has_value());
  EXPECT_EQ(kind.error().status, 400);
  EXPECT_EQ(kind.error().code, "invalid_agent_kind");
  EXPECT_EQ(kind.error().detail, "unknown agent kind Vector");
}

class FindRollout : public testing::StoreViewsTest {
 protected:
  // Commits in a transaction of its own, so that the ones opened later see the row. The rollout
  // goes from revision 1 to 2, which the test adds for the tenant before calling this.
  store::RolloutRecord add_rollout(const Uuid& tenant, std::int64_t number) {
    auto t = tx(tenant);
    store::RolloutCreate create{
        .id = Uuid::v7(),
        .number = number,
        .agent_kind = core::AgentKind::vector,
        .from_revision_id = 1,
        .to_revision_id = 2,
        .guardrails = boost::json::object{},
        .stages = {{"all", boost::json::object{}, 0, boost::json::object{}}}};
    auto row = ok(store::insert_rollout(t, tenant, create));
    ok(t.commit());
    return row;
  }
};

TEST_F(FindRollout, ByNumberOrUuidWithinTheTenant) {
  const auto other = *Uuid::parse("0190c0de-0000-7000-8000-00000000000b");
  create_tenant(other, "beta");
  {
    auto t = tx(other);
    add_revisions(t, other, 2);
    ok(t.commit());
  }
  revisions(2);
  const auto mine = add_rollout(tenant_, 42);
  const auto theirs = add_rollout(other, 43);

  // Both values of lock are run because they take different paths: with a lock, a number is first
  // resolved to an id and the row is then read a second time.
  for (bool lock : {false, true}) {
    auto t = tx();
    for (const std::string& text :
         std::vector<std::string>{"RO-42", "42", "RO-RO-042", mine.id.to_string()}) {
      auto found = find_rollout(t, tenant_, text, lock);
      ASSERT_TRUE(found.has_value()) << text;
      EXPECT_EQ(found->id, mine.id) << text;
    }
    // Another tenant's number and UUID, two unreadable texts and a fresh UUID must all give the
    // same answer, so a caller cannot tell a foreign rollout from one that does not exist.
    for (const std::string& text : std::vector<std::string>{"RO-43", theirs.id.to_string(), "ro-42",
                                                            "RO-", Uuid::v7().to_string()}) {
      auto missing = find_rollout(t, tenant_, text, lock);
      ASSERT_FALSE(missing.has_value()) << text;
      EXPECT_EQ(missing.error().status, 404) << text;
      EXPECT_EQ(missing.error().code, "not_found") << text;
      EXPECT_EQ(missing.error().detail, "rollout not found") << text;
    }
  }
}

}  // namespace
}  // namespace td::api::mgmt::rollouts
