#include "td-spec/relations.hpp"

#include <gtest/gtest.h>

#include "td-core/json_write.hpp"

namespace td::spec {
namespace {

TEST(SpecRelation, TextsInOrder) {
  EXPECT_EQ(core::enum_text(SpecRelation::template_), "template");
  EXPECT_EQ(core::enum_text(SpecRelation::test_module), "test_module");
  EXPECT_EQ(core::enum_from_text<SpecRelation>("environment"), SpecRelation::environment);
  EXPECT_FALSE(core::enum_from_text<SpecRelation>("Template").has_value());
}

TEST(SpecRelation, Schema) {
  const auto schema = build_spec_relation_schema();
  EXPECT_EQ(kSpecRelationSchemaName, "SpecRelation");
  EXPECT_EQ(schema.at("type"), "string");
  EXPECT_EQ(
      core::to_json_text(schema.at("enum")),
      R"(["route","secret","placement","template","targets","layer","pipeline","test","test_module",)"
      R"("environment"])");
  const auto& description = schema.at("description").as_string();
  EXPECT_TRUE(description.starts_with("How the referring object refers to the other:"));
  EXPECT_TRUE(description.ends_with("`environment` (a suite's or monitor's environment)."));
  EXPECT_NE(description.find("`targets` (a use's `{ targets = \u2026 }`)"), std::string::npos);
  // The enumeration carries the same text, for the API document's schema.
  EXPECT_EQ(core::enum_schema_description<SpecRelation>(), std::string_view(description));
}

}  // namespace
}  // namespace td::spec
