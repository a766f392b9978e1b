/*
 * Reads monitors, environments and alerts from JSON values and compares what is written back, or
 * the refusal, as text. Reads go through core::from_json, whose error gives its text by
 * spec_detail(), or through read_spec_record, whose error carries a message. The written text
 * shows the rules set in each describe(): fields appear in declared order, and those marked for
 * omission vanish when absent or empty.
 */
#include "td-spec/objects/monitor.hpp"

#include <gtest/gtest.h>

#include "td-core/json.hpp"
#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "testing/spec_text.hpp"

namespace td::spec {
namespace {

using td::testing::spec_value;

// Returns an empty text when the read succeeds, so an input that is wrongly accepted shows up as a
// mismatch with the expected detail.
template <class T>
std::string refusal(std::string_view text) {
  auto r = core::from_json<T>(spec_value(text));
  return r ? std::string() : r.error().spec_detail();
}

template <class T>
std::string round_trip(std::string_view text) {
  auto r = core::from_json<T>(spec_value(text));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().spec_detail());
  // EXPECT_TRUE does not stop the function, so a failed read still gets here and must not be
  // dereferenced.
  return r ? core::to_json_text(core::to_json_value(*r)) : std::string();
}

TEST(MonitorObject, ReadsAndWrites) {
  auto m = read_spec_record<Monitor>(
      spec_value(R"({"test":"login","interval":"5m","selector":{},"params":{}})"));
  ASSERT_TRUE(m.has_value());
  // The empty params table is dropped, but the empty selector is written, since its field has no
  // omission rule.
  EXPECT_EQ(core::to_json_text(core::to_json_value(*m)),
            R"({"test":"login","interval":"5m","selector":{}})");
  EXPECT_EQ(
      round_trip<Monitor>(R"({"test":"t","interval":"1m","selector":{"matchLabels":{"zone":"eu"}},)"
                          R"("timeout":"30s","environment":"prod","params":{"b":true,"a":[1]}})"),
      R"({"test":"t","interval":"1m","selector":{"matchLabels":{"zone":"eu"}},"timeout":"30s",)"
      R"("environment":"prod","params":{"a":[1],"b":true}})");
}

TEST(MonitorObject, Refusals) {
  // An input that lacks several fields names the one declared first: with only a selector given,
  // that is test. The two-element array is too short because the third field, selector, has no
  // default.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"test":"t","interval":"1m"})", "missing field `selector`"},
      {R"({"selector":{}})", "missing field `test`"},
      {R"({"test":"t","interval":"1m","selector":"app=web"})",
       "selector: selector must be a table"},
      {R"({"test":"t","interval":"1m","selector":{},"params":"x"})",
       R"(params: invalid type: string "x", expected a map)"},
      {R"(["t","1m"])", "invalid length 2, expected struct Monitor with 6 elements"},
      {R"(true)", "invalid type: boolean `true`, expected struct Monitor"},
  };
  for (const auto& [text, detail] : cases) EXPECT_EQ(refusal<Monitor>(text), detail) << text;
  auto unknown = read_spec_record<Monitor>(
      spec_value(R"({"test":"t","interval":"1m","selector":{},"zone":"x"})"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(
      unknown.error().message,
      "unknown field `zone`, expected one of `test`, `interval`, `selector`, `timeout`, `environment`, `params`");
  // An array fills the fields in declared order. Three of the six elements are enough because the
  // remaining fields have defaults.
  auto array_form = read_spec_record<Monitor>(spec_value(R"(["t","1m",{}])"));
  ASSERT_TRUE(array_form.has_value());
  EXPECT_EQ(array_form->test, "t");
}

TEST(EnvironmentObject, ReadsAndWrites) {
  auto e = read_spec_record<Environment>(spec_value("{}"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(core::to_json_text(core::to_json_value(*e)), "{}");
  // Values come out in byte order; a secret reference table is kept as given.
  boost::json::object spec{
      {"values", boost::json::object{{"zone", "eu"}, {"api", {{"secretRef", "API"}}}}}};
  // This spec does not pass through spec_value and lists zone first, so the sorting comes from the
  // std::map that holds the values.
  auto sorted = read_spec_record<Environment>(spec);
  ASSERT_TRUE(sorted.has_value());
  EXPECT_EQ(core::to_json_text(core::to_json_value(*sorted)),
            R"({"values":{"api":{"secretRef":"API"},"zone":"eu"}})");
  // A one-element array sets only the selector; values stays empty and is left out.
  EXPECT_EQ(round_trip<Environment>(R"([{"matchLabels":{"net":"dmz"}}])"),
            R"({"selector":{"matchLabels":{"net":"dmz"}}})");
  EXPECT_EQ(read_spec_record<Environment>(spec_value(R"({"vars":{}})")).error().message,
            "unknown field `vars`, expected `selector` or `values`");
  EXPECT_EQ(refusal<Environment>(R"("x")"),
            R"(invalid type: string "x", expected struct Environment)");
}

TEST(AlertObject, ReadsAndWrites) {
  // Giving both expr and absent is accepted here, as the record reader does not enforce that just
  // one is set.
  EXPECT_EQ(
      round_trip<Alert>(R"({"for":"5m","window":"10m","expr":"up == 0","absent":"up",)"
                        R"("labels":{"team":"ops","sev":"page"},"summary":"s","description":"d"})"),
      R"({"expr":"up == 0","absent":"up","window":"10m","for":"5m","summary":"s","description":"d",)"
      R"("labels":{"sev":"page","team":"ops"}})");
  // Neither expr nor absent is given, and that reads too.
  EXPECT_EQ(round_trip<Alert>(R"({"window":"1m","for":"0s","labels":{}})"),
            R"({"window":"1m","for":"0s"})");
  EXPECT_EQ(refusal<Alert>(R"({"window":"1m"})"), "missing field `for`");
  EXPECT_EQ(refusal<Alert>(R"({"window":"1m","for":"1m","labels":{"sev":1}})"),
            "labels.sev: invalid type: integer `1`, expected a string");
  // The two nulls stand for an absent expr and absent; the array then ends before for, which is
  // required.
  EXPECT_EQ(refusal<Alert>(R"([null,null,"1m"])"),
            "invalid length 3, expected struct Alert with 7 elements");
  EXPECT_EQ(
      read_spec_record<Alert>(spec_value(R"({"window":"1m","for":"1m","severity":"x"})"))
          .error()
          .message,
      "unknown field `severity`, expected one of `expr`, `absent`, `window`, `for`, `summary`, `description`, "
      "`labels`");
}

}  // namespace
}  // namespace td::spec
