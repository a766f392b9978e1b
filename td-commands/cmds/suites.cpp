/*
 * Handles the `suite` command group: list and show are done here, and the run subcommands are
 * passed on to the functions declared in suite_runs.hpp. Both views fetch the Suite and Test files
 * of the head revision with their content, parse the suites, and work out on the client which
 * tests a suite covers. The resolved tests are pointers into the fetched Test JSON, so that answer
 * has to outlive them. A failed fetch is returned to the caller before anything is printed.
 */
#include "td-commands/cmds/suites.hpp"

#include "td-commands/cmds/suite_runs.hpp"

#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/json.hpp>

#include "td-commands/api.hpp"
#include "td-commands/cmds/json_fields.hpp"
#include "td-commands/cmds/shapes.hpp"
#include "td-commands/output.hpp"
#include "td-commands/printers.hpp"
#include "td-commands/shared.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/json_write.hpp"
#include "td-core/selector.hpp"
#include "td-spec/file/read.hpp"
#include "td-spec/objects/selection.hpp"

namespace td::commands {

namespace json = boost::json;

// Asks for the file content as well, because suites and test labels are read by parsing it here.
CommandResult<json::value> fetch_head_spec_files(CommandContext& ctx, std::string_view kind) {
  return api_get_json(ctx, build_path_with_query("/api/v1/spec/revisions/latest/files",
                                                 {{"kind", std::string(kind)},
                                                  {"include_content", std::string("true")}}));
}

// Gives nothing when the path or content is missing, when the text does not parse, or when it
// holds another kind of object. The list then shows dashes for the suite, while show reports an
// error.
std::optional<spec::Suite> parse_suite_file_item(const json::value& item) {
  auto path = fields::text(item, "path");
  auto content = fields::text(item, "content");
  if (!path || !content) return std::nullopt;
  auto file = spec::parse_spec_file(*path, *content);
  if (!file) return std::nullopt;
  // Returned as a copy, since the parsed file is local to this function.
  if (const auto* suite = std::get_if<spec::Suite>(&file->object.spec)) return *suite;
  return std::nullopt;
}

namespace {

std::string selector_cell(const core::Selector& selector) {
  return format_value_cell(core::selector_to_json(selector));
}

}  // namespace

// Picks the tests by name pattern first, then by label selector. A test that several of them match
// is kept once, under the first: with patterns "log*" and "login", the test login is listed under
// "log*", and "login" still counts as matched. The items point into the tests argument, which must
// stay alive and unchanged while the result is used.
SuiteTests resolve_suite_tests(const spec::Suite& suite, const json::value& tests) {
  SuiteTests out;
  const json::value* items = fields::member(tests, "items");
  const json::array none;
  // Both branches are const lvalues, so this binds without copying the array. The item addresses
  // taken below would dangle if they pointed into a local copy.
  const json::array& listed = items && items->is_array() ? items->get_array() : none;
  // Keyed by test name, which removes duplicates and puts the result in name order.
  std::map<std::string, std::pair<const json::value*, std::string>> found;
  for (const auto& pattern : suite.tests) {
    bool matched = false;
    for (const auto& item : listed) {
      const std::string name = fields::text(item, "name").value_or("");
      if (!spec::match_star_pattern(pattern, name)) continue;
      // Set even if an earlier pattern already claimed the test, so that an overlapping pattern is
      // not reported as unmatched.
      matched = true;
      found.try_emplace(name, &item, pattern);
    }
    if (!matched) out.unmatched.push_back(pattern);
  }
  if (suite.test_selector) {
    const std::string label = fmt::format("testSelector({})", selector_cell(*suite.test_selector));
    for (const auto& item : listed) {
      // The labels stay empty when the item has no content or does not parse. Such a test is still
      // put to the selector, and is picked if the selector accepts an empty set.
      core::Labels labels;
      if (auto content = fields::text(item, "content"))
        if (auto file = spec::parse_spec_file(fields::text(item, "path").value_or("tests/x.toml"),
                                              *content))
          labels = file->object.metadata.labels;
      // try_emplace leaves an existing entry alone, so a test found by pattern keeps that pattern
      // as its reason.
      if (core::selector_matches_labels(*suite.test_selector, labels))
        found.try_emplace(fields::text(item, "name").value_or(""), &item, label);
    }
  }
  for (auto& [name, entry] : found) out.resolved.push_back({entry.first, std::move(entry.second)});
  return out;
}

std::string suite_selector_cell(const spec::Suite& suite) {
  return suite.selector ? selector_cell(*suite.selector) : "each test's own";
}

// The cells of format_suite_run_row must line up with these headings. If "items" is missing or not
// an array, the table has no rows.
std::string print_suite_runs_table(const json::value& runs) {
  std::vector<TableRow> rows;
  if (const json::value* items = fields::member(runs, "items"); items && items->is_array())
    for (const auto& run : items->get_array()) rows.push_back(format_suite_run_row(run));
  return render_table({"RUN", "SUITE", "RESULT", "ENV", "SOURCE", "REVISION", "REF", "CASES",
                       "FLAKY", "BY", "CREATED"},
                      rows);
}

namespace {

// One Test answer serves all the suites, so the list costs two requests however many there are.
// Both are made for JSON output too, and a failed Test fetch fails the command even though that
// output holds only the suites.
CommandResult<> list_suites(CommandContext& ctx) {
  auto suites = fetch_head_spec_files(ctx, "Suite");
  if (!suites) return std::unexpected(std::move(suites.error()));
  auto tests = fetch_head_spec_files(ctx, "Test");
  if (!tests) return std::unexpected(std::move(tests.error()));
  if (ctx.json) return print_json_value(ctx, *suites);
  std::vector<TableRow> rows;
  if (const json::value* items = fields::member(*suites, "items"); items && items->is_array()) {
    for (const auto& item : items->get_array()) {
      // The last three cells start as dashes, so a suite file that cannot be read still has its
      // row.
      TableRow row = {format_field_cell(item, "name"), format_field_cell(item, "owner"), "-", "-",
                      "-"};
      if (auto suite = parse_suite_file_item(item)) {
        row[2] = format_suite_tests_cell(*suite);
        row[3] = std::to_string(resolve_suite_tests(*suite, *tests).resolved.size());
        row[4] = suite_selector_cell(*suite);
      }
      rows.push_back(std::move(row));
    }
  }
  return write_output_bytes(ctx,
                            render_table({"NAME", "OWNER", "TESTS", "MATCHED", "SELECTOR"}, rows));
}

// Strings lose their JSON quotes and other values keep their JSON form: "de" becomes de, and true
// stays true.
std::string plain_text(const json::value& value) {
  return value.is_string() ? std::string(value.get_string()) : core::to_json_text(value);
}

// The first six lines are printed for each suite, the rest only when the suite sets them. The
// revision is read from the list answer, not from the file item.
std::string suite_detail_text(const json::value& file, const json::value& suites,
                              const spec::Suite& suite) {
  std::vector<std::pair<std::string, std::string>> lines = {
      {"name", format_field_cell(file, "name")},
      {"owner", format_field_cell(file, "owner")},
      {"path", format_field_cell(file, "path")},
      {"revision", format_field_cell(suites, "revision")},
      {"tests", suite.tests.empty() ? "-" : fmt::format("{}", fmt::join(suite.tests, ", "))},
      {"selector", suite_selector_cell(suite)}};
  if (suite.test_selector) lines.emplace_back("test selector", selector_cell(*suite.test_selector));
  if (suite.setup) lines.emplace_back("setup", *suite.setup);
  if (suite.teardown) lines.emplace_back("teardown", *suite.teardown);
  if (suite.schedule)
    lines.emplace_back("schedule",
                       fmt::format("{} ({})", *suite.schedule, suite.timezone.value_or("UTC")));
  if (!suite.matrix.empty()) {
    std::vector<std::string> entries;
    // Each matrix variable becomes one entry: locale with the values "de" and "fr" reads
    // locale=[de,fr].
    for (const auto& [name, values] : suite.matrix) {
      std::vector<std::string> texts;
      for (const auto& v : values) texts.push_back(plain_text(v));
      entries.push_back(fmt::format("{}=[{}]", name, fmt::join(texts, ",")));
    }
    lines.emplace_back("matrix", fmt::format("{}", fmt::join(entries, ", ")));
  }
  if (!suite.cases.empty()) {
    std::vector<std::string> names;
    for (const auto& row : suite.cases) names.push_back(row.name);
    lines.emplace_back("cases", fmt::format("{}", fmt::join(names, ", ")));
  }
  if (!suite.quarantine.empty())
    lines.emplace_back("quarantine", fmt::format("{}", fmt::join(suite.quarantine, ", ")));
  if (!suite.notify.empty()) {
    std::vector<std::string> entries;
    for (const auto& n : suite.notify)
      entries.push_back(fmt::format("{}:{}", core::enum_text(n.kind), n.url));
    lines.emplace_back("notify", fmt::format("{}", fmt::join(entries, ", ")));
  }
  return render_detail_lines(lines);
}

// Looks the suite up before asking for tests and runs, so an unknown name or an unreadable file
// ends after one request.
CommandResult<> show_suite(const Matches& args, CommandContext& ctx) {
  const std::string name = args.value("name").value_or("");
  auto suites = fetch_head_spec_files(ctx, "Suite");
  if (!suites) return std::unexpected(std::move(suites.error()));
  const json::value* file = nullptr;
  if (const json::value* items = fields::member(*suites, "items"); items && items->is_array())
    for (const auto& item : items->get_array())
      if (fields::text(item, "name") == name) {
        // Points into the fetched answer, which lives until the function returns.
        file = &item;
        break;
      }
  if (!file)
    return command_error(fmt::format("suite {} does not exist in r{}", name,
                                     format_field_cell(*suites, "revision")));
  auto suite = parse_suite_file_item(*file);
  if (!suite)
    return command_error(fmt::format("{}: not a Suite", format_field_cell(*file, "path")));
  auto tests = fetch_head_spec_files(ctx, "Test");
  if (!tests) return std::unexpected(std::move(tests.error()));
  // Holds pointers into *tests, so tests must not be moved from or reassigned below.
  const SuiteTests resolved = resolve_suite_tests(*suite, *tests);
  auto runs = api_get_json(
      ctx,
      build_path_with_query("/api/v1/suite-runs", {{"suite", name}, {"limit", std::string("5")}}));
  if (!runs) return std::unexpected(std::move(runs.error()));

  if (ctx.json) {
    json::array items;
    for (const auto& test : resolved.resolved) {
      // Works on a copy, so the file content can be dropped from the output while the fetched
      // answer stays whole. The suite's own item keeps its content.
      json::value item = *test.item;
      if (auto* object = item.if_object()) remove_member(*object, "content");
      items.push_back(std::move(item));
    }
    return print_json_value(
        ctx, json::object{
                 {"suite", *file},
                 {"tests",
                  json::object{{"revision", fields::or_null(fields::member(*tests, "revision"))},
                               {"items", std::move(items)}}},
                 {"runs", *runs}});
  }
  std::string text = suite_detail_text(*file, *suites, *suite);
  text += "\n";
  std::vector<TableRow> rows;
  for (const auto& test : resolved.resolved)
    rows.push_back({format_field_cell(*test.item, "name"), test.entry,
                    format_field_cell(*test.item, "owner"), format_field_cell(*test.item, "path")});
  text += render_table({"TEST", "ENTRY", "OWNER", "PATH"}, rows);
  // These warnings belong to the text view; the JSON object above has no member for them.
  for (const auto& pattern : resolved.unmatched)
    text += fmt::format("warning: {} matches no test\n", pattern);
  // With no runs the table is left out entirely, where print_suite_runs_table would still print
  // its headings.
  if (const json::value* items = fields::member(*runs, "items");
      items && items->is_array() && !items->get_array().empty())
    text += "\n" + print_suite_runs_table(*runs);
  return write_output_bytes(ctx, text);
}

}  // namespace

// The check for a missing subcommand has to come first, because the branches below dereference
// matches.sub.
CommandResult<> run_suite_command(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  if (matches.sub_name == "list") return list_suites(ctx);
  if (matches.sub_name == "show") return show_suite(*matches.sub, ctx);
  if (matches.sub_name == "run") return run_suite_run_command(*matches.sub, ctx);
  if (matches.sub_name == "runs") return run_suite_runs_list(*matches.sub, ctx);
  if (matches.sub_name == "run-show") return run_suite_run_show(*matches.sub, ctx);
  if (matches.sub_name == "cancel") return run_suite_cancel(*matches.sub, ctx);
  return unrecognized_subcommand("suite " + matches.path());
}

}  // namespace td::commands
