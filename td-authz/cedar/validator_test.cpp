/*
 * Checks the schema parser and the policy validator together. Policy texts are validated one at a
 * time against a small App schema, and the report is compared as text, so the wording of the
 * messages is tested too. Accepted, rejected and merely impossible policies have separate tests;
 * the last test reads the parsed schema directly and checks the positions in its error messages.
 */
#include "td-authz/cedar/validator.hpp"

#include <gtest/gtest.h>

namespace td::authz::cedar {
namespace {

// The cases lean on the gaps in this schema: Bot has no attributes, boss is optional on User, and
// sign takes only User and declares no context.
constexpr std::string_view kSchema = R"(namespace App {
  entity Team;
  entity User in [Team] { name: String, boss?: User };
  entity Bot;
  entity Doc { owner: User, tags: Set<String> };
  type Ctx = { roles: Set<String>, n: Long };
  action "read" appliesTo { principal: [User, Bot], resource: [Doc], context: Ctx };
  action "sign" appliesTo { principal: [User], resource: [Doc] };
}
)";

// Tries the text as a template first and falls back to a static policy, so one table can mix both
// forms. The id is p either way, which is why the expected reports say "policy p".
ValidationReport validate_one(std::string_view text) {
  auto s = parse_schema(kSchema);
  EXPECT_TRUE(s) << s.error().message;
  PolicySet ps;
  auto p = parse_template(text);
  if (p) {
    EXPECT_TRUE(ps.add_template("p", *p));
  } else {
    p = parse_policy(text);
    EXPECT_TRUE(p) << p.error().message;
    EXPECT_TRUE(ps.add_static("p", *p));
  }
  return validate_policies(*s, ps);
}

// An optional attribute may be read once has has been tested, either on the left of && or in the
// condition of an if. Warnings count as failures here too.
TEST(Validator, AcceptsWellTypedPolicies) {
  const char* good[] = {
      R"(permit (principal is App::User, action, resource) when { resource.owner == principal };)",
      R"(forbid (principal is App::User, action, resource) when { principal has boss && principal.boss == resource.owner };)",
      R"(permit (principal in ?principal, action in [App::Action::"read"], resource) when { context.roles.contains("x") && context.n > 1 };)",
      R"(permit (principal, action == App::Action::"read", resource) when { resource.tags.containsAny(["a"]) || principal is App::Bot };)",
      R"(permit (principal is App::User, action, resource) when { if principal has boss then principal.boss.name == "b" else true };)",
  };
  for (const char* text : good) {
    auto r = validate_one(text);
    EXPECT_TRUE(r.ok()) << text << "\n" << r.text();
    EXPECT_TRUE(r.warnings.empty()) << text << "\n" << r.text();
  }
}

TEST(Validator, ReportsTypeErrors) {
  struct Case {
    std::string text;
    std::string report;
  };
  // The whole report is compared, so a case must yield exactly one line. In the first, the open
  // scope admits both User and Bot for read, and only Bot lacks name, hence one error.
  const Case cases[] = {
      {R"(permit (principal, action, resource) when { principal.name == "x" };)",
       "error in policy p: attribute name not found on App::Bot"},
      {R"(permit (principal is App::User, action, resource) when { principal.boss.name == "x" };)",
       "error in policy p: attribute boss on App::User is optional; test it with has before reading it"},
      {R"(permit (principal is App::User, action, resource) when { principal has boss || principal.boss.name == "x" };)",
       "error in policy p: attribute boss on App::User is optional; test it with has before reading it"},
      {R"(permit (principal, action == App::Action::"read", resource) when { context.n == "1" };)",
       "error in policy p: the operands of == have incompatible types Long and String"},
      {R"(permit (principal, action == App::Action::"read", resource) when { context.n };)",
       "error in policy p: a when condition must be Bool, found Long"},
      {R"(permit (principal, action == App::Action::"write", resource);)",
       "error in policy p: unrecognized action App::Action::\"write\""},
      {R"(permit (principal is App::Admin, action, resource);)",
       "error in policy p: unrecognized entity type App::Admin"},
      {R"(permit (principal, action == App::Action::"sign", resource) when { context.n > 0 };)",
       "error in policy p: attribute n not found on the record"},
  };
  for (const auto& c : cases) {
    auto r = validate_one(c.text);
    EXPECT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.text(), c.report) << c.text;
  }
}

// sign lists only User as principal, so a Bot scope leaves no request environment to check. That
// is a warning, and ok() looks at errors alone.
TEST(Validator, AnImpossiblePolicyIsOnlyAWarning) {
  auto r =
      validate_one(R"(permit (principal is App::Bot, action == App::Action::"sign", resource);)");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(
      r.text(),
      "warning in policy p: policy is impossible: no request the schema allows matches its scope");
}

TEST(Schema, ReadsDeclarationsAndRefusesBadOnes) {
  auto s = parse_schema(kSchema);
  ASSERT_TRUE(s);
  const auto* user = s->entity_type("App::User");
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->member_of, std::vector<std::string>{"App::Team"});
  EXPECT_FALSE(user->attrs.at("boss").required);
  const auto* read = s->action(EntityUid{"App::Action", "read"});
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->principals, (std::vector<std::string>{"App::User", "App::Bot"}));
  // The attributes come out in name order, not in the order the schema declares them.
  EXPECT_EQ(describe(*read->context), "{ n: Long, roles: Set<String> }");
  EXPECT_TRUE(s->can_descend("App::User", "App::Team"));
  EXPECT_FALSE(s->can_descend("App::Team", "App::User"));

  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count from 1. In the first case "namespace A { " takes 14 characters and "entity X in
  // [" another 13, so Y stands at column 28.
  const Case cases[] = {
      {"namespace A { entity X in [Y]; }", "line 1, column 28: unknown entity type Y"},
      {"namespace A { entity X { a: Strin }; }", "line 1, column 29: unknown type Strin"},
      {"namespace A { entity X; entity X; }", "line 1, column 25: entity type A::X declared twice"},
      {"namespace A { entity X }", "line 1, column 24: expected `;`, found `}`"},
      {"namespace A { action \"a\" appliesTo { principal: [X] }; }",
       "line 1, column 50: unknown entity type X"},
      {"namespace A { thing X; }",
       "line 1, column 15: expected `entity`, `action` or `type`, found `thing`"},
  };
  for (const auto& c : cases) {
    auto r = parse_schema(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace td::authz::cedar
