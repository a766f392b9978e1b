/*
 * Checks the parser through its public functions and the id and slot rules of a policy set. One
 * test inspects the tree of a policy that uses most scope forms, one compares exact error texts,
 * and one fills a set step by step so that later calls run into ids added earlier. Since messages
 * are compared in full, a change of wording or of reported position in the parser fails here.
 */
#include "td-authz/cedar/policy.hpp"

#include <gtest/gtest.h>

namespace td::authz::cedar {
namespace {

// One text covers a skipped annotation, `is ... in`, an action list, an escaped quote in an id and
// both kinds of condition.
TEST(PolicyParser, ReadsScopesAndConditions) {
  auto p = parse_policy(R"(@id("x")
forbid (principal is A::User in A::Team::"t",
        action in [A::Action::"a", A::Action::"b"],
        resource == A::Doc::"d\"q")
when { resource has "owner" }
unless { false };)");
  // Has to be an ASSERT, because the next line dereferences the result.
  ASSERT_TRUE(p) << p.error().message;
  const Policy& pol = **p;
  EXPECT_EQ(pol.effect, Effect::forbid);
  EXPECT_EQ(pol.principal.kind, ScopeConstraint::is_in);
  EXPECT_EQ(pol.principal.type, "A::User");
  EXPECT_EQ(pol.principal.uid, (EntityUid{"A::Team", "t"}));
  EXPECT_EQ(pol.action.kind, ActionConstraint::in);
  EXPECT_EQ(pol.action.uids.size(), 2u);
  EXPECT_EQ(pol.resource.kind, ScopeConstraint::eq);
  EXPECT_EQ(pol.resource.uid, (EntityUid{"A::Doc", "d\"q"}));
  // Stops the test on a wrong count, as the lines below index into the vector.
  ASSERT_EQ(pol.conditions.size(), 2u);
  EXPECT_TRUE(pol.conditions[0].when);
  EXPECT_EQ(pol.conditions[0].expr->op, Op::has_attr);
  EXPECT_FALSE(pol.conditions[1].when);
}

// Each text breaks one rule, and the expected position is that of the offending token. In
// `principal.x()` that is the method name in column 55, not the start of the expression in column
// 45.
TEST(PolicyParser, RefusesWithPositions) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"permit (principal, action, resource)",
       "line 1, column 37: expected `;`, found end of input"},
      {"permit (principal, action, resource);\npermit (principal, action, resource);",
       "line 2, column 1: expected end of input after the policy, found `permit`"},
      {"allow (principal, action, resource);",
       "line 1, column 1: expected `permit` or `forbid`, found `allow`"},
      {"permit (principal, action == A::Doc::\"x\", resource);",
       "line 1, column 30: expected an entity of type Action, found A::Doc::\"x\""},
      {"permit (principal == ?resource, action, resource);",
       "line 1, column 22: expected ?principal, found ?resource"},
      {"permit (principal, action, resource) when { principal.x() };",
       "line 1, column 55: unknown method x"},
      {"permit (principal, action, resource) when { user };",
       "line 1, column 45: unknown variable user"},
      {"permit (principal, action, resource) when { \"abc };",
       "line 1, column 45: unterminated string"},
      {"permit (principal, action, resource) when { 9223372036854775808 };",
       "line 1, column 45: integer literal 9223372036854775808 is out of range"},
      {"permit (principal, action, resource) when { 1 # 2 };",
       "line 1, column 47: unexpected character `#`"},
      {"permit (principal in ?principal, action, resource);",
       "a static policy cannot contain slots (?principal, ?resource)"},
  };
  for (const auto& c : cases) {
    auto p = parse_policy(c.text);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().message, c.message) << c.text;
  }
  // Counterpart to the out-of-range case above: the same digits are valid after a minus, since the
  // sign is read as part of the literal.
  EXPECT_TRUE(
      parse_policy("permit (principal, action, resource) when { -9223372036854775808 < 0 };"));
  auto t = parse_template("permit (principal, action, resource);");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "a template must contain at least one slot (?principal, ?resource)");
}

// The order of calls matters: "a" and then "b" must be in the set before the duplicates of them
// are tried.
TEST(PolicySet, IdsAreUnique) {
  PolicySet ps;
  auto p = parse_policy("permit (principal, action, resource);");
  auto t = parse_template("permit (principal == ?principal, action, resource);");
  ASSERT_TRUE(ps.add_static("a", *p));
  EXPECT_EQ(ps.add_static("a", *p).error().message, "duplicate policy id a");
  EXPECT_EQ(ps.add_template("a", *t).error().message, "duplicate policy id a");
  // "b" is still free after this refusal, which the successful add on the next line depends on.
  EXPECT_EQ(ps.add_template("b", *p).error().message, "template b has no slots");
  ASSERT_TRUE(ps.add_template("b", *t));
  // A link may not reuse the id of its own template either, because links and templates share one
  // id space.
  EXPECT_EQ(ps.link("b", "b", EntityUid{"X", "1"}, std::nullopt).error().message,
            "duplicate policy id b");
  // The id "c" is free and the principal fits, so the surplus resource is the one thing left to
  // refuse.
  EXPECT_EQ(ps.link("b", "c", EntityUid{"X", "1"}, EntityUid{"X", "2"}).error().message,
            "linking b: ?resource is not a slot of the template");
}

}  // namespace
}  // namespace td::authz::cedar
