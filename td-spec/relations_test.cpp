/*
 * Pins the text table of `SpecRelation` from both sides: conversions between enumerator and text,
 * and the name, texts and description its schema is built from. The table is matched to the
 * enumerators by position, so a text added, dropped or moved on one side alone shows up here.
 */
#include "td-spec/relations.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace td::spec {
namespace {

TEST(SpecRelation, TextsInOrder) {
  // The enumerator carries an underscore because `template` is a C++ keyword; the text doesn't.
  EXPECT_EQ(core::enum_text(SpecRelation::template_), "template");
  EXPECT_EQ(core::enum_text(SpecRelation::test_module), "test_module");
  EXPECT_EQ(core::enum_from_text<SpecRelation>("environment"), SpecRelation::environment);
  // Differs from a valid text in its capital alone, so lookup has to be case-sensitive.
  EXPECT_FALSE(core::enum_from_text<SpecRelation>("Template").has_value());
}

// What the API document's schema of the enumeration is built from: its
// texts in order and its description.
TEST(SpecRelation, SchemaTexts) {
  EXPECT_EQ(core::enum_schema_name<SpecRelation>(), "SpecRelation");
  std::vector<std::string_view> texts(core::EnumText<SpecRelation>::texts.begin(),
                                      core::EnumText<SpecRelation>::texts.end());
  EXPECT_EQ(texts, (std::vector<std::string_view>{"route", "secret", "placement", "template",
                                                  "targets", "layer", "pipeline", "test",
                                                  "test_module", "environment"}));
  const std::string_view description = core::enum_schema_description<SpecRelation>();
  EXPECT_TRUE(description.starts_with("How the referring object refers to the other:"));
  EXPECT_TRUE(description.ends_with("`environment` (a suite's or monitor's environment)."));
  EXPECT_NE(description.find("`targets` (a use's `{ targets = \u2026 }`)"), std::string::npos);
}

}  // namespace
}  // namespace td::spec
