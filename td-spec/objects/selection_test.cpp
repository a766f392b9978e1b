/*
 * Checks the star patterns, the environment allow-list and the run order of a suite. The pattern
 * cases form a table of pattern, name and expected answer; the suite cases share a small fixed set
 * of tests, listed out of byte order so that sorting shows in the results.
 */
#include "td-spec/objects/selection.hpp"

#include <gtest/gtest.h>

namespace td::spec {
namespace {

TEST(StarPattern, Matches) {
  struct Case {
    std::string_view pattern, name;
    bool match;
  };
  // Several cases guard the limits of the matching. "a*b*b*c" needs two separate b's, so "abc"
  // fails. "*ab*ab" matches "abab" only because the suffix is set aside before the middle part is
  // searched. An empty pattern matches just the empty name.
  const Case cases[] = {
      {"shop", "shop", true},
      {"shop", "Shop", false},
      {"shop", "shops", false},
      {"*", "", true},
      {"*", "anything", true},
      {"**", "", true},
      {"prod-*", "prod-eu", true},
      {"prod-*", "prod-", true},
      {"prod-*", "preprod-eu", false},
      {"a*a", "a", false},
      {"a*a", "aa", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "acb", false},
      {"*-eu-*", "prod-eu-1", true},
      {"*-eu-*", "prod-eu", false},
      {"a*b*b*c", "abbc", true},
      {"a*b*b*c", "abc", false},
      {"*ab*ab", "abab", true},
      {"x*y", "xy", true},
      {"", "", true},
      {"", "a", false},
      {"a**b", "ab", true},
      {"*b*", "abc", true},
      {"*b*", "ac", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(match_star_pattern(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(EnvironmentAllowList, EmptyAllowsAll) {
  // Qualified because inside a test body the plain name Test would find the googletest base class.
  spec::Test t;
  EXPECT_TRUE(test_allows_environment(t, ""));
  EXPECT_TRUE(test_allows_environment(t, "dev"));
  t.environments = {"staging", "prod-*"};
  EXPECT_TRUE(test_allows_environment(t, "staging"));
  EXPECT_TRUE(test_allows_environment(t, "prod-eu"));
  EXPECT_FALSE(test_allows_environment(t, "dev"));
  // Once a list is given, an empty environment name has to match a pattern like any other.
  EXPECT_FALSE(test_allows_environment(t, ""));
}

class SuiteRunTests : public ::testing::Test {
 protected:
  core::Labels web{{"team", "web"}};
  core::Labels none;
  // "checkout-b" has an empty label set and "checkout-a" a null pointer, so both forms of having
  // no labels are covered. The entries point at the label members above.
  std::vector<TestEntry> tree{
      {"checkout-b", &none}, {"search", &web}, {"login", &web}, {"checkout-a", nullptr}};

  std::vector<std::string> names(std::vector<std::string> patterns, bool select_web = false) {
    Suite s;
    s.tests = std::move(patterns);
    if (select_web) {
      core::Selector sel;
      sel.match_labels = {{"team", "web"}};
      s.test_selector = sel;
    }
    return suite_run_test_names(s, tree);
  }
};

TEST_F(SuiteRunTests, RunOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(names({"checkout-*", "login"}), (V{"checkout-a", "checkout-b", "login"}));
  // "login" keeps its place from the first pattern and is not repeated when "*" matches it again.
  EXPECT_EQ(names({"login", "*"}), (V{"login", "checkout-a", "checkout-b", "search"}));
  EXPECT_EQ(names({"login"}, true), (V{"login", "search"}));
  // With no patterns, the selector alone fills the run, in byte order, and the tests without
  // labels stay out.
  EXPECT_EQ(names({}, true), (V{"login", "search"}));
  EXPECT_EQ(names({"nothing-*"}), V{});
  EXPECT_EQ(names({}), V{});
}

}  // namespace
}  // namespace td::spec
