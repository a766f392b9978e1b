/*
 * Runs policy evaluation end to end: policy text is parsed into a PolicySet, entities are built
 * against a parsed schema, and is_authorized is asked for a decision whose reasons and errors are
 * compared exactly. Most cases share the small App world made by schema(), entities() and req(),
 * so changing a level, owner or tag there shifts expected results further down. The schema has to
 * be parsed first and stay alive beside the entity set, because Entities holds a pointer to a
 * Schema. The last two cases leave policies out and check the schema validation of entities and
 * requests by its messages.
 */
#include "td-authz/cedar/authorizer.hpp"

#include <gtest/gtest.h>

namespace td::authz::cedar {
namespace {

// The optional boss is what lets alice exist without one, which the evaluation error case relies
// on. Doc names no parent types, so a Doc placed under a Group must be rejected.
constexpr std::string_view kSchema = R"(namespace App {
  entity Group;
  entity Person in [Group] { level: Long, tags: Set<String>, boss?: Person };
  entity Doc { owner: Person, public: Bool };
  type Ctx = { ip: String, n: Long };
  action "read", "write" appliesTo { principal: [Person], resource: [Doc], context: Ctx };
}
)";

Schema schema() {
  auto s = parse_schema(kSchema);
  EXPECT_TRUE(s) << s.error().message;
  return *s;
}

// Uids carry the namespace-qualified type, actions included: `action "read"` inside `namespace
// App` becomes App::Action::"read".
EntityUid person(std::string id) { return {"App::Person", std::move(id)}; }
EntityUid doc(std::string id) { return {"App::Doc", std::move(id)}; }
EntityUid action(std::string id) { return {"App::Action", std::move(id)}; }

// Alice has level 5, sits in group g and has no boss; bob has level 1, no group, and alice as
// boss. d1 is alice's and not public, d2 is bob's and public. The caller keeps `s` in a local that
// outlives the returned set.
Entities entities(const Schema& s) {
  std::vector<Entity> es;
  es.push_back({{"App::Group", "g"}, {}, {}});
  es.push_back({person("alice"),
                {{"level", Value(5)}, {"tags", Value(SetValue{"a", "b"})}},
                {{"App::Group", "g"}}});
  es.push_back(
      {person("bob"),
       {{"level", Value(1)}, {"tags", Value(SetValue{})}, {"boss", Value(person("alice"))}},
       {}});
  es.push_back({doc("d1"), {{"owner", Value(person("alice"))}, {"public", Value(false)}}, {}});
  es.push_back({doc("d2"), {{"owner", Value(person("bob"))}, {"public", Value(true)}}, {}});
  auto r = Entities::create(std::move(es), &s);
  EXPECT_TRUE(r) << r.error().message;
  return *r;
}

// The context fits Ctx, and its n of 3 is the number behind the arithmetic conditions and the
// overflow message.
Request req(std::string who, std::string what, std::string d) {
  return {person(std::move(who)), action(std::move(what)), doc(std::move(d)),
          Value(RecordValue{{"ip", Value("10.0.0.1")}, {"n", Value(3)}})};
}

// The id given with each text is the one that comes back in Response::reasons and in the error
// messages.
PolicySet set_of(std::vector<std::pair<std::string, std::string>> texts) {
  PolicySet ps;
  for (auto& [id, text] : texts) {
    auto p = parse_policy(text);
    EXPECT_TRUE(p) << id << ": " << p.error().message;
    EXPECT_TRUE(ps.add_static(id, *p));
  }
  return ps;
}

TEST(Authorizer, PermitForbidAndDefaultDeny) {
  auto s = schema();
  auto es = entities(s);
  auto ps = set_of({
      {"owners", R"(permit (principal, action, resource) when { resource.owner == principal };)"},
      {"public",
       R"(permit (principal, action == App::Action::"read", resource) when { resource.public };)"},
      {"no-low",
       R"(forbid (principal, action == App::Action::"write", resource) unless { principal.level > 2 };)"},
  });
  // Only "owners" holds: "public" is limited to read, and level 5 > 2 makes the `unless` of
  // "no-low" fail to apply.
  auto r = is_authorized(req("alice", "write", "d1"), ps, es);
  EXPECT_EQ(r.decision, Decision::allow);
  EXPECT_EQ(r.reasons, std::vector<std::string>{"owners"});
  // Level 1 > 2 is false, so the forbid is satisfied and beats the owner's permit. The reasons
  // then name the forbid alone, not the permit it overrode.
  r = is_authorized(req("bob", "write", "d2"), ps, es);  // owner, but forbidden
  EXPECT_EQ(r.decision, Decision::deny);
  EXPECT_EQ(r.reasons, std::vector<std::string>{"no-low"});
  r = is_authorized(req("bob", "read", "d2"), ps, es);
  EXPECT_EQ(r.decision, Decision::allow);
  EXPECT_EQ(r.reasons, (std::vector<std::string>{"owners", "public"}));
  // d1 is neither bob's nor public, so no policy is satisfied. Empty reasons tell this default
  // deny apart from a deny by forbid.
  r = is_authorized(req("bob", "read", "d1"), ps, es);
  EXPECT_EQ(r.decision, Decision::deny);
  EXPECT_TRUE(r.reasons.empty());
}

TEST(Authorizer, ExpressionsEvaluate) {
  auto s = schema();
  auto es = entities(s);
  struct Case {
    std::string cond;
    bool allowed;
  };
  // Each condition becomes the body of a lone permit, so the decision equals its value. With n =
  // 3, 3 * 2 + 1 is 7, 3 - 4 is below 0 and -3 <= -3 holds. Sets ignore order and duplicates,
  // hence [1, 2] == [2, 1, 1], and comparing a long with a string is false rather than an error.
  const Case cases[] = {
      {"principal in App::Group::\"g\"", true},
      {"principal.tags.contains(\"a\") && principal.tags.containsAll([\"a\", \"b\"])", true},
      {"principal.tags.containsAny([\"z\"])", false},
      {"context.n * 2 + 1 == 7 && context.n - 4 < 0 && -context.n <= -3", true},
      {"context[\"ip\"] == \"10.0.0.1\"", true},
      {"principal is App::Person in App::Group::\"g\"", true},
      {"resource is App::Person", false},
      {"if principal.level >= 5 then true else false", true},
      {"!(principal has boss) && [1, 2] == [2, 1, 1]", true},
      {"{a: 1, \"b\": \"x\"} == {b: \"x\", a: 1}", true},
      {"principal.tags.isEmpty()", false},
      {"principal in [App::Group::\"h\", App::Group::\"g\"]", true},
      {"1 == \"1\"", false},
  };
  for (const auto& c : cases) {
    auto ps = set_of({{"p", "permit (principal, action, resource) when { " + c.cond + " };"}});
    auto r = is_authorized(req("alice", "read", "d1"), ps, es);
    EXPECT_EQ(r.decision == Decision::allow, c.allowed) << c.cond;
    // A failing evaluation would also end in deny, so this check proves that the false cases are
    // really false. The streamed message is evaluated only on failure, when errors[0] exists.
    EXPECT_TRUE(r.errors.empty()) << c.cond << ": " << r.errors[0];
  }
}

TEST(Authorizer, ErrorsAreReportedAndNeverSatisfyAPolicy) {
  auto s = schema();
  auto es = entities(s);
  // Policy a reads boss, which alice lacks; policy b adds 3 to the largest 64-bit signed value and
  // overflows; policy c holds without conditions on the data.
  auto ps = set_of({
      {"a", R"(permit (principal, action, resource) when { principal.boss.level > 0 };)"},
      {"b",
       R"(forbid (principal, action, resource) when { context.n + 9223372036854775807 > 0 };)"},
      {"c", R"(permit (principal, action, resource) when { true };)"},
  });
  auto r = is_authorized(req("alice", "read", "d1"), ps, es);
  // The erroring forbid is skipped, so the permit decides; the caller sees
  // the errors and must not read this as an allow.
  EXPECT_EQ(r.decision, Decision::allow);
  // ASSERT rather than EXPECT, because the lines below index into the vector.
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.errors[0],
            "while evaluating policy a: App::Person::\"alice\" does not have the attribute boss");
  EXPECT_EQ(
      r.errors[1],
      "while evaluating policy b: integer overflow in arithmetic on 3 and 9223372036854775807");
}

TEST(Authorizer, TemplatesLinkWithSlots) {
  auto s = schema();
  auto es = entities(s);
  PolicySet ps;
  auto t = parse_template(
      "permit (principal in ?principal, action in [App::Action::\"read\"], resource == ?resource);");
  ASSERT_TRUE(t) << t.error().message;
  ASSERT_TRUE(ps.add_template("t", *t));
  // Fills both slots: any principal in group g, and exactly d2 as resource. The linked policy gets
  // its own id, l1, which is what reasons report.
  ASSERT_TRUE(ps.link("t", "l1", EntityUid{"App::Group", "g"}, doc("d2")));
  EXPECT_EQ(ps.link("t", "l1", person("bob"), doc("d2")).error().message, "duplicate policy id l1");
  // A slot the template uses must be given a value at link time; nullopt is refused instead of
  // matching everything.
  EXPECT_EQ(ps.link("t", "l2", person("bob"), std::nullopt).error().message,
            "linking t: ?resource needs a value");
  EXPECT_EQ(ps.link("nope", "l3", person("bob"), doc("d1")).error().message,
            "no template with id nope");
  EXPECT_EQ(is_authorized(req("alice", "read", "d2"), ps, es).reasons,
            std::vector<std::string>{"l1"});
  EXPECT_EQ(is_authorized(req("alice", "read", "d1"), ps, es).decision, Decision::deny);
  // Bob is outside group g. He would be allowed if the rejected second link of l1, made with bob
  // and d2, had replaced the first.
  EXPECT_EQ(is_authorized(req("bob", "read", "d2"), ps, es).decision, Decision::deny);
  EXPECT_EQ(is_authorized(req("alice", "write", "d2"), ps, es).decision, Decision::deny);
}

TEST(Authorizer, EntitiesAreCheckedAgainstTheSchema) {
  auto s = schema();
  struct Case {
    Entity e;
    std::string message;
  };
  // Each entity breaks one rule and otherwise conforms, so the expected message does not hang on
  // the order of the checks.
  const Case cases[] = {
      {{{"App::Nope", "x"}, {}, {}},
       "entity App::Nope::\"x\": entity type App::Nope is not declared"},
      {{doc("d"), {{"public", Value(true)}}, {}},
       "entity App::Doc::\"d\": attribute owner is required"},
      {{doc("d"), {{"owner", Value(doc("x"))}, {"public", Value(true)}}, {}},
       "entity App::Doc::\"d\": attribute owner: expected an entity of type App::Person, found App::Doc::\"x\""},
      {{doc("d"), {{"owner", Value(person("a"))}, {"public", Value(1)}}, {}},
       "entity App::Doc::\"d\": attribute public: expected Bool, found a long"},
      {{doc("d"), {{"owner", Value(person("a"))}, {"public", Value(true)}, {"x", Value(1)}}, {}},
       "entity App::Doc::\"d\": attribute x is not declared for App::Doc"},
      {{doc("d"), {{"owner", Value(person("a"))}, {"public", Value(true)}}, {{"App::Group", "g"}}},
       "entity App::Doc::\"d\": an entity of type App::Doc cannot have a parent of type App::Group"},
  };
  for (const auto& c : cases) {
    auto r = Entities::create({c.e}, &s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
  // The two entries are identical, and still the repeated uid is an error rather than being
  // merged.
  auto twice = Entities::create({{{"App::Group", "g"}, {}, {}}, {{"App::Group", "g"}, {}, {}}}, &s);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "entity App::Group::\"g\" appears twice");
}

TEST(Authorizer, RequestsAreCheckedAgainstTheSchema) {
  auto s = schema();
  // Validated unchanged first, then copied afresh for each variation, so every later failure comes
  // from the single field that was altered.
  auto good = req("alice", "read", "d1");
  EXPECT_TRUE(validate_request(good, s));
  auto r = good;
  r.action = action("delete");
  EXPECT_EQ(validate_request(r, s).error().message,
            "request's action App::Action::\"delete\" is not declared in the schema");
  r = good;
  r.resource = person("x");
  EXPECT_EQ(validate_request(r, s).error().message,
            "resource type App::Person is not valid for the action App::Action::\"read\"");
  r = good;
  r.context = Value(RecordValue{{"ip", Value("x")}});
  EXPECT_EQ(validate_request(r, s).error().message,
            "context is not valid for the action App::Action::\"read\": attribute n is required");
}

}  // namespace
}  // namespace td::authz::cedar
