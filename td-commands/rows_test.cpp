/*
 * Feeds small JSON records to the row functions and compares the cells, mostly with members
 * missing or of the wrong type. A check of a whole TableRow also fixes the column order; a check
 * of one cell picks it by its index. The diff test additionally covers path_in_scope(), which
 * select_diff_files() uses to choose files. No server or file is needed, as the inputs are
 * literals.
 */
#include "td-commands/rows.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "td-commands/workcopy/diff_text.hpp"

namespace td::commands {
namespace {

// parse() throws on malformed JSON, so a typing error in a literal fails the test instead of
// passing as null.
boost::json::value json_of(std::string_view text) { return boost::json::parse(text); }

TEST(Rows, Pins) {
  // Both agent_id and a selector are given, to show that the agent wins. The absent revision reads
  // "rnull", the absent expires_at "-", and the start time loses its fraction of a second.
  EXPECT_EQ(
      pin_row(json_of(R"({"id":"p1","agent_id":"a9","selector":{"matchLabels":{"x":"y"}},)"
                      R"("agents":3,"active_now":true,"starts_at":"2024-05-06T07:08:09.5Z",)"
                      R"("reason":"freeze"})")),
      (TableRow{"p1", "rnull", "agent a9", "3", "yes", "2024-05-06T07:08:09Z", "-", "freeze"}));
  // Index 2 is the TARGET cell. An empty selector object has no requirements, hence "(all hosts)".
  EXPECT_EQ(pin_row(json_of(R"({"id":"p2","revision":4,"agent_kinds":["alloy","vector"],)"
                            R"("selector":{},"active_now":false})"))[2],
            "alloy,vector (all hosts)");
  // The leading "-" is the cell of the missing agent_kinds, followed by a space and the selector's
  // JSON.
  EXPECT_EQ(pin_row(json_of(R"({"selector":{"matchLabels":{"env":"prod"}}})"))[2],
            R"(- {"matchLabels":{"env":"prod"}})");
}

TEST(Rows, SelectorCells) {
  EXPECT_EQ(format_pin_selector_cell(json_of("{}")), "(all hosts)");
  EXPECT_EQ(format_pin_selector_cell(json_of("null")), "-");
  // A text is no selector object and is shown as that text, without JSON quotes.
  EXPECT_EQ(format_pin_selector_cell(json_of(R"("env=prod")")), "env=prod");
}

TEST(Rows, Rollouts) {
  const char* stages = R"("stages":[{"name":"canary"},{"name":"all"}])";
  // Two stages exist, so 1 is the last valid index and 2 the first one past the end. The others
  // are a negative number, a double, a string and no member, each of which has to leave "-".
  const std::pair<std::string, std::string> stage_cases[] = {
      {R"("current_stage":1,)", "all"}, {R"("current_stage":2,)", "-"},
      {R"("current_stage":-1,)", "-"},  {R"("current_stage":1.0,)", "-"},
      {R"("current_stage":"1",)", "-"}, {"", "-"},
  };
  for (const auto& [current, cell] : stage_cases)
    EXPECT_EQ(rollout_row(json_of("{" + current + stages + "}"))[4], cell) << current;
  EXPECT_EQ(rollout_row(json_of(R"({"number":12,"agent_kind":"alloy","state":"running",)"
                                R"("from_revision":4,"to_revision":5})")),
            (TableRow{"RO-12", "alloy", "running", "r4 \u2192 r5", "-", "-"}));
  // Revisions are joined as JSON text, so an absent one shows as "null" inside the cell instead of
  // "-".
  EXPECT_EQ(rollout_row(json_of(R"({"to_revision":5})"))[3], "rnull \u2192 r5");
}

TEST(Rows, ChangeSets) {
  // approved is false and gives "no"; validated is absent and gives "-", so the table tells a
  // refusal from an unknown.
  EXPECT_EQ(change_set_row(json_of(R"({"number":7,"state":"open","approved":false,)"
                                   R"("author":"ann","base_revision":3,"title":"t"})")),
            (TableRow{"CS-7", "open", "no", "-", "ann", "r3", "t"}));
}

TEST(Rows, SummaryAndPipelines) {
  // An explicit null (version) and an absent key (owner) give the same cell.
  EXPECT_EQ(summary_group_row(json_of(R"({"key":{"kind":"alloy","version":null},"count":4})"),
                              {"kind", "version", "owner"}),
            (TableRow{"alloy", "-", "-", "4"}));
  EXPECT_EQ(summary_group_row(json_of(R"({"count":1})"), {"kind"}), (TableRow{"-", "1"}));
  EXPECT_EQ(pipeline_value_row(json_of(R"({"value":0.5,"component_id":"c1"})")),
            (TableRow{"-", "-", "-", "0.5", "c1"}));
  EXPECT_EQ(pipeline_value_row(json_of(
                R"({"agent":{"host_name":"h","kind":"vector","health":"ok"},"value":"x"})")),
            (TableRow{"h", "vector", "ok", "x", "-"}));
  // The count is absent, then a number, then a string; in the third case the id is a number and
  // leaves its side empty.
  EXPECT_EQ(output_pair_text(json_of(R"({"output_id":"o1"})")), "o1=null");
  EXPECT_EQ(output_pair_text(json_of(R"({"output_id":"o1","sent_events_total":12})")), "o1=12");
  EXPECT_EQ(output_pair_text(json_of(R"({"output_id":3,"sent_events_total":"12"})")), "=12");
}

TEST(Rows, PluginOptions) {
  // Each option covers a different edge: a "\r\n" line end, a description that starts with a
  // newline, an empty type and default, a default of 0, and a null default beside a description
  // that is a number.
  const auto rows = plugin_option_rows(
      json_of(R"({"required":["url"],"properties":{)"
              R"("url":{"type":"string","description":"Where to send\r\nmore"},)"
              R"("tags":{"type":["array","null"],"default":[],"description":"\nlater"},)"
              R"("name":{"type":"","default":""},)"
              R"("port":{"default":0},)"
              R"("flag":{"default":null,"description":7}}})"));
  const std::vector<TableRow> expected = {
      {"url", "string", "yes", "-", "Where to send"},
      {"tags", "array,null", "-", "[]", ""},
      {"name", "", "-", "", ""},
      {"port", "-", "-", "0", ""},
      {"flag", "-", "-", "-", ""},
  };
  EXPECT_EQ(rows, expected);
}

TEST(Rows, DiffSelectsPathsAndComparesCanonicalTexts) {
  // Trailing slashes on a directory argument make no difference to the files below it.
  const std::vector<std::string> dir_args[] = {{"layers"}, {"layers/"}, {"layers//"}};
  for (const auto& args : dir_args) {
    EXPECT_TRUE(path_in_scope("layers/a.toml", args));
    // The prefix has to end at a path separator, so "layers" does not take in "layers-old".
    EXPECT_FALSE(path_in_scope("layers-old/a.toml", args));
    // With a trailing slash the argument means what lies below it, not a file named "layers".
    EXPECT_FALSE(path_in_scope("layers", std::vector<std::string>{"layers/"}));
  }
  // An empty argument list selects everything, and so does an empty string among other arguments.
  EXPECT_TRUE(path_in_scope("x.toml", {}));
  EXPECT_TRUE(path_in_scope("x.toml", {"other.toml", ""}));
  EXPECT_TRUE(path_in_scope("x.toml", {"x.toml"}));

  // Valid but not canonical: single quotes, and keys in another order than the expected text
  // below.
  const std::string layer =
      "kind = 'Layer'\napiVersion = 'v1'\n[metadata]\nowner = 'ops'\nname = 'base'\n"
      "[spec]\nselector = {}\nagentKind = 'alloy'\nprecedence = 0\n";
  const std::vector<ChangedFile> files = {
      {"layers/base.toml", layer},
      {"layers/broken.toml", "not [ toml"},
      {"layers/gone.toml", std::nullopt},
      {"other/x.toml", "a = 1"},
  };
  // The layer comes back reordered and with double quotes, the unreadable file unchanged, and the
  // deleted one still without text; only other/x.toml is out of scope.
  EXPECT_EQ(select_diff_files(files, {"layers"}),
            (std::vector<ChangedFile>{{"layers/base.toml",
                                       "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\n"
                                       "name = \"base\"\nowner = \"ops\"\n\n[spec]\n"
                                       "precedence = 0\nagentKind = \"alloy\"\nselector = {}\n"},
                                      {"layers/broken.toml", "not [ toml"},
                                      {"layers/gone.toml", std::nullopt}}));
}

TEST(Rows, CatalogVersionsOfAKind) {
  // The alloy item and the vector item without a version are skipped, and the two left keep their
  // listing order.
  EXPECT_EQ(catalog_bundle_versions(
                json_of(R"({"items":[{"agent_kind":"vector","version":"0.39.0"},)"
                        R"({"agent_kind":"alloy","version":"1.0"},{"agent_kind":"vector"},)"
                        R"({"agent_kind":"vector","version":"0.40.1"}]})"),
                core::AgentKind::vector),
            (std::vector<std::string>{"0.39.0", "0.40.1"}));
  EXPECT_TRUE(catalog_bundle_versions(json_of("{}"), core::AgentKind::vector).empty());
}

}  // namespace
}  // namespace td::commands
