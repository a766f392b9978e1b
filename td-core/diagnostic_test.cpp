/*
 * Checks how a Diagnostic is written as JSON and read back, down to the exact text of each
 * refusal. The record tests write with to_json and read through the read helper, which wraps one
 * record in a list and hands it to read_diagnostic_list; the list test calls that reader directly
 * with member paths. Columns expected from the helper therefore count its leading bracket. Where a
 * test takes a value or an error out of a result, an ASSERT first makes sure that the result holds
 * it, since taking the other one is undefined.
 */
#include "td-core/diagnostic.hpp"
#include "td-core/diagnostic_read.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"

namespace td::core {
namespace {

// Read as the client reads a diagnostic of an answer: the one element of
// a list (a text one byte on, after the list's "["). A record's refusal is
// given without its place in the list.
td::Result<Diagnostic, std::string> read(std::string_view text) {
  // With no member keys the root itself is the list. Both added brackets can show in a message:
  // the first moves columns by one, and a record that is not closed runs into the second.
  auto list = read_diagnostic_list("[" + std::string(text) + "]", {});
  if (!list) {
    // Only the leading place is cut. "[0].severity: unknown variant" becomes "severity: unknown
    // variant", "[0]: missing field" becomes "missing field", and "[0][1]: unknown variant" keeps
    // its "[1]", the place within the array form. A message without a place, such as the one for a
    // duplicate key, passes unchanged.
    std::string_view message = list.error();
    if (message.starts_with("[0]")) {
      message.remove_prefix(3);
      if (message.starts_with(".")) message.remove_prefix(1);
      if (message.starts_with(": ")) message.remove_prefix(2);
    }
    // The view points into the error held by list, which ends with this call, so the rest is
    // copied into a string of its own.
    return std::unexpected(std::string(message));
  }
  // An empty text would make a valid list of none, and two records with a comma between them a
  // list of two. Neither may pass for one diagnostic, and front() below needs an element.
  if (list->size() != 1) return std::unexpected(std::string("not one diagnostic"));
  return std::move(list->front());
}

TEST(Diagnostic, WritesRequiredKeysAndOnlyTheOptionalKeysThatAreSet) {
  Diagnostic d{.level = Level::spec,
               .severity = Severity::warning,
               .code = "spec.unknown_field",
               .message = "m"};
  // The optional fields were left out of the initializer, so their keys must be missing altogether
  // rather than written as null.
  EXPECT_EQ(to_json(d),
            R"({"level":"spec","severity":"warning","code":"spec.unknown_field","message":"m"})");

  // Set in a different order from the one expected in the text: keys follow the record's own order
  // (line, agent_kind, secret), not the order of assignment.
  d.secret = "db";
  d.line = 7;
  d.agent_kind = "elastic-agent";
  EXPECT_EQ(to_json(d),
            R"({"level":"spec","severity":"warning","code":"spec.unknown_field","message":"m",)"
            R"("line":7,"agent_kind":"elastic-agent","secret":"db"})");

  // Sets all twelve fields, with quotes inside the message and the path, so that both the key
  // order and the escaping are covered by one text.
  Diagnostic full{.level = Level::sandbox,
                  .severity = Severity::info,
                  .code = "render.secret_scope",
                  .message = "say \"hi\"",
                  .file = "layers/a.toml",
                  .path = "spec.instances.\"inputs.cpu\".options",
                  .line = 12,
                  .host = "web-1",
                  .agent_kind = "taldrin-agent",
                  .agent_version = "1.2.3",
                  .artifact_hash = "abc",
                  .secret = "s"};
  auto text = to_json(full);
  EXPECT_EQ(
      text,
      R"({"level":"sandbox","severity":"info","code":"render.secret_scope","message":"say \"hi\"",)"
      R"("file":"layers/a.toml","path":"spec.instances.\"inputs.cpu\".options","line":12,"host":"web-1",)"
      R"("agent_kind":"taldrin-agent","agent_version":"1.2.3","artifact_hash":"abc","secret":"s"})");
  auto back = read(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, full);
  // The route through a JSON value must give the same bytes as writing directly, so it has to keep
  // the key order as well.
  EXPECT_EQ(to_json_text(to_json_value(full)), text);
}

TEST(Diagnostic, ReadsLenientlyWithNullAsAbsent) {
  // "hint" is no key of the record and is skipped, while a null "line" counts as not given.
  // Neither comes back when the record is written again below.
  auto d = read(
      R"({"level":"syntax","severity":"error","code":"c","message":"m","hint":"x","line":null,)"
      R"("file":"f"})");
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_FALSE(d->line.has_value());
  EXPECT_EQ(d->file, "f");
  EXPECT_EQ(to_json(*d),
            R"({"level":"syntax","severity":"error","code":"c","message":"m","file":"f"})");

  // The agent kind is text: a name this server does not know is kept.
  const std::string_view other =
      R"({"level":"sandbox","severity":"error","code":"c","message":"m","agent_kind":"Alloy"})";
  auto kind = read(other);
  ASSERT_TRUE(kind.has_value()) << kind.error();
  EXPECT_EQ(kind->agent_kind, "Alloy");
  // Key order and spelling already match the writer's, so reading and writing must return the very
  // same text.
  EXPECT_EQ(to_json(*kind), other);
}

TEST(Diagnostic, RefusesBadRecords) {
  // A refusal of a value starts with its key, while a missing key is named without a place.
  // Columns count the bracket added by read: in the first duplicate case column 55 is the closing
  // quote of the second "code", which is character 54 of the text shown. In the unclosed record
  // column 63 is the "]" that read appends.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"level":"syntax","severity":"fatal","code":"c","message":"m"})",
       "severity: unknown variant `fatal`, expected one of `error`, `warning`, `info`"},
      {R"({"level":"syntax","severity":"error","message":"m"})", "missing field `code`"},
      {R"({"level":"lint","severity":"error","code":"c","message":"m"})",
       "level: unknown variant `lint`, expected one of `syntax`, `spec`, `schema`, `sandbox`"},
      {R"({"level":"syntax","severity":"error","code":"c","message":"m","line":-1})",
       "line: invalid value: integer `-1`, expected u32"},
      {R"({"level":"syntax","severity":"error","code":"c","message":"m","agent_kind":7})",
       "agent_kind: invalid type: integer `7`, expected a string"},
      // A required key may be given once only.
      {R"({"level":"sandbox","severity":"info","code":"c","code":"d","message":"m"})",
       "duplicate field `code` at line 1 column 55"},
      {R"({"level":"spec","severity":"info","code":"c","message":"m","level":"spec"})",
       "duplicate field `level` at line 1 column 67"},
      {R"({"level":"syntax","severity":"error","code":"c","message":"m")",
       "expected `,` or `}` at line 1 column 63"},
  };
  for (const auto& [text, detail] : cases) {
    auto d = read(text);
    // Ends the test at the first text that is accepted, because error() below may be called only
    // on a failure. A wrong message alone lets the remaining cases run.
    ASSERT_FALSE(d.has_value()) << text;
    EXPECT_EQ(d.error(), detail) << text;
  }
}

TEST(Diagnostic, WritesLineZeroAndReadsKeysInAnyOrder) {
  Diagnostic d{.level = Level::schema, .severity = Severity::error, .code = "c", .message = "m"};
  // Zero is a set value, distinct from an absent line, so a writer or reader that tests the number
  // instead of its presence fails here.
  d.line = 0;
  EXPECT_EQ(to_json(d),
            R"({"level":"schema","severity":"error","code":"c","message":"m","line":0})");
  auto zero = read(to_json(d));
  ASSERT_TRUE(zero.has_value()) << zero.error();
  EXPECT_EQ(zero->line, 0u);
  d.line = 1;
  d.host = "h";
  EXPECT_EQ(
      to_json(d),
      R"({"level":"schema","severity":"error","code":"c","message":"m","line":1,"host":"h"})");

  // Every key stands in another place than the writer's, and the unknown "extra" holds a nested
  // object and array that must be skipped whole.
  auto reordered =
      read(R"({"message":"m","extra":{"x":[1]},"code":"c","severity":"info","level":"spec"})");
  ASSERT_TRUE(reordered.has_value()) << reordered.error();
  EXPECT_EQ(
      *reordered,
      (Diagnostic{.level = Level::spec, .severity = Severity::info, .code = "c", .message = "m"}));

  // Leaves out a required key other than the "code" tried above. Its absence is an error, not an
  // empty message.
  auto no_message = read(R"({"level":"spec","severity":"info","code":"c"})");
  ASSERT_FALSE(no_message.has_value());
  EXPECT_EQ(no_message.error(), "missing field `message`");
}

TEST(Diagnostic, ReadsTheArrayForm) {
  // In the array form the position stands for the key, in the order in which the record is
  // written. The four required fields are enough, and the fields after the end of the array stay
  // unset.
  auto four = read(R"(["spec","warning","spec.unknown_field","m"])");
  ASSERT_TRUE(four.has_value()) << four.error();
  EXPECT_EQ(*four, (Diagnostic{.level = Level::spec,
                               .severity = Severity::warning,
                               .code = "spec.unknown_field",
                               .message = "m"}));

  // A null holds the place of an optional field without setting it. Here positions 4 and 7,
  // counted from 0, skip file and host, so that "a.b" lands in path, 3 in line and "vector" in
  // agent_kind. The three fields after it are simply not given.
  auto some = read(R"(["syntax","error","c","m",null,"a.b",3,null,"vector"])");
  ASSERT_TRUE(some.has_value()) << some.error();
  EXPECT_EQ(some->file, std::nullopt);
  EXPECT_EQ(some->path, "a.b");
  EXPECT_EQ(some->line, 3u);
  EXPECT_EQ(some->host, std::nullopt);
  EXPECT_EQ(some->agent_kind, "vector");
  EXPECT_EQ(some->secret, std::nullopt);

  // The longest array accepted: secret is the twelfth and last field, and one more element is
  // refused below.
  auto twelve = read(R"(["syntax","error","c","m","f","p",1,"h","alloy","1.0","ab","s"])");
  ASSERT_TRUE(twelve.has_value()) << twelve.error();
  EXPECT_EQ(twelve->secret, "s");

  // Too short an array is refused with the full count of 12, although four elements would do. An
  // error inside the array gives the position instead of the key, so the severity appears as
  // "[1]".
  const std::pair<std::string_view, std::string> refused[] = {
      {R"(["syntax","error","c"])",
       "invalid length 3, expected struct Diagnostic with 12 elements"},
      {R"([])", "invalid length 0, expected struct Diagnostic with 12 elements"},
      {R"(["syntax","error","c","m","f","p",1,"h","alloy","1.0","ab","s","x"])",
       "invalid length 13, expected fewer elements in array"},
      {R"(["syntax","fatal","c","m"])",
       "[1]: unknown variant `fatal`, expected one of `error`, `warning`, `info`"},
      {R"("syntax")", "invalid type: string \"syntax\", expected struct Diagnostic"},
      {R"(7)", "invalid type: integer `7`, expected struct Diagnostic"},
      // The level and the severity are their names alone, in either form.
      {R"(["syntax",{"error":null},"c","m"])",
       "[1]: invalid type: map, expected a string"},
      {R"({"level":{"spec":null},"severity":"error","code":"c","message":"m"})",
       "level: invalid type: map, expected a string"},
      {R"({"level":"spec","severity":{"info":null},"code":"c","message":"m"})",
       "severity: invalid type: map, expected a string"},
  };
  for (const auto& [text, detail] : refused) {
    auto d = read(text);
    ASSERT_FALSE(d.has_value()) << text;
    EXPECT_EQ(d.error(), detail) << text;
  }
}

TEST(Diagnostic, SchemaNamesAndDescriptionsOfItsEnumerations) {
  // The schema name is the bare type name without its namespace. Level carries a description and
  // Severity has none, which gives an empty text rather than a failure.
  EXPECT_EQ(enum_schema_name<Level>(), "Level");
  EXPECT_EQ(enum_schema_description<Level>(),
            "Validation levels (docs/getting-started.md §14); serialized by name.");
  EXPECT_EQ(enum_schema_name<Severity>(), "Severity");
  EXPECT_EQ(enum_schema_description<Severity>(), "");
}

// A list read from an answer's text: each element by the record's rules,
// and the first that does not read fails the whole list.
TEST(Diagnostic, AListReadsFromTheAnswerText) {
  const std::string a = R"({"level":"spec","severity":"error","code":"a","message":"m"})";
  const std::string b =
      R"({"level":"schema","severity":"warning","code":"b","message":"n","line":3})";
  // Each case fills either codes or error. An empty error marks a text that must read, even when
  // codes is empty too.
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> codes;  // when it reads
    std::string error;               // when it does not
  };
  // An absent member, a null and an empty array all read as no diagnostics. Columns count from the
  // start of the whole text: the opening takes 16 characters, the first element 60 and the comma
  // 1, and the second "code" ends 52 characters into the next element, which gives 16 + 60 + 1 +
  // 52 = 129.
  const std::vector<Case> cases = {
      {"a good list", R"({"ok":false,"diagnostics":[)" + a + "," + b + "]}", {"a", "b"}, ""},
      {"no list", R"({"ok":true})", {}, ""},
      {"a null list", R"({"diagnostics":null})", {}, ""},
      {"an empty list", R"({"diagnostics":[]})", {}, ""},
      {"repeats outside the diagnostics keep their last value",
       R"({"ok":1,"ok":2,"diagnostics":[{"level":"spec","severity":"error","code":"a",)"
       R"("message":"m","extra":{"x":1,"x":2}}]})",
       {"a"},
       ""},
      {"a key given twice inside an element",
       R"({"diagnostics":[)" + a +
           R"(,{"level":"spec","severity":"error","code":"c","code":"d","message":"m"}]})",
       {},
       "duplicate field `code` at line 1 column 129"},
      {"an element without code",
       R"({"diagnostics":[)" + a + R"(,{"level":"spec","severity":"error","message":"m"}]})",
       {},
       "diagnostics[1]: missing field `code`"},
      {"a severity that is none of its names",
       R"({"diagnostics":[{"level":"spec","severity":"fatal","code":"c","message":"m"}]})",
       {},
       "diagnostics[0].severity: unknown variant `fatal`, expected one of `error`, `warning`, "
       "`info`"},
      {"an element that is no diagnostic",
       R"({"diagnostics":[)" + a + ",7]}",
       {},
       "diagnostics[1]: invalid type: integer `7`, expected struct Diagnostic"},
      {"a list that is no array",
       R"({"diagnostics":{"code":"a"}})",
       {},
       "diagnostics: invalid type: map, expected a sequence"},
      {"a text that is no JSON",
       R"({"diagnostics":[)",
       {},
       "EOF while parsing a list at line 1 column 16"},
  };
  for (const auto& c : cases) {
    // Adds the case's name to any failure reported in this round, as the assertions below do not
    // print it themselves.
    SCOPED_TRACE(c.name);
    auto list = read_diagnostic_list(c.text, {"diagnostics"});
    if (!c.error.empty()) {
      ASSERT_FALSE(list.has_value());
      EXPECT_EQ(list.error(), c.error);
      // A refused list has no elements to compare, and reading them from the failed result would
      // be undefined.
      continue;
    }
    ASSERT_TRUE(list.has_value()) << list.error();
    std::vector<std::string> codes;
    for (const auto& d : *list) codes.push_back(d.code);
    // Comparing whole vectors checks the number of elements and their order together.
    EXPECT_EQ(codes, c.codes);
  }

  // A list further down, as in a change set's validation.
  auto nested = read_diagnostic_list(
      R"({"validation":{"ok":false,"diagnostics":[{"level":"sandbox","severity":"info",)"
      R"("code":"c","code":"d","message":"m"}]},"code":"x","code":"y"})",
      {"validation", "diagnostics"});
  ASSERT_FALSE(nested.has_value());
  // The column is the end of the second "code" inside the element. The outer object repeats "code"
  // as well, but outside the diagnostics, so that is not what is reported.
  EXPECT_EQ(nested.error(), "duplicate field `code` at line 1 column 95");
  auto below = read_diagnostic_list(R"({"validation":{"diagnostics":[)" + b + "]}}",
                                    {"validation", "diagnostics"});
  ASSERT_TRUE(below.has_value()) << below.error();
  // Must stop the test when the list is empty, because front() on an empty vector is undefined.
  ASSERT_EQ(below->size(), 1u);
  EXPECT_EQ(below->front(), (Diagnostic{.level = Level::schema,
                                        .severity = Severity::warning,
                                        .code = "b",
                                        .message = "n",
                                        .line = 3}));
  auto wrong = read_diagnostic_list(
      R"({"validation":{"diagnostics":[{"level":"spec","severity":"error","code":"c"}]}})",
      {"validation", "diagnostics"});
  ASSERT_FALSE(wrong.has_value());
  // The place joins all member keys with dots and adds the index of the element, so it leads from
  // the root to the bad record.
  EXPECT_EQ(wrong.error(), "validation.diagnostics[0]: missing field `message`");
}

}  // namespace
}  // namespace td::core
