/*
 * Checks key lookup, step order, labels and the printed text of explanations. Most tests build an
 * EffectiveConfig by merging layer definitions through put, then compare the whole result as one
 * string made by keys_of, so that order, values and error messages are checked together. The tag
 * test fills in tags and their provenance directly, and the last test builds provenance entries by
 * hand to reach template, route and append steps.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-spec/compose/explain.hpp"
#include "td-spec/compose/outputs.hpp"
#include "testing/spec_compose.hpp"

namespace td::spec {
namespace {

// The text must be valid JSON, because the parse result is dereferenced without a test.
boost::json::value val(std::string_view text) { return *core::read_json(text); }

using td::testing::def;
using td::testing::layer_origin;

// Returns void because ASSERT_TRUE needs that. A failed merge leaves only this function: the
// calling test goes on without the instance.
void put(EffectiveConfig& config, std::string key, const std::vector<Contribution>& contributions) {
  auto merged = merge_instance_contributions(contributions);
  ASSERT_TRUE(merged);
  config.instances.emplace(std::move(key), std::move(*merged));
}

// "key = value" per explained key, then its step labels.
std::string keys_of(const Result<std::vector<ExplainedKey>>& result) {
  // Failures become text too, so one string comparison covers both outcomes.
  if (!result) return "error: " + result.error().message;
  std::string out;
  for (const auto& k : *result) {
    out += k.key + "=" + (k.value ? core::to_json_text(*k.value) : std::string("(none)"));
    for (const auto& s : k.steps) out += " <" + s.label;
    out += "\n";
  }
  return out;
}

// Instance a is a dotted prefix of a.b, so the lookups below tell the longest match from the first
// one found: x is 1 in a and 2 in a.b.
TEST(Explain, FindsTheLongestComponentKey) {
  EffectiveConfig config;
  auto a = layer_origin("a", 1);
  auto d1 = def(R"({"x":1})");
  auto d2 = def(R"({"x":2,"y":3})");
  put(config, "a", {{a, &d1}});
  put(config, "a.b", {{a, &d2}});
  EXPECT_EQ(keys_of(explain_effective_key(config, "a.b.options.x")), "a.b.options.x=2 <layer:a\n");
  EXPECT_EQ(keys_of(explain_effective_key(config, "a.options.x")), "a.options.x=1 <layer:a\n");
  // Only a matches here, and the remainder c does not begin with "options".
  EXPECT_EQ(keys_of(explain_effective_key(config, "a.c")),
            R"(error: "a.c": expected <instance>.options.<path>)");
  EXPECT_EQ(keys_of(explain_effective_key(config, "zzz")), R"(error: no instance matches "zzz")");
  EXPECT_EQ(keys_of(explain_effective_key(config, "a.b.options.z")),
            R"(error: "a.b.options.z" is not set)");
  // The message quotes just a..b, since the path parser sees only what follows "options".
  EXPECT_EQ(keys_of(explain_effective_key(config, "a.b.options.a..b")),
            R"(error: empty segment in "a..b")");
  // The whole instance, with or without ".options".
  for (std::string_view key : {"a.b", "a.b.options", "a.b..options.."}) {
    EXPECT_EQ(keys_of(explain_effective_key(config, key)),
              "a.b.options.x=2 <layer:a\na.b.options.y=3 <layer:a\n")
        << key;
  }
  // An instance without provenance explains to nothing.
  config.instances.emplace("bare", MergedInstance{});
  // The key matches exactly and asks for no path, so the empty result counts as success.
  auto bare = explain_effective_key(config, "bare");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->empty());
}

TEST(Explain, PathsAtAndBelowTheRequestedOne) {
  EffectiveConfig config;
  auto a = layer_origin("a", 1);
  auto b = layer_origin("b", 2);
  // The option ab is here to show that asking for a does not also return names that merely start
  // with the same letter.
  auto d1 = def(R"({"a":0,"ab":3})");
  auto d2 = def(R"({"a":{"b":1,"c":{"d":2}}})");
  put(config, "in", {{a, &d1}, {b, &d2}});
  // The first line pairs the table set by layer b with a step from layer a. Provenance still holds
  // layer a's entry for a, while the value is read from the merged options.
  EXPECT_EQ(keys_of(explain_effective_key(config, "in.options.a")),
            "in.options.a={\"b\":1,\"c\":{\"d\":2}} <layer:a\n"
            "in.options.a.b=1 <layer:b\n"
            "in.options.a.c.d=2 <layer:b\n");
  // The entry recorded at the parent path a is left out, as only paths at or below the requested
  // one are listed.
  EXPECT_EQ(keys_of(explain_effective_key(config, "in.options.a.c")),
            "in.options.a.c.d=2 <layer:b\n");
}

// Layer b's removal of the instance is recorded at the empty path, which prints as "in.options."
// with no value. Layer a's step for x survives the removal in between, below the one from layer c.
TEST(Explain, RemovedAndRedefined) {
  EffectiveConfig config;
  auto a = layer_origin("a", 1);
  auto b = layer_origin("b", 2);
  auto c = layer_origin("c", 3);
  auto d1 = def(R"({"x":1})");
  InstanceDefinition gone;
  gone.ensure = InstanceEnsure::Absent;
  auto d3 = def(R"({"x":3})");
  put(config, "in", {{a, &d1}, {b, &gone}, {c, &d3}});
  auto explained = explain_effective_key(config, "in");
  EXPECT_EQ(keys_of(explained), "in.options.=(none) <layer:b\nin.options.x=3 <layer:c <layer:a\n");
  EXPECT_EQ(render_explanation_text(*explained),
            "in.options. = (removed)\n"
            "  \u2190 layers/b.toml  (2)\n"
            "in.options.x = 3\n"
            "  \u2190 layers/c.toml  (3) 3\n"
            "  \u2190 layers/a.toml  (1) 1\n");
}

TEST(Explain, Tags) {
  EffectiveConfig config;
  EXPECT_EQ(keys_of(explain_effective_key(config, "tags")), "");
  EXPECT_EQ(keys_of(explain_effective_key(config, "tags.")), R"(error: tag "" is not set)");
  EXPECT_EQ(keys_of(explain_effective_key(config, "tags.env")), R"(error: tag "env" is not set)");

  config.tags["site"] = "y";
  config.tags["env"] = "prod";
  // Provenance written by hand must run from lowest to highest precedence, because the explanation
  // reverses it: layer b then comes before layer a.
  config.tag_provenance["site"] = {{layer_origin("a", 1), val("\"x\""), false},
                                   {layer_origin("b", 2), val("\"y\""), false}};
  config.tag_provenance["env"] = {{layer_origin("a", 1), val("\"prod\""), false}};
  // A component spelled like a tag key does not hide the tag.
  auto d = def(R"({"q":1})");
  put(config, "tags.env", {{layer_origin("z", 1), &d}});
  EXPECT_EQ(keys_of(explain_effective_key(config, "tags")),
            "tags.env=\"prod\" <layer:a\ntags.site=\"y\" <layer:b <layer:a\n");
  EXPECT_EQ(keys_of(explain_effective_key(config, "tags.env")), "tags.env=\"prod\" <layer:a\n");
}

TEST(Explain, StepsAndLabels) {
  // The mixed case in the kind and the name shows that the label is lowercased.
  Origin templated = make_origin("Layer", "Web01", "layers/web01.toml", -4);
  templated.template_use =
      TemplateUse{"web", "nginx", "templates/nginx.toml", {"edge@v2", "routers@v7"}};
  ProvenanceEntry entry{std::make_shared<const Origin>(templated), val("[1,2]"), true};
  auto step = explain_step_from_provenance(entry);
  EXPECT_EQ(step.label, "template:nginx(web)@layer:web01");
  EXPECT_EQ(step.precedence, -4);
  EXPECT_EQ(step.template_name, "nginx");
  EXPECT_EQ(step.template_file, "templates/nginx.toml");
  EXPECT_EQ(step.use, "web");
  EXPECT_EQ(step.directive, "append");
  EXPECT_EQ(step.target_sets, (std::vector<std::string>{"edge@v2", "routers@v7"}));

  // Only the first slash turns into a colon, and lowercasing reaches letters beyond ASCII.
  EXPECT_EQ(origin_label(make_origin("Attachment", "Ship/Ä", "f", std::nullopt)),
            "attachment:ship/ä");

  ExplainedKey key{"in.options.list", {}, val("[1,2,3]")};
  key.steps.push_back(step);
  // The same step without target sets takes the shorter form, which ends after the use and has no
  // "reading" part.
  step.target_sets.clear();
  key.steps.push_back(step);
  key.steps.push_back(explain_step_from_provenance({layer_origin("a", 10), val("[1,2]"), true}));
  // Routes carry no precedence, so the word "route" stands where the number would be, alone here
  // and followed by "append" in the next step.
  key.steps.push_back(explain_step_from_provenance(
      {std::make_shared<const Origin>(make_origin("Route", "out", "routes/out.toml", std::nullopt)),
       val("\"s\""), false}));
  key.steps.push_back(explain_step_from_provenance(
      {std::make_shared<const Origin>(make_origin("Route", "out", "routes/out.toml", std::nullopt)),
       val("[0]"), true}));
  // Values are printed in canonical inline form, so [1,2] comes out as [1, 2].
  EXPECT_EQ(
      render_explanation_text({key}),
      "in.options.list = [1, 2, 3]\n"
      "  \u2190 templates/nginx.toml via layers/web01.toml (use web, reading edge@v2, routers@v7)  (-4, append) [1, 2]\n"
      "  \u2190 templates/nginx.toml via layers/web01.toml (use web)  (-4, append) [1, 2]\n"
      "  \u2190 layers/a.toml  (10, append) [1, 2]\n"
      "  \u2190 routes/out.toml  (route) \"s\"\n"
      "  \u2190 routes/out.toml  (route, append) [0]\n");
  EXPECT_EQ(render_explanation_text({}), "");
}

}  // namespace
}  // namespace td::spec
