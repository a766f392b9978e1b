// Cases of the deployment-side tree rules that no spec file can show on its
// own (objects the single-object rules would refuse) or that are easier to
// read next to the call. The fixture trees under testdata/tree_deploy_*
// cover the main paths.

#include "td-spec/file/tree_rules_deploy.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "testing/spec_trees.hpp"

namespace td::spec {
namespace {

using testing::tree_diagnostic_line;

// Fills the object directly, without parsing TOML. Nothing compares `kind` with the type of
// `spec`, so the caller must pass a matching pair: the rules look objects up by kind and then take
// the spec out with std::get.
template <class Spec>
std::shared_ptr<const SpecObjectFile> make_file(std::string path, core::SpecKind kind,
                                                std::string name, Spec spec,
                                                std::string owner = "platform") {
  SpecObjectFile file;
  file.path = std::move(path);
  file.object.kind = kind;
  file.object.metadata.name = std::move(name);
  file.object.metadata.owner = std::move(owner);
  file.object.spec = std::move(spec);
  return std::make_shared<const SpecObjectFile>(std::move(file));
}

// The index is rebuilt once all files are in, since it is derived from the tree's objects.
SpecTree tree_of(std::vector<std::shared_ptr<const SpecObjectFile>> files) {
  SpecTree tree;
  for (auto& file : files) tree.objects.emplace(file->path, std::move(file));
  rebuild_spec_object_index(tree);
  return tree;
}

// Renders each finding as one line in the order level, code, file, two fields that show "-" when
// unset, and message.
std::vector<std::string> lines(const Diagnostics& diagnostics) {
  std::vector<std::string> out;
  for (const auto& d : diagnostics) out.push_back(tree_diagnostic_line(d));
  return out;
}

// Returns the object by value, as the parsed document is a temporary that is gone after the
// return. The text must hold a JSON object at the top.
boost::json::object table(std::string_view json) { return boost::json::parse(json).as_object(); }

// The two instances form one group and the use another. "GONE" appears twice in the first group
// but is reported once there, after "ALSO" because names come out sorted, and once more for the
// use.
TEST(TreeRulesDeploy, LayerSecretsAreReportedOncePerGroup) {
  LayerSpec layer;
  layer.agent_kind = core::AgentKind::vector;
  layer.instances["sources.a"].options = table(R"({"p": {"secretRef": "GONE"}})");
  layer.instances["sources.b"].options =
      table(R"({"q": [{"secretRef": "GONE"}, {"secretRef": "ALSO"}]})");
  layer.uses["u"].with = table(R"({"password": {"secretRef": "GONE"}})");
  const auto file = make_file("layers/l.toml", core::SpecKind::Layer, "l", layer);
  const auto tree = tree_of({file});
  Diagnostics out;
  TreeRuleContext ctx(tree, nullptr, out);
  check_layer_settings_tables(ctx, *file, layer);
  // The missing name shows up in the message only; the finding's `secret` field stays unset.
  for (const auto& d : out) EXPECT_EQ(d.secret, std::nullopt) << d.message;
  EXPECT_EQ(lines(out),
            (std::vector<std::string>{
                R"(error spec.unknown_secret layers/l.toml - - secret "ALSO" does not exist)",
                R"(error spec.unknown_secret layers/l.toml - - secret "GONE" does not exist)",
                R"(error spec.unknown_secret layers/l.toml - - secret "GONE" does not exist)",
            }));
}

// Instance options come first and give the first "TOKEN". Among the defaults, the list adds
// "TOKEN" again, but its `use_output` goes unreported, while the one in `tabled` is checked. That
// finding precedes the second "TOKEN" because secrets wait for the end of the group.
TEST(TreeRulesDeploy, TemplateParameterDefaultsGiveSecretsButOnlyTablesAreCheckedForOutputs) {
  TemplateSpec tmpl;
  tmpl.agent_kind = core::AgentKind::elastic_agent;
  tmpl.instances["inputs.a"].instance.options =
      table(R"({"type": "m", "token": {"secretRef": "TOKEN"}})");
  tmpl.params["listed"].type = ParamType::list;
  tmpl.params["listed"].default_value =
      boost::json::parse(R"([{"secretRef": "TOKEN"}, {"use_output": "nowhere"}])");
  tmpl.params["tabled"].type = ParamType::table;
  tmpl.params["tabled"].default_value = boost::json::parse(R"({"use_output": "nowhere"})");
  // Has no default value, which covers the parameter that is skipped.
  tmpl.params["none"].type = ParamType::string;
  const auto file = make_file("templates/t.toml", core::SpecKind::Template, "t", tmpl);
  const auto tree = tree_of({file});
  Diagnostics out;
  TreeRuleContext ctx(tree, nullptr, out);
  check_template_settings_tables(ctx, *file, tmpl);
  EXPECT_EQ(
      lines(out),
      (std::vector<std::string>{
          R"(error spec.unknown_secret templates/t.toml - - secret "TOKEN" does not exist)",
          R"(error elastic.use_output templates/t.toml - - use_output "nowhere" names no elastic-agent route)",
          R"(error spec.unknown_secret templates/t.toml - - secret "TOKEN" does not exist)",
      }));
}

// The top-level `secretRef` makes the whole output the reference, so "NOT_WALKED" must not be
// reported although no such secret exists either.
TEST(TreeRulesDeploy, RouteOutputThatIsItselfASecretReference) {
  RouteSpec route;
  route.agent_kind = core::AgentKind::vector;
  route.output = table(R"({"secretRef": "WHOLE", "inner": {"secretRef": "NOT_WALKED"}})");
  const auto file = make_file("routes/r.toml", core::SpecKind::Route, "r", route);
  const auto tree = tree_of({file});
  Diagnostics out;
  TreeRuleContext ctx(tree, nullptr, out);
  check_route_settings_tables(ctx, *file, route);
  EXPECT_EQ(lines(out),
            (std::vector<std::string>{
                R"(error spec.unknown_secret routes/r.toml - - secret "WHOLE" does not exist)"}));
}

TEST(TreeRulesDeploy, WorkloadRepeatingItsOwnRouteIsNoConflict) {
  Workload workload;
  workload.connector = "eu/obs";
  // "edge-web" is claimed four times in this workload: as the derived name of the unnamed route
  // (workload "edge", port "web"), as the name and the host of the second route, and as the route
  // name on port `api`. The last three claims meet this file's own path and must stay silent.
  WorkloadPort web{.name = "web",
                   .port = 80,
                   .protocol = {},
                   .routes = {{}, {.name = "edge-web", .host = "edge-web"}}};
  WorkloadPort api{
      .name = "api", .port = 81, .protocol = {}, .routes = {{.name = "edge-web", .host = {}}}};
  workload.ports = {web, api};
  const auto file = make_file("workloads/edge.toml", core::SpecKind::Workload, "edge", workload);
  const auto tree = tree_of({file});
  Diagnostics out;
  TreeRuleContext ctx(tree, nullptr, out);
  check_workload_routes(ctx, *file, workload);
  EXPECT_TRUE(out.empty());
}

// An empty stage list must return before the last stage is read.
TEST(TreeRulesDeploy, RolloutPolicyWithoutStagesHasNoStageFindings) {
  RolloutPolicy policy;
  const auto file =
      make_file("policies/rollout/p.toml", core::SpecKind::RolloutPolicy, "p", policy);
  const auto tree = tree_of({file});
  Diagnostics out;
  TreeRuleContext ctx(tree, nullptr, out);
  check_rollout_stages(ctx, *file, policy);
  EXPECT_TRUE(out.empty());
}

TEST(TreeRulesDeploy, SettingsFileNames) {
  struct Case {
    std::string path;
    std::string name;
    bool warns;
  };
  // Prefix and suffix may repeat without a warning, but a further directory or a different one
  // stays in the compared name: the last two rows compare "team/vector" and "other/vector" with
  // "vector".
  const std::vector<Case> cases = {
      {"settings/vector.toml", "vector", false},
      {"settings/vector.toml", "alloy", true},
      {"settings/vector.toml.toml", "vector", false},
      {"settings/settings/vector.toml", "vector", false},
      {"settings/team/vector.toml", "vector", true},
      {"other/vector.toml", "vector", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.name);
    const auto file =
        make_file(c.path, core::SpecKind::Settings, c.name, SettingsSpec{VectorSettings{}});
    // Each case gets its own tree and context, so nothing claimed or found carries over to the
    // next.
    const auto tree = tree_of({file});
    Diagnostics out;
    TreeRuleContext ctx(tree, nullptr, out);
    check_settings_file_name(ctx, *file);
    if (c.warns) {
      EXPECT_EQ(lines(out),
                (std::vector<std::string>{"warning settings.path " + c.path +
                                          " - - Settings files are named after their object"}));
    } else {
      EXPECT_TRUE(out.empty());
    }
  }
}

// Even a test for absence counts as a mention, and the key is compared whole, so "osx" is not
// taken for "os".
TEST(TreeRulesDeploy, SelectorMentionsOs) {
  struct Case {
    std::string selector;
    bool mentions;
  };
  const std::vector<Case> cases = {
      {"os=windows", true}, {"os in (windows,linux)", true},
      {"!os", true},        {"class=desktop", false},
      {"", false},          {"osx=1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    auto selector = core::parse_selector_expression(c.selector);
    // The empty text must parse as well: it stands for a selector without conditions, not for an
    // error.
    ASSERT_TRUE(selector.has_value());
    EXPECT_EQ(selector_mentions_os(*selector), c.mentions);
  }
}

// The pattern must compile both on its own, as the approval check matches
// it, and inside the anchoring group.
TEST(TreeRulesDeploy, ApprovalPatternMustCompileAsTheCheckMatchesIt) {
  struct Case {
    std::optional<std::string> pattern;
    bool required;
    std::vector<std::string> codes;
  };
  // "a)|(b" compiles inside the anchoring group and fails on its own, while "(unclosed" fails both
  // ways and still gives one pattern finding. The last row expects the code twice, once for the
  // missing flag and once for the pattern.
  const std::vector<Case> cases = {
      {std::nullopt, false, {}},
      {"CHG-[0-9]+", true, {}},
      {"CHG-[0-9]+", false, {"approval.external_ref_pattern"}},
      {"a)|(b", true, {"approval.external_ref_pattern"}},
      {"(unclosed", true, {"approval.external_ref_pattern"}},
      {"(unclosed", false, {"approval.external_ref_pattern", "approval.external_ref_pattern"}},
  };
  for (const auto& c : cases) {
    ApprovalPolicy policy;
    policy.require_external_ref = c.required;
    policy.external_ref_pattern = c.pattern;
    const auto file = make_file("policies/a.toml", core::SpecKind::ApprovalPolicy, "a", policy);
    const auto tree = tree_of({file});
    Diagnostics out;
    TreeRuleContext ctx(tree, nullptr, out);
    check_approval_policy(ctx, *file, policy);
    std::vector<std::string> codes;
    for (const auto& d : out) {
      codes.push_back(d.code);
      if (d.message.starts_with("invalid pattern: ")) {
        // The prefix "invalid pattern: " is 17 characters long, so a longer message proves that
        // RE2's error text was added. The wording itself is not pinned.
        EXPECT_GT(d.message.size(), 17u);
      }
    }
    // Compares the full list of codes, so the rows with an empty list also prove that no finding
    // was made.
    EXPECT_EQ(codes, c.codes) << c.pattern.value_or("(none)");
  }
}

}  // namespace
}  // namespace td::spec
