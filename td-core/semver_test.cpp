/*
 * Checks strict and lenient version parsing, ordering and requirement matching against tables of
 * literal inputs. The ordering and matching tests build their versions through v(), so a fault in
 * the strict parser surfaces there as well. Refusal tables compare the whole message, which makes
 * its wording part of what callers can rely on.
 */
#include "td-core/semver.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace td::core {
namespace {

// A text that does not parse is recorded as a failure without ending the test: value_or then
// yields a default Version and later checks still run. The error is read only when the expectation
// fails, since gtest evaluates the streamed message just then.
Version v(std::string_view text) {
  auto parsed = parse_version(text);
  EXPECT_TRUE(parsed) << text << ": " << parsed.error().message;
  return parsed.value_or(Version{});
}

TEST(ParseVersion, ReadsFullVersionsAndWritesThemBack) {
  const Version full = v("1.0.0-alpha.1+exp.sha.5114f85");
  EXPECT_EQ(full.major, 1u);
  EXPECT_EQ(full.pre, (std::vector<std::string>{"alpha", "1"}));
  EXPECT_EQ(full.build, (std::vector<std::string>{"exp", "sha", "5114f85"}));
  // Limits that must survive the round trip: 18446744073709551615 is 2^64 - 1, a lone 0 is no
  // leading zero, 0a may start with 0 because it is not all digits, and build metadata may hold
  // 001.
  for (std::string_view text : {"0.0.0", "9.5.6", "18446744073709551615.0.1", "1.2.3-0",
                                "1.2.3-0a.-x--", "1.2.3+001", "1.2.3-rc.1+b7", "1.0.0-x-y-z.--"}) {
    EXPECT_EQ(v(text).to_string(), text);
  }
}

// "while parsing" marks a character found where a part should still be read, "after" one that
// follows a finished part: x in 1.2.x against the last dot in 1.2.3.4. For é the message must
// quote the whole character, not its first byte.
TEST(ParseVersion, RefusesWithMessages) {
  struct Case {
    std::string_view in;
    std::string_view error;
  } cases[] = {
      {"", "empty string, expected a semantic version"},
      {"9.5", "unexpected end of input after minor version number"},
      {"9", "unexpected end of input after major version number"},
      {"9.5.", "unexpected end of input while parsing patch version number"},
      {"v1.2.3", "unexpected character \"v\" while parsing major version number"},
      {" 1.2.3", "unexpected character \" \" while parsing major version number"},
      {"1.2.3 ", "unexpected character \" \" after patch version number"},
      {"1.2.3.4", "unexpected character \".\" after patch version number"},
      {"1.2.x", "unexpected character \"x\" while parsing patch version number"},
      {"1.2-rc.1", "unexpected character \"-\" after minor version number"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.02.3", "invalid leading zero in minor version number"},
      {"1.2.03", "invalid leading zero in patch version number"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"1.2.3-", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
      {"1.2.3-+b", "empty identifier segment in pre-release identifier"},
      {"1.2.3+", "empty identifier segment in build metadata"},
      {"1.2.3-é", "unexpected character \"é\" while parsing pre-release identifier"},
      {"1.2.3+b_1", "unexpected character \"_\" after build metadata"},
      {"18446744073709551616.0.0", "major version number exceeds 18446744073709551615"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_version(c.in);
    // Must be an ASSERT: the next line reads error(), which is not valid on a result that holds a
    // value.
    ASSERT_FALSE(parsed) << c.in;
    EXPECT_EQ(parsed.error().message, c.error) << c.in;
  }
}

TEST(VersionOrder, FollowsPrecedenceAndIgnoresBuildForIt) {
  // The order matters, since each entry must rank below the next. Numeric identifiers compare as
  // numbers (2 before 10) and rank below words (10 before alpha), a longer list beats its own
  // prefix (alpha before alpha.1), and a release follows its pre-releases.
  const std::vector<std::string_view> ascending = {
      "0.9.99",
      "1.0.0-1",
      "1.0.0-2",
      "1.0.0-10",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.1",
      "1.1.0",
      "2.0.0",
      "10.0.0",
  };
  // Neighbours alone are compared, so 16 entries give 15 pairs; writing i + 1 < size() avoids the
  // unsigned wrap that size() - 1 has on an empty list.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_TRUE(compare_precedence(v(ascending[i]), v(ascending[i + 1])) < 0) << ascending[i];
    EXPECT_TRUE(v(ascending[i]) < v(ascending[i + 1])) << ascending[i];
  }
  // Numeric identifiers beyond 64 bits still compare as numbers.
  EXPECT_TRUE(v("1.0.0-99999999999999999999") < v("1.0.0-100000000000000000000"));
  // Build metadata ties under compare_precedence, yet operator< and equality still tell such
  // versions apart. Code that wants 1.0.0+a and 1.0.0+b to count as equal has to use
  // compare_precedence.
  EXPECT_TRUE(compare_precedence(v("1.0.0+a"), v("1.0.0+b")) == 0);
  EXPECT_TRUE(v("1.0.0+a") < v("1.0.0+b"));
  EXPECT_NE(v("1.0.0+a"), v("1.0.0"));
}

TEST(ParseVersionReq, ReadsComparators) {
  auto req = parse_version_req(" >= 1.2 , <2.0.0-rc.1+meta,~3, =4.*,5.x.X, ^0.1.2 ");
  ASSERT_TRUE(req) << req.error().message;
  using O = std::optional<std::uint64_t>;
  // O() stands for a part left out or given as a wildcard and differs from O(0): "~3" has no
  // minor, while "<2.0.0-rc.1+meta" has minor 0 and loses its build metadata.
  const std::vector<VersionComparator> expected = {
      {VersionOp::GreaterEq, 1, O(2), O(), {}}, {VersionOp::Less, 2, O(0), O(0), {"rc", "1"}},
      {VersionOp::Tilde, 3, O(), O(), {}},      {VersionOp::Exact, 4, O(), O(), {}},
      {VersionOp::Exact, 5, O(), O(), {}},      {VersionOp::Caret, 0, O(1), O(2), {}},
  };
  EXPECT_EQ(req->comparators, expected);
  // Without an operator a plain version means Caret, whereas the wildcard form 5.x.X above means
  // Exact. An operator that is written stays, as >=1.* shows next.
  EXPECT_EQ(parse_version_req("1.2.3")->comparators.at(0).op, VersionOp::Caret);
  EXPECT_EQ(parse_version_req(">=1.*")->comparators,
            (std::vector<VersionComparator>{{VersionOp::GreaterEq, 1, O(), O(), {}}}));
  // A bare wildcard is stored as an empty comparator list, not as a comparator of its own.
  for (std::string_view star : {"*", " * ", "x", "X", "*.*", "*.*.*"}) {
    auto any = parse_version_req(star);
    ASSERT_TRUE(any) << star << ": " << any.error().message;
    EXPECT_TRUE(any->comparators.empty()) << star;
  }
}

// Comparators need a comma between them; a space is not enough. A pre-release needs a patch number
// before it, so 1.2-rc stops at the hyphen. In "=>1" the = is taken as the operator, which leaves
// > where the major number should be.
TEST(ParseVersionReq, RefusesWithMessages) {
  struct Case {
    std::string_view in;
    std::string_view error;
  } cases[] = {
      {"", "empty string, expected a version requirement"},
      {"  ", "empty string, expected a version requirement"},
      {">=", "unexpected end of input while parsing major version number"},
      {">=x1", "a wildcard major version must be the whole requirement"},
      {"1.2,", "unexpected end of input while parsing major version number"},
      {"1.2,,3", "unexpected character \",\" while parsing major version number"},
      {">=1.2 <2", "expected comma after minor version number, found \"<\""},
      {"1.2.3 4", "expected comma after patch version number, found \"4\""},
      {"1.2.3-rc.1 x", "expected comma after pre-release identifier, found \"x\""},
      {"1.* 2", "expected comma after wildcard, found \"2\""},
      {"1.*.3", "unexpected character \"3\" after wildcard"},
      {"1.*.", "unexpected end of input while parsing patch version number"},
      {"1.2-rc", "unexpected character \"-\" after minor version number"},
      {"1-rc", "unexpected character \"-\" after major version number"},
      {"=>1", "unexpected character \">\" while parsing major version number"},
      {"01.2", "invalid leading zero in major version number"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"*, <2", "a wildcard major version must be the whole requirement"},
      {"<2, *", "a wildcard major version must be the whole requirement"},
      {"* 1", "unexpected character \"1\" after wildcard"},
      {"*.1", "unexpected character \"1\" after wildcard"},
      {"v1.2", "unexpected character \"v\" while parsing major version number"},
  };
  for (const auto& c : cases) {
    auto req = parse_version_req(c.in);
    ASSERT_FALSE(req) << c.in;
    EXPECT_EQ(req.error().message, c.error) << c.in;
  }
}

TEST(VersionReqMatches, AppliesOperatorsAndPreReleaseRule) {
  struct Case {
    std::string_view req;
    std::vector<std::string_view> yes;
    std::vector<std::string_view> no;
  } cases[] = {
      {"*", {"0.0.0", "1.2.3", "99.0.0"}, {"1.0.0-rc.1"}},
      {"1.2.3", {"1.2.3", "1.2.4", "1.9.0"}, {"1.2.2", "2.0.0", "1.3.0-rc.1"}},
      {"^1.2", {"1.2.0", "1.9.9"}, {"1.1.9", "2.0.0"}},
      {"^1", {"1.0.0", "1.9.9"}, {"0.9.0", "2.0.0"}},
      {"^0.2.3", {"0.2.3", "0.2.9"}, {"0.2.2", "0.3.0"}},
      {"^0.0.3", {"0.0.3"}, {"0.0.4", "0.0.2"}},
      {"^0.0", {"0.0.0", "0.0.9"}, {"0.1.0"}},
      {"^0", {"0.0.0", "0.9.9"}, {"1.0.0"}},
      {"~1.2.3", {"1.2.3", "1.2.9"}, {"1.2.2", "1.3.0"}},
      {"~1.2", {"1.2.0", "1.2.9"}, {"1.3.0", "1.1.0"}},
      {"~1", {"1.0.0", "1.9.0"}, {"2.0.0", "0.9.0"}},
      {"=1.2.3", {"1.2.3", "1.2.3+build"}, {"1.2.4"}},
      {"=1.2", {"1.2.0", "1.2.7"}, {"1.3.0"}},
      {"1.2.*", {"1.2.0", "1.2.7"}, {"1.3.0", "1.1.9"}},
      {"1.*", {"1.0.0", "1.7.0"}, {"2.0.0", "0.9.0"}},
      {">1.2.3", {"1.2.4", "2.0.0"}, {"1.2.3", "1.0.0"}},
      {">1.2", {"1.3.0"}, {"1.2.9"}},
      {">1", {"2.0.0"}, {"1.9.9"}},
      {">=1.2", {"1.2.0", "1.2.9", "3.0.0"}, {"1.1.9"}},
      {"<1.2.3", {"1.2.2", "0.1.0"}, {"1.2.3", "1.3.0"}},
      {"<1.2", {"1.1.9"}, {"1.2.0"}},
      {"<=1.2", {"1.2.9", "1.1.0"}, {"1.3.0"}},
      {"<=1.2.3", {"1.2.3", "1.2.2"}, {"1.2.4"}},
      {">=1.2, <1.5", {"1.2.0", "1.4.9"}, {"1.5.0", "1.1.0"}},
      {">=1.0.0-beta.2",
       {"1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "2.5.0"},
       {"1.0.0-beta.1", "1.0.0-alpha", "1.0.1-rc.1"}},
      {"^1.2.3-alpha", {"1.2.3-alpha", "1.2.3-beta", "1.2.3", "1.2.4"}, {"1.2.4-alpha", "1.2.3-0"}},
      {"~1.2.3-rc.1", {"1.2.3-rc.1", "1.2.3-rc.2", "1.2.3", "1.2.5"}, {"1.2.3-beta", "1.3.0"}},
      {"<1.2.3-rc.2", {"1.2.3-rc.1", "1.2.2"}, {"1.2.3-rc.2", "1.2.3", "1.2.2-rc.1"}},
      {">1.2.3-rc.1", {"1.2.3-rc.2", "1.2.3"}, {"1.2.3-rc.1"}},
  };
  for (const auto& c : cases) {
    auto req = parse_version_req(c.req);
    ASSERT_TRUE(req) << c.req << ": " << req.error().message;
    for (auto yes : c.yes) EXPECT_TRUE(req->matches(v(yes))) << c.req << " should match " << yes;
    for (auto no : c.no) EXPECT_FALSE(req->matches(v(no))) << c.req << " should not match " << no;
  }
}

TEST(ParseLenientVersion, CompletesShortVersions) {
  struct Case {
    std::string_view in;
    // Empty when the text must be refused. Leniency covers outer white space (U+3000 included),
    // leading lower-case v's and missing parts, which become 0 ahead of any suffix: 8.1-rc2 gives
    // 8.1.0-rc2. Leading zeros and a capital V are still refused.
    std::optional<std::string_view> out;
  } cases[] = {
      {" v1.2 ", "1.2.0"},          {"7", "7.0.0"},
      {"vv1.2.3", "1.2.3"},         {"\u3000v9.5.6\n", "9.5.6"},
      {"8.1-rc2", "8.1.0-rc2"},     {"1.2+build5", "1.2.0+build5"},
      {"1-rc.1+b", "1.0.0-rc.1+b"}, {"1.2.3-alpha.1", "1.2.3-alpha.1"},
      {"", std::nullopt},           {"v", std::nullopt},
      {"1.2.3.4", std::nullopt},    {"V1.2", std::nullopt},
      {"01.2", std::nullopt},       {"1.2.3x", std::nullopt},
      {"1.2-", std::nullopt},       {"1..2", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_lenient_version(c.in);
    // Once both sides agree on having a value, a parsed result guarantees that *c.out below is
    // valid to read.
    ASSERT_EQ(parsed.has_value(), c.out.has_value()) << c.in;
    if (parsed) {
      EXPECT_EQ(parsed->to_string(), *c.out) << c.in;
    }
  }
}

}  // namespace
}  // namespace td::core
