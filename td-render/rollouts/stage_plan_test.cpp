/*
 * Checks the stored form of a rollout policy from both ends: what the stage rows contain, and what
 * the gate and guardrail readers accept or refuse. Most inputs are small JSON texts in case
 * tables, each reported with its own text on failure. Policy selection runs over spec trees built
 * in memory, where the name of a policy's first stage shows which one was taken. The last tests
 * cover the audit event and the set of assigned agents.
 */
#include "td-render/rollouts/stage_plan.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "td-core/selector.hpp"
#include "testing/result_matchers.hpp"
#include "testing/spec_text.hpp"

namespace td::render {
namespace {

using testing::json;

// A selector that does not parse is reported as a failure but does not stop the test; the stage
// then keeps its default selector. Leaving out the bake time gives a stage without one.
spec::Stage stage(std::string name, std::string selector, std::optional<std::string> bake = {}) {
  spec::Stage s;
  s.name = std::move(name);
  auto parsed = core::parse_selector_expression(selector);
  EXPECT_TRUE(parsed.has_value()) << selector;
  if (parsed) s.selector = *parsed;
  s.bake_time = std::move(bake);
  return s;
}

TEST(RolloutStageRows, BakeSecondsDropTheFractionAndUnreadableTimes) {
  struct Case {
    std::optional<std::string> bake;
    std::int64_t seconds;
  };
  // Whole seconds survive and fractions are cut, not rounded: "1.5s" gives 1. "1h30m" adds up to
  // 3600 + 1800 = 5400, and "soon" shows that unreadable text gives 0 without an error.
  const Case cases[] = {
      {"1h", 3600}, {"1.5s", 1}, {"500ms", 0}, {"soon", 0}, {std::nullopt, 0}, {"1h30m", 5400},
  };
  for (const auto& c : cases) {
    auto rows = build_rollout_stage_rows(std::vector{stage("s", "", c.bake)});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].bake_time_secs, c.seconds) << c.bake.value_or("(none)");
  }
}

TEST(RolloutStageRows, KeepPolicyOrderSelectorsAndGates) {
  auto canary = stage("canary", "tier=canary,zone in (a,b)", "10m");
  canary.approval = true;
  // This window starts later in the day than it ends, 22:00 to 06:00, and must be stored exactly
  // as given.
  canary.windows.push_back({{"mon", "tue"}, "22:00", "06:00", "UTC"});
  auto rows = build_rollout_stage_rows(std::vector{canary, stage("rest", "")});
  ASSERT_EQ(rows.size(), 2u);

  EXPECT_EQ(rows[0].name, "canary");
  // Compared with the selector's own JSON form, so this test does not depend on how a selector is
  // spelled out there.
  EXPECT_EQ(rows[0].selector, boost::json::value(core::selector_to_json(canary.selector)));
  EXPECT_EQ(rows[0].bake_time_secs, 600);
  EXPECT_EQ(rows[0].gate, json(R"({"windows":[{"days":["mon","tue"],"from":"22:00","to":"06:00",
                                   "timeZone":"UTC"}],"approval":true})"));

  EXPECT_EQ(rows[1].name, "rest");
  EXPECT_EQ(rows[1].selector, json("{}"));
  // A stage with neither windows nor approval still gets both members, one empty and one false.
  EXPECT_EQ(rows[1].gate, json(R"({"windows":[],"approval":false})"));
}

// Guards the link between writer and readers: a gate built from a stage must give back equal
// windows and the same approval.
TEST(RolloutStageRows, StoredGateReadsBack) {
  auto s = stage("s", "");
  s.approval = true;
  s.windows.push_back({{"sat"}, "01:00", "02:00", "Europe/Berlin"});
  auto rows = build_rollout_stage_rows(std::vector{s});
  ASSERT_EQ(rows.size(), 1u);
  auto windows = read_gate_windows(rows[0].gate);
  ASSERT_THAT(windows, testing::IsOk());
  EXPECT_EQ(*windows, s.windows);
  EXPECT_TRUE(gate_wants_approval(rows[0].gate));
}

TEST(RolloutGate, OnlyTrueAsksForApproval) {
  struct Case {
    const char* gate;
    bool approval;
  };
  // Neither the string "true" nor the number 1 is converted, and a null gate is treated like one
  // without the member.
  const Case cases[] = {
      {R"({"approval":true})", true},    {R"({"approval":false})", false}, {R"({})", false},
      {R"({"approval":"true"})", false}, {R"({"approval":1})", false},     {R"(null)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gate_wants_approval(json(c.gate)), c.approval) << c.gate;
}

TEST(RolloutGate, WindowListReadsAllOrNothing) {
  // A complete window, used twice to show a list that reads and once beside a broken one to show
  // that a good neighbour does not save it.
  const char* good = R"({"days":["mon"],"from":"22:00","to":"06:00","timeZone":"UTC"})";
  struct Case {
    std::string gate;
    bool ok;
    std::size_t count;
  };
  // A missing or empty "windows" reads as no windows, while an object in its place is refused.
  // Within a window, a missing time zone, an unknown field "x" and days given as a bare string
  // each fail the list, as does an element that is an array.
  const Case cases[] = {
      {"{}", true, 0},
      {R"({"windows":[]})", true, 0},
      {fmt::format(R"({{"windows":[{},{}]}})", good, good), true, 2},
      // one element without its time zone spoils the list
      {fmt::format(R"({{"windows":[{},{{"days":["mon"],"from":"1:00","to":"02:00"}}]}})", good),
       false, 0},
      {R"({"windows":[{"days":["mon"],"from":"1:00","to":"02:00","timeZone":"UTC","x":1}]})", false,
       0},
      {R"({"windows":[{"days":"mon","from":"1:00","to":"02:00","timeZone":"UTC"}]})", false, 0},
      {R"({"windows":[["mon"]]})", false, 0},
      {R"({"windows":{}})", false, 0},
  };
  for (const auto& c : cases) {
    auto windows = read_gate_windows(json(c.gate));
    EXPECT_EQ(windows.has_value(), c.ok) << c.gate;
    // The count applies to lists that read; for the refused cases its 0 is not checked.
    if (windows && c.ok) {
      EXPECT_EQ(windows->size(), c.count) << c.gate;
    }
  }
}

TEST(RolloutGuardrails, ReadFromObjectsAndArrays) {
  struct Case {
    const char* text;
    std::optional<spec::Guardrails> expected;  // none: refused
  };
  using G = spec::Guardrails;
  // The order of keys in the object does not matter, but the order in an array does. The integer 1
  // reads as 1.0, and a 0 is a set threshold of zero, not an unset one. {} and [] both give empty
  // guardrails, whereas a bare null is refused.
  const Case cases[] = {
      {"{}", G{}},
      {R"({"minInSyncRatio":1})", G{1.0, {}, {}}},
      {R"({"minInSyncRatio":null,"maxNotReporting":0.25})", G{{}, {}, 0.25}},
      {R"({"maxHealthRegression":0.1,"minInSyncRatio":0.9,"maxNotReporting":0})", G{0.9, 0.1, 0.0}},
      {R"({"minInSyncRatio":"0.9"})", std::nullopt},
      {R"({"minInSyncRatio":true})", std::nullopt},
      {R"({"maxErrors":0.1})", std::nullopt},
      {"[0.9]", G{0.9, {}, {}}},
      {"[null,0.2,0.3]", G{{}, 0.2, 0.3}},
      {"[]", G{}},
      {"[0.9,0.1,0.1,0.1]", std::nullopt},
      {R"(["0.9"])", std::nullopt},
      {"0.9", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_guardrails(json(c.text));
    // Reading is asserted before the comparison, because the value may be taken only from a result
    // that has one.
    if (c.expected) {
      ASSERT_THAT(read, testing::IsOk()) << c.text;
      EXPECT_EQ(*read, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(read.has_value()) << c.text;
    }
  }
}

// Looks just for the key within the message, so the wording around it may change. One error comes
// from an unknown key, the other from a value of the wrong type.
TEST(RolloutGuardrails, ErrorsNameTheOffendingKey) {
  auto unknown = read_guardrails(json(R"({"maxErrors":0.1})"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().message.find("maxErrors"), std::string::npos);
  auto typed = read_guardrails(json(R"({"maxNotReporting":"x"})"));
  ASSERT_FALSE(typed.has_value());
  EXPECT_NE(typed.error().message.find("maxNotReporting"), std::string::npos);
}

// A tree of RolloutPolicy files at the given paths.
struct PolicyFile {
  // The path is the key in the tree and so decides the order policies are tried in; the name is
  // what a lookup by name asks for.
  std::string path;
  std::string name;
  spec::RolloutPolicy policy;
};

spec::SpecTree tree_of(std::vector<PolicyFile> files) {
  spec::SpecTree tree;
  for (auto& f : files) {
    spec::SpecObjectFile file;
    file.path = f.path;
    file.object.kind = core::SpecKind::RolloutPolicy;
    file.object.metadata.name = f.name;
    file.object.metadata.owner = "platform";
    file.object.spec = std::move(f.policy);
    // The tree holds its files as shared pointers to const, so the file must be complete before it
    // is moved in here.
    tree.objects.emplace(f.path, std::make_shared<const spec::SpecObjectFile>(std::move(file)));
  }
  // The objects were put in directly, so the index is rebuilt once they are all there and before
  // the tree is searched.
  spec::rebuild_spec_object_index(tree);
  return tree;
}

// Gives the policy a single stage without a selector and with a one-minute bake, which comes out
// as 60 seconds.
spec::RolloutPolicy policy_for(std::vector<core::AgentKind> kinds, std::string first_stage) {
  spec::RolloutPolicy p;
  p.applies_to.agent_kinds = std::move(kinds);
  p.stages.push_back(stage(std::move(first_stage), "", "1m"));
  return p;
}

TEST(RolloutPolicySelection, TakesTheFirstApplyingPolicyInPathOrder) {
  using K = core::AgentKind;
  // The files are listed out of path order, so insertion order cannot explain the result. For
  // telegraf, 0.toml is passed over because it lists only vector, and a.toml comes before b.toml.
  // For vector, 0.toml wins although its name "zero" sorts after "b", which shows that the path
  // decides and not the name.
  auto tree = tree_of({
      {"rolloutpolicies/b.toml", "b", policy_for({K::vector, K::telegraf}, "from-b")},
      {"rolloutpolicies/a.toml", "a", policy_for({K::telegraf}, "from-a")},
      {"rolloutpolicies/0.toml", "zero", policy_for({K::vector}, "from-zero")},
  });
  auto telegraf = select_rollout_policy(tree, K::telegraf, std::nullopt);
  ASSERT_THAT(telegraf, testing::IsOk());
  EXPECT_EQ(telegraf->policy_name, "a");
  ASSERT_EQ(telegraf->stages.size(), 1u);
  EXPECT_EQ(telegraf->stages[0].name, "from-a");
  EXPECT_EQ(telegraf->stages[0].bake_time_secs, 60);

  auto vector = select_rollout_policy(tree, K::vector, std::nullopt);
  ASSERT_THAT(vector, testing::IsOk());
  EXPECT_EQ(vector->policy_name, "zero");
}

TEST(RolloutPolicySelection, FallsBackToOneStageOverEveryAgent) {
  using K = core::AgentKind;
  // The one policy in the tree lists vector only, so asking for telegraf finds no match and gets
  // the built-in choice.
  auto tree = tree_of({{"rolloutpolicies/a.toml", "a", policy_for({K::vector}, "x")}});
  auto choice = select_rollout_policy(tree, K::telegraf, std::nullopt);
  ASSERT_THAT(choice, testing::IsOk());
  EXPECT_EQ(choice->policy_name, std::nullopt);
  EXPECT_EQ(choice->guardrails, boost::json::object{});
  ASSERT_EQ(choice->stages.size(), 1u);
  EXPECT_EQ(choice->stages[0].name, "all");
  EXPECT_EQ(choice->stages[0].selector, json("{}"));
  EXPECT_EQ(choice->stages[0].bake_time_secs, 0);
  EXPECT_EQ(choice->stages[0].gate, json("{}"));
  // The built-in gate asks for nothing.
  EXPECT_FALSE(gate_wants_approval(choice->stages[0].gate));
  // An empty gate must be readable as well: the lack of "windows" is no error.
  EXPECT_THAT(read_gate_windows(choice->stages[0].gate), testing::IsOk());
}

TEST(RolloutPolicySelection, NamedPolicyIgnoresAppliesToAndMustExist) {
  using K = core::AgentKind;
  auto only_vector = policy_for({K::vector}, "x");
  // One threshold is set, so the stored guardrails must hold that single key and no nulls for the
  // other two.
  only_vector.guardrails.max_not_reporting = 0.2;
  auto tree = tree_of({{"rolloutpolicies/v.toml", "v", only_vector}});

  auto named = select_rollout_policy(tree, K::telegraf, std::string("v"));
  ASSERT_THAT(named, testing::IsOk());
  EXPECT_EQ(named->policy_name, "v");
  EXPECT_EQ(named->guardrails, json(R"({"maxNotReporting":0.2})").as_object());

  // A name that is not found is an error and does not fall back to the built-in policy.
  auto missing = select_rollout_policy(tree, K::telegraf, std::string("gone"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "RolloutPolicy gone does not exist");
}

TEST(RolloutRecords, SystemAuditEventNamesTheRolloutAndNoActor) {
  store::RolloutRecord rollout;
  // The id is parsed from upper-case digits and expected in lower case below, so the event carries
  // the normal text form and not the spelling it was read from.
  rollout.id = *core::Uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  auto event = rollout_audit_event("rollout.halt", rollout, json(R"({"stage":"canary"})"));
  EXPECT_EQ(event.actor_kind, "system");
  EXPECT_EQ(event.actor_id, std::nullopt);
  EXPECT_EQ(event.action, "rollout.halt");
  EXPECT_EQ(event.object_kind, "rollout");
  EXPECT_EQ(event.object_id, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  EXPECT_EQ(event.details, json(R"({"stage":"canary"})"));
  EXPECT_EQ(event.request_id, std::nullopt);
  EXPECT_EQ(event.source_ip, std::nullopt);
}

TEST(RolloutRecords, AssignedAgentsOfEveryStageCountOnce) {
  const auto a = *core::Uuid::parse("00000000-0000-0000-0000-00000000000a");
  const auto b = *core::Uuid::parse("00000000-0000-0000-0000-00000000000b");
  // Agent a is assigned in stages 0 and 2, so three rows give a set of two agents; the stage index
  // plays no part.
  const std::vector<store::RolloutAssignmentRecord> rows = {
      {.agent_instance_id = a, .stage_idx = 0},
      {.agent_instance_id = b, .stage_idx = 1},
      {.agent_instance_id = a, .stage_idx = 2},
  };
  EXPECT_EQ(collect_assigned_agent_ids(rows), (std::unordered_set<core::Uuid>{a, b}));
  EXPECT_TRUE(collect_assigned_agent_ids({}).empty());
}

}  // namespace
}  // namespace td::render
