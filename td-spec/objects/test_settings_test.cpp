/*
 * Pins down how the two settings bodies are read from spec JSON and written back: defaults, field
 * order, the array form and the exact wording of refusals. Bodies go through read_spec_record, and
 * the written text is compared whole, so a change to a describe() table shows up here.
 */
#include "td-spec/objects/test_settings.hpp"

#include <gtest/gtest.h>

#include "td-core/json.hpp"
#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "testing/spec_text.hpp"

namespace td::spec {
namespace {

using td::testing::spec_value;

TEST(TestSettingsBody, ReadsAndWrites) {
  auto empty = read_spec_record<TestSettings>(spec_value("{}"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->failed_runs_kept.has_value());
  EXPECT_EQ(core::to_json_text(core::to_json_value(*empty)), "{}");
  // A count of 0 is a value of its own, not the same as an absent one, so it must survive writing.
  auto zero = read_spec_record<TestSettings>(
      spec_value(R"({"failedRunsKept":0,"metricLabels":["env","team"]})"));
  ASSERT_TRUE(zero.has_value());
  // Output follows the field order of describe(), not the input: metricLabels comes first although
  // the input names it second.
  EXPECT_EQ(core::to_json_text(core::to_json_value(*zero)),
            R"({"metricLabels":["env","team"],"failedRunsKept":0})");
  // An array fills the fields by position: [] for metricLabels, null for an absent failedRunsKept,
  // 5 for passedRunsKept. The missing fourth element falls back to its default.
  auto array_form = read_spec_record<TestSettings>(spec_value(R"([[],null,5])"));
  ASSERT_TRUE(array_form.has_value());
  EXPECT_EQ(array_form->passed_runs_kept, 5u);
}

TEST(TestSettingsBody, Refusals) {
  // Success gives an empty string, so a body accepted by mistake fails the comparison.
  auto detail = [](std::string_view text) {
    auto r = read_spec_record<TestSettings>(spec_value(text));
    return r ? std::string() : r.error().spec_detail();
  };
  EXPECT_EQ(detail(R"({"failedRunsKept":-1})"),
            "failedRunsKept: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(detail(R"({"suiteRunsKept":2.5})"),
            "suiteRunsKept: invalid type: floating point `2.5`, expected u32");
  EXPECT_EQ(detail(R"({"metricLabels":"env"})"),
            R"(metricLabels: invalid type: string "env", expected a sequence)");
  // A wrong type at the top level has no field path in front of it.
  EXPECT_EQ(detail("5"), "invalid type: integer `5`, expected struct TestSettings");
  EXPECT_EQ(
      read_spec_record<TestSettings>(spec_value(R"({"keep":1})")).error().message,
      "unknown field `keep`, expected one of `metricLabels`, `failedRunsKept`, `passedRunsKept`, `suiteRunsKept`");
}

TEST(AlertingSettingsBody, ReadsWritesAndRefuses) {
  auto a = read_spec_record<AlertingSettings>(spec_value(
      R"({"labels":["team","env"],"requiredTags":["owner"],"requiredAnyTags":["a","b"],"forbiddenTags":["x"],)"
      R"("forbiddenAlertLabels":["y"]})"));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(
      core::to_json_text(core::to_json_value(*a)),
      R"({"labels":["team","env"],"requiredTags":["owner"],"requiredAnyTags":["a","b"],"forbiddenTags":["x"],)"
      R"("forbiddenAlertLabels":["y"]})");
  // An empty array is a body with each field defaulted, and is written back as an object.
  EXPECT_EQ(core::to_json_text(
                core::to_json_value(*read_spec_record<AlertingSettings>(spec_value("[]")))),
            "{}");
  EXPECT_EQ(
      read_spec_record<AlertingSettings>(spec_value(R"({"forbiddenLabels":[]})")).error().message,
      "unknown field `forbiddenLabels`, expected one of `labels`, `requiredTags`, `requiredAnyTags`, "
      "`forbiddenTags`, `forbiddenAlertLabels`");
  EXPECT_EQ(read_spec_record<AlertingSettings>(spec_value(R"({"requiredTags":"owner"})"))
                .error()
                .spec_detail(),
            R"(requiredTags: invalid type: string "owner", expected a sequence)");
  // The path of a bad list element carries its index, here 0.
  EXPECT_EQ(
      read_spec_record<AlertingSettings>(spec_value(R"({"labels":[1]})")).error().spec_detail(),
      "labels.0: invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace td::spec
