/*
 * Compares cells, tables, detail lines, pretty JSON and diagnostics with their exact expected
 * text, blanks and newlines included, so that a change of padding or order fails here. Inputs are
 * mostly JSON literals parsed by json_of. The formatters are called directly on values, and only
 * the action result test needs a command context, whose collected output it reads back.
 */
#include "td-commands/output.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"
#include "testing/fake_api_transport.hpp"

namespace td::commands {
namespace {

// Text that does not parse marks the test as failed and yields JSON null, so the caller goes on
// instead of reading an empty result.
boost::json::value json_of(std::string_view text) {
  auto v = core::read_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : boost::json::value();
}

TEST(Cells, ValueCells) {
  // Pairs of JSON text and cell. They cover each way to get "-", a nested array that is flattened,
  // and a display_name that is empty yet still preferred to the other members.
  const std::pair<const char*, const char*> cases[] = {
      {"null", "-"},
      {"true", "yes"},
      {"false", "no"},
      {"12", "12"},
      {"-3", "-3"},
      {"0.5", "0.5"},
      {R"("")", "-"},
      {R"("web")", "web"},
      {"[]", "-"},
      {R"(["a","b"])", "a,b"},
      {"[1,[2,3]]", "1,2,3"},
      {"{}", "-"},
      {R"({"display_name":"Web","id":1})", "Web"},
      {R"({"display_name":"","id":1})", ""},
      {R"({"a":1,"b":true})", "a=1,b=yes"},
  };
  for (const auto& [json, cell] : cases) EXPECT_EQ(format_value_cell(json_of(json)), cell) << json;
}

TEST(Cells, FieldAndTimeCells) {
  const auto record =
      json_of(R"({"name":"n","created_at":"2024-01-02T03:04:05.678901Z","day":"2024-01-02",)"
              R"("source":{"revision":7,"list":["x","y"]},"short":"2024-01-02T03:04:05"})");
  EXPECT_EQ(format_field_cell(record, "name"), "n");
  EXPECT_EQ(format_field_cell(record, "missing"), "-");
  // Keys with a leading "/" walk into nested objects and arrays; "/source/list/1" takes the second
  // element, as indexes start at 0.
  EXPECT_EQ(format_field_cell(record, "/source/revision"), "7");
  EXPECT_EQ(format_field_cell(record, "/source/list/1"), "y");
  EXPECT_EQ(format_field_cell(record, "/source/nothing"), "-");
  // A name cannot be looked up in an array, so the cell is "-" and not an error.
  EXPECT_EQ(format_field_cell(json_of("[1]"), "name"), "-");
  EXPECT_EQ(format_time_cell(record, "created_at"), "2024-01-02T03:04:05Z");
  EXPECT_EQ(format_time_cell(record, "day"), "2024-01-02");
  // This time has 19 characters and no zone, one short of the length that is cut, so no "Z" is
  // added.
  EXPECT_EQ(format_time_cell(record, "short"), "2024-01-02T03:04:05");
  EXPECT_EQ(format_time_cell(json_of(R"({"t":"2025-03-04T05:06:07.123456+00:00"})"), "t"),
            "2025-03-04T05:06:07Z");
  EXPECT_EQ(format_time_cell(record, "missing"), "-");
}

TEST(Tables, ColumnsAlignByCharactersAndTrailingBlanksGo) {
  EXPECT_EQ(render_table({"NAME", "ID"}, {{"a", "b"}}), "NAME  ID\na     b\n");
  EXPECT_EQ(render_table({"NAME", "ID"}, {}), "NAME  ID\n");
  // Five characters, six bytes: the column is five wide.
  EXPECT_EQ(render_table({"A", "B"}, {{"h\xc3\xa9llo", "1"}, {"x", "2"}}),
            "A      B\nh\xc3\xa9llo  1\nx      2\n");
  // The empty last cell would leave two blanks after "x"; the row must end at the letter.
  EXPECT_EQ(render_table({"A", "B"}, {{"x", ""}}), "A  B\nx\n");
  // LONGHEADER is 10 wide, so "2" is followed by 10 - 1 + 2 = 11 blanks.
  EXPECT_EQ(render_table({"A", "LONGHEADER", "C"}, {{"1", "2", "3"}}),
            "A  LONGHEADER  C\n1  2           3\n");
}

TEST(Tables, ItemsTableUsesTimeCellsForAtColumns) {
  const auto items =
      json_of(R"([{"slug":"acme","created_at":"2024-01-02T03:04:05.6Z","n":{"display_name":"A"}},)"
              R"({"slug":"","n":null}])");
  // The second item has no created_at and an empty slug, and both show "-". The CREATED column is
  // 20 wide, the length of the shortened time.
  EXPECT_EQ(print_items_table(items, {{"SLUG", "slug"}, {"CREATED", "created_at"}, {"N", "n"}}),
            "SLUG  CREATED               N\n"
            "acme  2024-01-02T03:04:05Z  A\n"
            "-     -                     -\n");
  // An object that holds an array is not itself an array, so only the header line comes out.
  EXPECT_EQ(print_items_table(json_of(R"({"items":[]})"), {{"SLUG", "slug"}}), "SLUG\n");
}

TEST(Details, ValuesStartInOneColumn) {
  EXPECT_EQ(render_detail_lines({{"id", "x"}, {"created", "y"}}), "id:      x\ncreated: y\n");
  EXPECT_EQ(render_detail_lines({}), "");
}

TEST(Json, PrettyPrintedInMemberOrder) {
  EXPECT_EQ(pretty_json_text(json_of(R"({"b":[1,{"c":null}],"a":{},"e":[],"s":"\n\u00e9"})")),
            "{\n  \"b\": [\n    1,\n    {\n      \"c\": null\n    }\n  ],\n  \"a\": {},\n"
            "  \"e\": [],\n  \"s\": \"\\n\xc3\xa9\"\n}\n");
}

TEST(Json, ActionResultFollowsTheOutputMode) {
  td::testing::FakeCommandContext table;
  // nullptr becomes JSON null here, which stands for an empty answer.
  ASSERT_TRUE(print_action_result(table.ctx, nullptr, "deleted x"));
  EXPECT_EQ(*table.out, "deleted x\n");
  td::testing::FakeCommandContext json;
  json.ctx.json = true;
  ASSERT_TRUE(print_action_result(json.ctx, nullptr, "deleted x"));
  // The second answer is added to the same output, so the expectation below holds both objects in
  // turn.
  ASSERT_TRUE(print_action_result(json.ctx, json_of(R"({"id":"1"})"), "deleted x"));
  EXPECT_EQ(*json.out, "{\n  \"ok\": true\n}\n{\n  \"id\": \"1\"\n}\n");
}

TEST(Diagnostics, OneLineForms) {
  // Pairs of a finding and its line. Optional parts are left out one by one: a line without a file
  // and an agent kind without a version disappear, and a host or agent without file or path keeps
  // the blank before its bracket, which gives two blanks in a row.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"level":"schema","severity":"error","code":"spec.unknown_field","message":"unknown field",)"
       R"("file":"layers/web.toml","line":12,"path":"spec.instances"})",
       "error [schema] layers/web.toml:12 spec.instances: unknown field (spec.unknown_field)"},
      {R"({"level":"sandbox","severity":"warning","code":"alloy.deprecated",)"
       R"("message":"deprecated component","agent_kind":"alloy","agent_version":"1.4.2"})",
       "warning [sandbox]  [alloy 1.4.2]: deprecated component (alloy.deprecated)"},
      {R"({"level":"spec","severity":"info","code":"c","message":"m"})", "info [spec] m (c)"},
      {R"({"level":"spec","severity":"info","code":"c","message":"m","line":7})",
       "info [spec] m (c)"},
      {R"({"level":"spec","severity":"info","code":"c","message":"m","path":"spec.x"})",
       "info [spec] spec.x: m (c)"},
      {R"({"level":"spec","severity":"info","code":"c","message":"m","host":"h1"})",
       "info [spec]  [h1]: m (c)"},
      {R"({"level":"spec","severity":"info","code":"c","message":"m","agent_kind":"vector"})",
       "info [spec] m (c)"},
  };
  for (const auto& [json, line] : cases) {
    auto d = core::from_json<core::Diagnostic>(json_of(json));
    ASSERT_TRUE(d) << json;
    EXPECT_EQ(format_spec_diagnostic(*d), line);
  }
}

}  // namespace
}  // namespace td::commands
