/*
 * Checks that a label selector works as a record field, from JSON text and from TOML. Small
 * records hold a selector directly, behind an optional and inside a list; they pass through
 * from_json or from_toml to the selector reader and, for JSON, back out through to_json. The
 * refusals expected here join the selector reader's own message to the path of the key that held
 * the selector.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record.hpp"
#include "td-core/record/toml.hpp"

namespace td::core {
namespace {

struct Stage {
  std::string name;
  Selector selector;
  static constexpr auto describe() {
    return record<Stage>("Stage", {.strict = true}, field("name", &Stage::name),
                         field("selector", &Stage::selector));
  }
};

struct Telemetry {
  bool enabled = false;
  // A missing key and an explicit null both leave this empty, and omit_absent then keeps the key
  // out of the written JSON.
  std::optional<Selector> selector;
  static constexpr auto describe() {
    return record<Telemetry>("AgentTelemetry", {.strict = true, .omit_absent = true},
                             field("enabled", &Telemetry::enabled).defaulted(),
                             field("selector", &Telemetry::selector));
  }
};

struct Policy {
  std::vector<Stage> stages;
  static constexpr auto describe() {
    return record<Policy>("RolloutPolicy", {.strict = true}, field("stages", &Policy::stages));
  }
};

// Dereferences the result unchecked, so the text passed in must be valid JSON.
boost::json::value parse(std::string_view text) { return *read_json(text); }

TEST(SelectorField, ReadsTheLongFormAndWritesItsJson) {
  auto r =
      from_json<Stage>(parse(R"({"name":"canary","selector":{"matchLabels":{"env":"prod"}}})"));
  ASSERT_TRUE(r.has_value()) << r.error().detail();
  EXPECT_EQ(r->selector.match_labels.at("env"), "prod");
  // The selector part of the expected text comes from selector_to_json, so this checks how the
  // record embeds that JSON without pinning the selector's own layout.
  EXPECT_EQ(to_json(*r),
            R"({"name":"canary","selector":)" + to_json_text(selector_to_json(r->selector)) + "}");
  EXPECT_EQ(to_json_value(*r).at("selector"), boost::json::value(selector_to_json(r->selector)));

  // The empty table selects everything and is still written.
  auto empty = from_json<Stage>(parse(R"({"name":"all","selector":{}})"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->selector.empty());
  EXPECT_EQ(to_json(*empty),
            R"({"name":"all","selector":)" + to_json_text(selector_to_json(Selector{})) + "}");
}

TEST(SelectorField, SelectorMessagesCarryThePathOfTheSelectorKey) {
  // The third stage has index 2, hence stages[2].selector. A missing selector is refused at the
  // stage itself, stages[0], because there is no selector key to point at.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"stages":[{"name":"a","selector":{}},{"name":"b","selector":{}},{"name":"c","selector":"app=web"}]})",
       "stages[2].selector: selector must be a table"},
      {R"({"stages":[{"name":"a","selector":{"matchLabels":{"env":1}}}]})",
       "stages[0].selector: matchLabels.env must be a string"},
      {R"({"stages":[{"name":"a"}]})", "stages[0]: missing field `selector`"},
  };
  for (const auto& [text, expected] : cases) {
    auto r = from_json<Policy>(parse(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().detail(), expected) << text;
  }
}

TEST(SelectorField, OptionalSelectorMissingOrNullIsAbsent) {
  for (std::string_view text : {R"({"enabled":true})", R"({"enabled":true,"selector":null})"}) {
    auto r = from_json<Telemetry>(parse(text));
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_FALSE(r->selector.has_value());
    EXPECT_EQ(to_json(*r), R"({"enabled":true})");
  }
  auto r = from_json<Telemetry>(parse(R"({"selector":{"matchLabels":{"a":"b"}}})"));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->selector.has_value());
  EXPECT_EQ(r->selector->match_labels.at("a"), "b");
}

TEST(SelectorField, ReadsFromToml) {
  auto ok = from_toml<Stage>(toml::parse("name = \"x\"\n[selector.matchLabels]\nzone = \"dmz\"\n"));
  ASSERT_TRUE(ok.has_value()) << ok.error().spec_detail();
  EXPECT_EQ(ok->selector.match_labels.at("zone"), "dmz");
  // A selector written as text is refused with the same message as in JSON; the field sits at the
  // root, so the path is just its key.
  auto bad = from_toml<Stage>(toml::parse("name = \"x\"\nselector = \"zone=dmz\"\n"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().spec_detail(), "selector: selector must be a table");
}

}  // namespace
}  // namespace td::core
