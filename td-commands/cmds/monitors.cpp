/*
 * Turns the parsed targets, monitor and environment subcommands into API requests and prints the
 * answers, as JSON when ctx.json is set and as tables or detail lines otherwise. Each command
 * function compares the subcommand name in turn, builds a path from the arguments and hands back
 * the request's error when it fails. Fields are read through lookups that yield null for whatever
 * is absent, so a sparse answer prints placeholders instead of failing. The render functions only
 * build text from an answer and send nothing. A monitor run also sets the exit status, to 3 when
 * its answer does not count as passed.
 */
#include "td-commands/cmds/monitors.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "td-commands/api.hpp"
#include "td-commands/cmds/impact_report.hpp"
#include "td-commands/error.hpp"
#include "td-commands/output.hpp"
#include "td-commands/printers.hpp"
#include "td-core/json_write.hpp"
#include "td-core/unicode.hpp"

namespace td::commands {

namespace json = boost::json;

namespace {

// Handed out by reference for a missing key, so it has to live as long as the program and cannot
// be a local.
const json::value kNull;

// A value that is not an object and an object without the key both give null, so calls can be
// nested without checks between them. The key is taken literally: a path such as "/runner/name" is
// not walked here, unlike in the column lists below. The result may point into value, so value
// must outlive it.
const json::value& field(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  const json::value* v = object ? object->if_contains(key) : nullptr;
  return v ? *v : kNull;
}

// Whatever is not an array counts as an empty one, which lets the loops below run without a type
// check. The empty array is static because a reference to it is returned.
const json::array& array_of(const json::value& value) {
  static const json::array empty;
  return value.is_array() ? value.get_array() : empty;
}

// Formats the whole value under one literal key; an absent key is formatted as null, which prints
// as "-".
std::string cell(const json::value& record, std::string_view key) {
  return format_value_cell(field(record, key));
}

// A missing argument becomes the empty string. The query encoder writes a blank as %20 and not as
// a plus sign, so its result fits a path segment too.
std::string encoded(const Matches& args, std::string_view name) {
  return encode_query_value(args.value(std::string(name)).value_or(""));
}

// The request has already been made when this runs: its result comes in as an argument, and a
// failed one is passed on before anything is printed. JSON mode prints the whole answer, the table
// only its items.
CommandResult<> print_answer(CommandContext& ctx, const CommandResult<json::value>& answer,
                             const std::vector<Column>& columns) {
  if (!answer) return std::unexpected(answer.error());
  if (ctx.json) return print_json_value(ctx, *answer);
  return write_output_bytes(ctx, print_items_table(field(*answer, "items"), columns));
}

// The targets of a set or a version: KEY, ADDRESS, NAME, then one column
// per attribute that any target carries, by name, upper-cased.
std::string print_targets_table(const json::value& targets) {
  const json::array& listed = array_of(targets);
  // Names are gathered over all targets, since one may carry an attribute that another lacks.
  std::vector<std::string> names;
  for (const auto& target : listed)
    if (const auto* attrs = field(target, "attrs").if_object())
      for (const auto& attr : *attrs) names.emplace_back(attr.key());
  // The sort has to come first, because unique drops only adjacent duplicates. Targets with {zone}
  // and {rack, zone} give zone, rack, zone, which becomes rack, zone.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<std::string> headers = {"KEY", "ADDRESS", "NAME"};
  // Only the header is upper-cased; names keeps the server's spelling, and the rows below are
  // built from it in the same order, so each cell falls under its own header.
  for (const auto& name : names) headers.push_back(upper_case(name));
  std::vector<TableRow> rows;
  for (const auto& target : listed) rows.push_back(format_target_row(target, names));
  return render_table(headers, rows);
}

}  // namespace

// The list is answered first because it takes no set name; the other reads extend the path of one
// set.
CommandResult<> run_target_set_reads(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  const Matches& args = *matches.sub;
  const std::string& sub = matches.sub_name;
  if (sub == "list")
    return print_answer(ctx, api_get_json(ctx, "/api/v1/targets"),
                        {{"NAME", "name"},
                         {"OWNER", "owner"},
                         {"SOURCE", "source"},
                         {"CONNECTION", "connection"},
                         {"VERSION", "/version/version"},
                         {"TARGETS", "/version/count"},
                         {"USES", "uses"}});
  const std::string set = "/api/v1/targets/" + encoded(args, "name");
  if (sub == "show") {
    // A given version wins over the filter: q is looked at only in the else branch, so "--version
    // 2 --q eu" asks for /versions/2 without a query.
    const std::optional<std::string> version = args.value("version");
    std::string path = set;
    if (version)
      path += "/versions/" + *version;
    else if (auto q = args.value("q"))
      path += "?q=" + encode_query_value(*q);
    auto answer = api_get_json(ctx, path);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (ctx.json) return print_json_value(ctx, *answer);
    const auto text = [&](std::string_view key) { return format_field_cell(*answer, key); };
    // The two answers differ in shape. A version holds its own number and count at the top, while
    // a set nests the version under "version" and gives its number of targets as "total".
    std::string out =
        version ? render_detail_lines({{"version", text("version")},
                                       {"targets", text("count")},
                                       {"created", text("created_at")}})
                : render_detail_lines({{"name", text("name")},
                                       {"owner", text("owner")},
                                       {"source", text("source")},
                                       {"connection", text("connection")},
                                       {"version", text("/version/version")},
                                       {"targets", text("total")},
                                       {"uses", text("uses")},
                                       {"held run", text("/held_run/id")}});
    out += "\n";
    out += print_targets_table(field(*answer, "targets"));
    return write_output_bytes(ctx, out);
  }
  if (sub == "versions")
    return print_answer(ctx, api_get_json(ctx, set + "/versions"),
                        {{"VERSION", "version"}, {"TARGETS", "count"}, {"RUN", "run_id"},
                         {"CREATED", "created_at"}});
  if (sub == "diff") {
    std::string path = set + "/versions/" + args.value("version").value_or("") + "/diff";
    // Without --against no query is sent and the choice of the base is left to the server. The
    // heading below takes both numbers from the answer, so it names the base that was really used.
    if (auto against = args.value("against")) path += "?against=" + *against;
    auto answer = api_get_json(ctx, path);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (ctx.json) return print_json_value(ctx, *answer);
    std::string out = fmt::format("v{} \u2192 v{}\n", format_field_cell(*answer, "against"),
                                  format_field_cell(*answer, "version"));
    for (const auto& t : array_of(field(*answer, "added")))
      out += fmt::format("+ {} {}\n", format_field_cell(t, "key"), format_field_cell(t, "attrs"));
    for (const auto& t : array_of(field(*answer, "removed")))
      out += fmt::format("- {} {}\n", format_field_cell(t, "key"), format_field_cell(t, "attrs"));
    for (const auto& c : array_of(field(*answer, "changed")))
      out += fmt::format("~ {} {} \u2192 {}\n", format_field_cell(field(c, "after"), "key"),
                         format_field_cell(field(c, "before"), "attrs"),
                         format_field_cell(field(c, "after"), "attrs"));
    return write_output_bytes(ctx, out);
  }
  // The counts are nested in the run's effect, so their columns use paths that are walked from the
  // run down.
  if (sub == "runs")
    return print_answer(ctx, api_get_json(ctx, set + "/runs"),
                        {{"RUN", "id"},
                         {"TRIGGER", "trigger"},
                         {"STATE", "state"},
                         {"TARGETS", "/effect/targets/count"},
                         {"ADDED", "/effect/targets/added"},
                         {"REMOVED", "/effect/targets/removed"},
                         {"VERSION", "/effect/targets/version"},
                         {"CREATED", "created_at"}});
  return usage_error("unknown subcommand " + sub);
}

CommandResult<> run_monitor_command(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  const Matches& args = *matches.sub;
  const std::string& sub = matches.sub_name;
  if (sub == "list") {
    // An option that was not typed stays an empty optional and is left out of the query: "--status
    // failed" alone sends status=failed and no test parameter.
    const std::vector<std::pair<std::string, std::optional<std::string>>> query = {
        {"status", args.value("status")}, {"test", args.value("test")}};
    return print_answer(ctx, api_list_all(ctx, build_path_with_query("/api/v1/monitors", query)),
                        {{"NAME", "name"},
                         {"TEST", "test"},
                         {"ENV", "environment"},
                         {"OWNER", "owner"},
                         {"INTERVAL", "interval"},
                         {"RUNNERS", "/runners/total"},
                         {"PASSED", "/runners/passed"},
                         {"FAILED", "/runners/failed"},
                         {"ERROR", "/runners/error"},
                         {"STALE", "/runners/stale"},
                         {"LAST RUN", "last_run_at"}});
  }
  const std::string monitor = "/api/v1/monitors/" + encoded(args, "name");
  if (sub == "show") {
    auto answer = api_get_json(ctx, monitor);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (ctx.json) return print_json_value(ctx, *answer);
    return write_output_bytes(ctx, render_monitor_detail(*answer));
  }
  if (sub == "run") {
    // Without --runner the body is an empty object, "{}", and not an empty request.
    json::object body;
    if (auto runner = args.value("runner")) body["runner"] = *runner;
    auto answer = api_post_json(ctx, monitor + "/runs", body);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (ctx.json) {
      // A failure to print returns at once in both forms, so the exit status below is set only
      // after the results were written.
      if (auto printed = print_json_value(ctx, *answer); !printed) return printed;
    } else if (auto printed = write_output_bytes(
                   ctx, print_items_table(field(*answer, "items"), {{"RUNNER", "/runner/name"},
                                                                    {"RESULT", "result"},
                                                                    {"MS", "duration_ms"},
                                                                    {"RUN", "run_id"},
                                                                    {"MESSAGE", "message"}}));
               !printed) {
      return printed;
    }
    // The request itself worked, so the function still returns success; a script learns of the
    // failed check from the exit status.
    if (!monitor_run_passed(*answer)) ctx.exit_status = 3;
    return {};
  }
  return usage_error("unknown subcommand " + sub);
}

// Detail lines come first, then two optional parts. The time of the last run is cut to whole
// seconds: 10:00:00.123456Z prints as 10:00:00Z.
std::string render_monitor_detail(const json::value& monitor) {
  const auto text = [&](std::string_view key) { return format_field_cell(monitor, key); };
  std::string out = render_detail_lines({{"name", text("name")},
                                         {"owner", text("owner")},
                                         {"path", text("path")},
                                         {"test", text("test")},
                                         {"environment", text("environment")},
                                         {"params", cell(monitor, "params")},
                                         {"interval", text("interval")},
                                         {"timeout", text("timeout")},
                                         {"selector", cell(monitor, "selector")},
                                         {"runners", cell(monitor, "runners")},
                                         {"last run", format_time_cell(monitor, "last_run_at")}});
  // The line appears only when the reason is text; a null or absent one adds nothing.
  if (const auto& reason = field(monitor, "unplaced_reason"); reason.is_string())
    out += fmt::format("unplaced: {}\n", std::string_view(reason.get_string()));
  // An empty list is skipped as well, so the text never ends in a table header with no rows. The
  // leading newline sets the table apart from the lines above.
  if (const auto& states = field(monitor, "runner_states");
      states.is_array() && !states.get_array().empty())
    out += "\n" + print_items_table(states, {{"RUNNER", "host"},
                                             {"RESULT", "result"},
                                             {"STALE", "stale"},
                                             {"LAST RUN", "started_at"},
                                             {"MESSAGE", "message"}});
  return out;
}

// An empty items array passes because the loop finds nothing to refuse, but an answer whose items
// is missing or not an array does not. The first item whose result is absent, null or another
// text, such as "unreachable", decides the outcome.
bool monitor_run_passed(const json::value& answer) {
  const auto& items = field(answer, "items");
  if (!items.is_array()) return false;
  for (const auto& item : items.get_array()) {
    const auto& result = field(item, "result");
    if (!result.is_string() || result.get_string() != "passed") return false;
  }
  return true;
}

// Joins the detail lines, the values if there are any, and an ending that is either the table of
// runners or a sentence saying that there are none.
std::string render_environment_detail(const json::value& environment) {
  const auto text = [&](std::string_view key) { return format_field_cell(environment, key); };
  std::string out = render_detail_lines({{"name", text("name")},
                                         {"owner", text("owner")},
                                         {"path", text("path")},
                                         {"revision", text("revision")},
                                         {"selector", cell(environment, "selector")},
                                         {"suites", cell(environment, "suites")},
                                         {"monitors", cell(environment, "monitors")},
                                         {"tests", cell(environment, "tests")}});
  if (const auto& values = field(environment, "values");
      values.is_object() && !values.get_object().empty()) {
    // Two passes are needed, since the padding depends on the longest name. Width is counted in
    // code points and not in bytes, so that names with non-ASCII letters do not shift their
    // column. With db_password at 11, port gets 7 blanks and then the fixed one.
    std::size_t width = 0;
    for (const auto& m : values.get_object())
      width = std::max(width, core::count_code_points(m.key()));
    out += "\nvalues:\n";
    for (const auto& m : values.get_object()) {
      // An object with a text secretRef is shown by the name it refers to. Everything else is
      // printed as JSON, so a text keeps its quotes and "8080" can be told from the number 8080.
      const auto& secret = field(m.value(), "secretRef");
      const std::string shown =
          secret.is_string() ? fmt::format("Secret {}", std::string_view(secret.get_string()))
                             : core::to_json_text(m.value());
      out += fmt::format("  {}{} {}\n", std::string_view(m.key()),
                         std::string(width - core::count_code_points(m.key()), ' '), shown);
    }
  }
  // Added before either ending, so the blank line is there whether or not values were printed.
  out += "\n";
  const auto& runners = field(environment, "runners");
  if (!runners.is_array() || runners.get_array().empty())
    return out + "no online runner matches its selector\n";
  // The runners are copied into a vector because the answer is const and the summary returns
  // changed records. The browser object becomes one text, such as "Chrome 126", or "125 (not
  // available)" when it is not marked as available.
  json::array rows;
  for (auto& runner : summarize_runner_browsers(
           std::vector<json::value>(runners.get_array().begin(), runners.get_array().end())))
    rows.push_back(std::move(runner));
  return out + print_items_table(rows, {{"RUNNER", "host"},
                                        {"AGENT", "agent_id"},
                                        {"BROWSER", "browser"},
                                        {"LABELS", "labels"}});
}

// The list shows the names of an environment's values; the values themselves are printed by show
// alone.
CommandResult<> run_environment_command(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  const Matches& args = *matches.sub;
  if (matches.sub_name == "list")
    return print_answer(ctx, api_list_all(ctx, "/api/v1/environments"),
                        {{"NAME", "name"},
                         {"OWNER", "owner"},
                         {"SELECTOR", "selector"},
                         {"VALUES", "value_names"},
                         {"SUITES", "suites"},
                         {"MONITORS", "monitors"}});
  if (matches.sub_name == "show") {
    auto answer = api_get_json(ctx, "/api/v1/environments/" + encoded(args, "name"));
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (ctx.json) return print_json_value(ctx, *answer);
    return write_output_bytes(ctx, render_environment_detail(*answer));
  }
  return usage_error("unknown subcommand " + matches.sub_name);
}

}  // namespace td::commands
