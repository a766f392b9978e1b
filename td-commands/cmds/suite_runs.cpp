/*
 * Starts suite runs on the server, follows them to their end, shows them as tables or JSON, and
 * saves their reports and evidence to disk. A run is kept as the JSON value the server sent, and
 * the view functions read their cells from it with fallbacks for missing members. The follow
 * command builds the start body, posts it, then alternates between printing what is new in the run
 * and a long poll that replaces it. Sets of printed keys and waiting notes carry over between
 * polls so that rows do not repeat. When following ends, reports are written before the closing
 * text, and the outcome goes into the context's exit status.
 */
#include "td-commands/cmds/suite_runs.hpp"

#include <charconv>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "td-commands/api.hpp"
#include "td-commands/args.hpp"
#include "td-commands/cmds/json_fields.hpp"
#include "td-commands/cmds/suites.hpp"
#include "td-commands/cmds/tests_cmd.hpp"
#include "td-commands/cmds/workcopy.hpp"
#include "td-commands/config.hpp"
#include "td-commands/output.hpp"
#include "td-commands/printers.hpp"
#include "td-commands/shared.hpp"
#include "td-commands/workcopy/tree.hpp"
#include "td-core/duration.hpp"
#include "td-core/unicode.hpp"
#include "td-spec/file/read.hpp"
#include "td-spec/objects/suite.hpp"

namespace td::commands {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Gives the fallback whenever the member yields no integer, so a missing count and a member of
// another type read the same.
std::int64_t integer_of(const json::value& record, std::string_view key, std::int64_t fallback) {
  return fields::integer(fields::member(record, key)).value_or(fallback);
}

// Returns a reference, either into the record or to one shared empty array, so callers can loop
// without a check. The record must outlive the reference, so do not pass a temporary and keep the
// result.
const json::array& array_of(const json::value& record, std::string_view key) {
  static const json::array none;
  const json::value* v = fields::member(record, key);
  return v && v->is_array() ? v->get_array() : none;
}

// Skips items that are not strings: ["a", 3, "b"] gives "a, b". A null pointer, a value that is
// not an array and a list without strings end as "-".
std::string join_text_array(const json::value* value) {
  std::string out;
  if (value && value->is_array())
    for (const auto& item : value->get_array())
      if (item.is_string()) {
        if (!out.empty()) out += ", ";
        out += std::string(item.get_string());
      }
  return out.empty() ? "-" : out;
}

// The retries setting counts the extra attempts after the first, hence the plus one: retries 2 on
// a first try reads "1 of 3". A record without a try number counts as try 1.
std::string try_of_text(const json::value& record, const json::value& run) {
  return fmt::format("{} of {}", integer_of(record, "try", 1), integer_of(run, "retries", 0) + 1);
}

// Decides whether the TRY column exists. Headers, cells and widths must ask this same question, or
// the columns shift against each other.
bool has_retries(const json::value& run) { return integer_of(run, "retries", 0) > 0; }

// Milliseconds become seconds with one decimal, so 1534 reads "1.5s". A record without a duration
// gets a dash rather than zero.
std::string duration_cell(const json::value& record) {
  auto ms = fields::integer(fields::member(record, "duration_ms"));
  if (!ms) return "-";
  return fmt::format("{:.1f}s", static_cast<double>(*ms) / 1000.0);
}

// The record's own message wins; the reason it is waiting is used when there is none.
std::string message_cell(const json::value& record) {
  if (auto m = fields::text(record, "message")) return *m;
  if (const json::value* w = fields::member(record, "waiting"))
    if (auto m = fields::text(*w, "message")) return *m;
  return "-";
}

// The cell order must match case_table_headers, including the optional TRY cell in third place.
// The caller passes the result text because earlier tries show it plain while the case itself adds
// its marks.
TableRow case_row_cells(const std::string& label, const std::string& result,
                        const json::value& record, const json::value& run) {
  TableRow row{label, result};
  if (has_retries(run)) row.push_back(try_of_text(record, run));
  row.push_back(format_field_cell(record, "/runner/name"));
  row.push_back(duration_cell(record));
  row.push_back(message_cell(record));
  return row;
}

// live_column_widths addresses these by position: 0 is TEST, 1 is RESULT and 2 is TRY when
// present. Reordering them means changing the indexes there.
std::vector<std::string> case_table_headers(const json::value& run) {
  if (has_retries(run)) return {"TEST", "RESULT", "TRY", "RUNNER", "DURATION", "MESSAGE"};
  return {"TEST", "RESULT", "RUNNER", "DURATION", "MESSAGE"};
}

// One width per header: its own, the TEST column raised to the longest
// case label, RESULT to at least 14 and TRY to "N of N".
std::vector<std::size_t> live_column_widths(const json::value& run) {
  const auto headers = case_table_headers(run);
  std::vector<std::size_t> widths;
  for (const auto& h : headers) widths.push_back(core::count_code_points(h));
  for (const auto& c : array_of(run, "cases"))
    widths[0] = std::max(widths[0], core::count_code_points(case_display_label(c)));
  // Live rows go out before later results are known, so RESULT needs a floor. "passed (flaky)" is
  // exactly 14 code points; a longer text such as "passed (quarantined)" pushes the rest of its
  // row to the right.
  widths[1] = std::max<std::size_t>(widths[1], 14);
  if (has_retries(run)) {
    // Using the total on both sides gives the widest text a try can need while its number stays
    // within the total: with retries 9 that is "10 of 10", 8 code points.
    const auto total = integer_of(run, "retries", 0) + 1;
    widths[2] = std::max(widths[2], core::count_code_points(fmt::format("{} of {}", total, total)));
  }
  return widths;
}

// Pads by code points, not bytes, so non-ASCII labels do not lose padding to their extra bytes. A
// cell "ab" in a width of 4 is followed by 2 spaces of padding and 2 of gap; a cell wider than its
// column still gets the gap.
std::string format_padded_row(const std::vector<std::string>& cells,
                              const std::vector<std::size_t>& widths) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    line += cells[i];
    // The last cell takes no padding, so a message may be as long as it likes.
    if (i + 1 == cells.size()) break;
    const std::size_t width = i < widths.size() ? widths[i] : 0;
    const std::size_t used = core::count_code_points(cells[i]);
    line.append((used < width ? width - used : 0) + 2, ' ');
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  return line + "\n";
}

// Lists the case total first and then the outcomes above zero. A run in progress with 5 cases, of
// which 2 ended as passed, reads "5 case(s), 2 passed, 3 not ended".
std::string counts_part(const json::value& run) {
  // A named object rather than a temporary, because the reference below may bind to it and is used
  // through the rest of the function.
  const json::value empty = json::object();
  const json::value* counts = fields::member(run, "counts");
  const json::value& c = counts ? *counts : empty;
  std::vector<std::string> parts{fmt::format("{} case(s)", integer_of(c, "cases", 0))};
  for (std::string_view name :
       {"passed", "flaky", "failed", "error", "cancelled", "unknown", "quarantined"}) {
    const auto n = integer_of(c, name, 0);
    if (n > 0) parts.push_back(fmt::format("{} {}", n, name));
  }
  // An absent state compares unequal to "finished", so a run without one is treated as still
  // going.
  const json::value* cases = fields::member(run, "cases");
  if (cases && cases->is_array() && fields::text(run, "state") != std::string("finished")) {
    std::int64_t ended = 0;
    for (const auto& item : cases->get_array())
      if (fields::text(item, "state") == std::string("finished")) ++ended;
    // The total comes from the counts member but the ended cases are counted from the list, so the
    // two can disagree. With no counts and 2 ended cases the difference would be -2; it is held at
    // 0.
    parts.push_back(
        fmt::format("{} not ended", std::max<std::int64_t>(0, integer_of(c, "cases", 0) - ended)));
  }
  if (const auto& excluded = array_of(run, "excluded"); !excluded.empty())
    parts.push_back(fmt::format("{} excluded", excluded.size()));
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// A named requester wins over the trigger, so a scheduled run that carries a display name shows
// that name.
std::string requested_by_text(const json::value& run) {
  if (auto name = fields::text(fields::member(run, "requested_by")
                                   ? *fields::member(run, "requested_by")
                                   : json::value(),
                               "display_name"))
    return *name;
  if (fields::text(run, "trigger") == std::string("schedule")) return "schedule";
  return "-";
}

// The text is more than a table cell: the report requests, the polls and the cancel at the timeout
// build their paths from it.
std::string run_id_cell(const json::value& run) { return format_field_cell(run, "id"); }

// "{path}" joined to the working directory; parents made; bytes written.
CommandResult<fs::path> write_report_file(CommandContext& ctx, const std::string& path,
                                          std::string_view bytes) {
  // Joining with an absolute path drops the working directory, so an absolute argument is used as
  // given.
  const fs::path joined = ctx.working_dir / path;
  std::error_code ec;
  // A directory that already exists is no error for create_directories. When the call is skipped,
  // ec keeps its initial cleared state and the check below passes.
  if (joined.has_parent_path()) fs::create_directories(joined.parent_path(), ec);
  if (ec) return command_error(fmt::format("{}: {}", joined.parent_path().string(), ec.message()));
  if (auto written = write_file_atomically(joined, bytes, user_file_mode(joined)); !written)
    return std::unexpected(std::move(written.error()));
  return joined;
}

// Adds the paths of the written files to a copy, so the caller's run stays as the server sent it.
// A key appears when something was written for it; with no files, or a run that is not an object,
// the value prints unchanged.
CommandResult<> print_with_files(CommandContext& ctx, const json::value& run,
                                 const SuiteRunReports& wrote) {
  json::value copy = run;
  if (auto* object = copy.if_object()) {
    if (wrote.junit) (*object)["junit_file"] = wrote.junit->string();
    if (wrote.report) (*object)["report_file"] = wrote.report->string();
    if (!wrote.evidence.empty()) {
      json::array files;
      for (const auto& f : wrote.evidence) files.emplace_back(f.string());
      (*object)["evidence_files"] = std::move(files);
    }
  }
  return print_json_value(ctx, copy);
}

// Every line ends in its own newline and no files give an empty string, so callers can append the
// text without a separator.
std::string wrote_lines(const SuiteRunReports& wrote) {
  std::string out;
  if (wrote.junit) out += fmt::format("wrote {}\n", wrote.junit->string());
  if (wrote.report) out += fmt::format("wrote {}\n", wrote.report->string());
  for (const auto& f : wrote.evidence) out += fmt::format("wrote {}\n", f.string());
  return out;
}

// The id is encoded so that its characters cannot change the shape of the path. The tail is
// appended as it is, because callers pass things like "/cancel" or "?wait=5s"; it must already be
// in URL form.
std::string run_path(const std::string& id, std::string_view tail = "") {
  return "/api/v1/suite-runs/" + encode_query_value(id) + std::string(tail);
}

}  // namespace

// ------------------------------------------------------------ views

std::string result_or_state_text(const json::value& record) {
  // The result comes first, so a record shows its state until it has an outcome.
  if (auto r = fields::text(record, "result")) return *r;
  if (auto s = fields::text(record, "state")) return *s;
  return "-";
}

// The marks follow the result in a fixed order: a passed case with both flags set reads "passed
// (flaky, quarantined)".
std::string case_result_label(const json::value& c) {
  std::vector<std::string> marks;
  if (fields::is_true(fields::member(c, "flaky"))) marks.emplace_back("flaky");
  if (fields::is_true(fields::member(c, "quarantined"))) marks.emplace_back("quarantined");
  std::string out = result_or_state_text(c);
  if (!marks.empty()) out += " (" + fmt::format("{}", fmt::join(marks, ", ")) + ")";
  return out;
}

// Besides being shown, the label is half of the key by which the follow loop knows a row was
// printed. Whatever is dropped from it here can make two cases count as one there.
std::string case_display_label(const json::value& c) {
  const std::string test = fields::text(c, "test").value_or("");
  const auto variant = fields::text(c, "variant");
  // An empty variant is treated as no variant. The view passed on points into the local optional,
  // which lives until the function returns.
  std::string label = spec::format_suite_case_label(
      test, variant && !variant->empty() ? std::optional<std::string_view>(*variant) : std::nullopt);
  const auto phase = fields::text(c, "phase");
  if (phase == std::string("setup")) return "[setup] " + label;
  if (phase == std::string("teardown")) return "[teardown] " + label;
  return label;
}

// A finished run at revision 40 of a suite named smoke reads like "passed suite run 12 (suite
// smoke, r40): 3 case(s), 3 passed". A run without a suite name says "tests" instead.
std::string suite_run_summary_line(const json::value& run) {
  std::vector<std::string> parts;
  parts.push_back(fields::text(run, "suite") ? "suite " + *fields::text(run, "suite") : "tests");
  parts.push_back("r" + format_field_cell(run, "/source/revision"));
  if (fields::text(run, "trigger") == std::string("schedule")) parts.emplace_back("scheduled");
  // A missing source takes the same branch as a source of another kind, so the unreviewed mark is
  // left off only when the kind is exactly "revision".
  const json::value* source = fields::member(run, "source");
  if (!source || fields::text(*source, "kind") != std::string("revision"))
    parts.push_back(format_field_cell(run, "/source/kind") + " (unreviewed)");
  if (auto e = fields::text(run, "environment")) parts.push_back("environment " + *e);
  if (auto r = fields::text(run, "ref")) parts.push_back("ref " + *r);
  return fmt::format("{} suite run {} ({}): {}", result_or_state_text(run), run_id_cell(run),
                     fmt::join(parts, ", "), counts_part(run));
}

// Earlier tries get rows of their own above the row of their case, under the same label. Those
// rows show the plain result; the flaky and quarantined marks appear on the case's row alone.
std::string render_case_table(const json::value& run) {
  std::vector<TableRow> rows;
  for (const auto& c : array_of(run, "cases")) {
    const std::string label = case_display_label(c);
    for (const auto& t : array_of(c, "tries"))
      rows.push_back(case_row_cells(label, result_or_state_text(t), t, run));
    rows.push_back(case_row_cells(label, case_result_label(c), c, run));
  }
  return render_table(case_table_headers(run), rows);
}

std::string excluded_lines(const json::value& run) {
  std::string out;
  for (const auto& item : array_of(run, "excluded"))
    out += fmt::format("excluded: {} ({})\n", format_field_cell(item, "test"),
                       format_field_cell(item, "reason"));
  return out;
}

// No value means the run has nothing to be compared with, and callers then print no line. Inside a
// comparison an empty list shows as a dash.
std::optional<std::string> comparison_line(const json::value& run) {
  const json::value* c = fields::member(run, "compared_with");
  if (!c || !c->is_object()) return std::nullopt;
  return fmt::format("compared with suite run {}: new failures: {}; fixed: {}; still failing: {}",
                     fields::text(*c, "run").value_or("-"),
                     join_text_array(fields::member(*c, "new_failures")),
                     join_text_array(fields::member(*c, "fixed")),
                     join_text_array(fields::member(*c, "still_failing")));
}

// Builds the text in order: the detail block, the source files, a blank line, the case table, the
// excluded tests and the comparison. Unlike render_case_table, it shows TRY even for a run without
// retries.
std::string render_suite_run_detail(const json::value& run) {
  auto max_parallel = fields::integer(fields::member(run, "max_parallel"));
  std::string text = render_detail_lines({
      {"run", format_field_cell(run, "id")},
      {"suite", format_field_cell(run, "suite")},
      {"state", format_field_cell(run, "state")},
      {"result", format_field_cell(run, "result")},
      {"environment", format_field_cell(run, "environment")},
      {"params", format_field_cell(run, "params")},
      {"retries", format_field_cell(run, "retries")},
      {"max parallel", max_parallel ? std::to_string(*max_parallel) : "no limit"},
      {"fail fast", format_field_cell(run, "fail_fast")},
      {"evidence", format_field_cell(run, "evidence")},
      {"source", format_field_cell(run, "/source/kind")},
      {"revision", format_field_cell(run, "/source/revision")},
      {"ref", format_field_cell(run, "ref")},
      {"trigger", fields::text(run, "trigger").value_or("manual")},
      {"by", requested_by_text(run)},
      {"created", format_time_cell(run, "created_at")},
      {"finished", format_time_cell(run, "finished_at")},
      {"counts", counts_part(run)},
  });
  // The line is left out for an absent or empty list, so runs from a plain revision show no empty
  // "files:" entry.
  if (const json::value* source = fields::member(run, "source"))
    if (const json::value* files = fields::member(*source, "files");
        files && files->is_array() && !files->get_array().empty())
      text += fmt::format("files: {}\n", format_value_cell(*files));
  text += "\n";
  std::vector<TableRow> rows;
  auto row = [&](const std::string& label, const std::string& state, const std::string& result,
                 const json::value& record) {
    rows.push_back({label, state, result, try_of_text(record, run),
                    format_field_cell(record, "/runner/name"), format_field_cell(record, "attempt"),
                    format_field_cell(record, "duration_ms"), format_field_cell(record, "test_run"),
                    message_cell(record)});
  };
  for (const auto& c : array_of(run, "cases")) {
    const std::string label = case_display_label(c);
    // Entries in tries are listed as finished without reading a state from them; the case's own
    // row below carries the real state.
    for (const auto& t : array_of(c, "tries")) row(label, "finished", result_or_state_text(t), t);
    // case_result_label falls back to the state when there is no result. The state has its own
    // column here, so a case without a result gets a dash instead of its state twice.
    const json::value* result = fields::member(c, "result");
    row(label, format_field_cell(c, "state"),
        result == nullptr || result->is_null() ? "-" : case_result_label(c), c);
  }
  text += render_table({"TEST", "STATE", "RESULT", "TRY", "RUNNER", "ATTEMPT", "MS", "RUN", "MESSAGE"},
                       rows);
  text += excluded_lines(run);
  if (auto line = comparison_line(run)) text += *line + "\n";
  return text;
}

// Turns the waiting reasons of the cases into lines to print. Each case that waits gets a key
// describing its situation, keys already in noted are passed over, and the others are grouped by
// message. This function itself only reads noted; it hands the set to format_waiting_case_lines
// together with the groups.
std::vector<std::string> collect_waiting_notes(const json::value& run, std::set<std::string>& noted) {
  std::vector<WaitingGroup> groups;
  for (const auto& c : array_of(run, "cases")) {
    const json::value* waiting = fields::member(c, "waiting");
    if (!waiting) continue;
    auto reason = fields::text(*waiting, "reason");
    if (!reason) continue;
    std::string key;
    if (*reason == "hook") {
      // The message is part of the key, so a hook that changes its message is worth a new line.
      key = "hook:" + format_field_cell(*waiting, "message");
    } else if (*reason == "runners") {
      // Each runner enters the key with its state, as in "runners:a=offline,b=busy", so a change
      // of one state makes a new key. One ready runner is enough to say nothing about the case.
      bool ready = false;
      std::vector<std::string> items;
      for (const auto& r : array_of(*waiting, "runners")) {
        if (fields::text(r, "state") == std::string("ready")) ready = true;
        items.push_back(format_field_cell(r, "/runner/name") + "=" + format_field_cell(r, "state"));
      }
      if (ready) continue;
      key = fmt::format("runners:{}", fmt::join(items, ","));
    } else if (*reason == "claimed") {
      // A claimed case is mentioned only when it carries a runner note, and the note's text is the
      // key, so a different note is reported again.
      const json::value* note = fields::member(c, "runner_note");
      if (!note || note->is_null()) continue;
      key = "claimed:" + format_field_cell(c, "runner_note");
    } else {
      key = *reason;
    }
    if (noted.contains(key)) continue;
    // Grouping goes by message, not by key: two cases waiting with the same message become one
    // group with two labels. The group keeps the key of the case that opened it.
    const std::string message = format_field_cell(*waiting, "message");
    auto found = std::find_if(groups.begin(), groups.end(),
                              [&](const WaitingGroup& g) { return g.message == message; });
    if (found == groups.end()) {
      groups.push_back({key, message, {case_display_label(c)}});
    } else {
      found->labels.push_back(case_display_label(c));
    }
  }
  return format_waiting_case_lines(groups, noted);
}

// ------------------------------------------------------------ reports

CommandResult<SuiteRunReports> write_suite_run_reports(CommandContext& ctx, const json::value& run,
                                                       const std::optional<std::string>& junit,
                                                       const std::optional<std::string>& report,
                                                       const std::optional<std::string>& evidence) {
  // Options that are absent cost no request. The first failure returns at once, and files written
  // before it stay on disk.
  SuiteRunReports out;
  const std::string id = run_id_cell(run);
  if (junit) {
    auto bytes = api_get_bytes(ctx, run_path(id, "/junit"));
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto written = write_report_file(ctx, *junit, *bytes);
    if (!written) return std::unexpected(std::move(written.error()));
    out.junit = *written;
  }
  if (report) {
    auto bytes = api_get_bytes(ctx, run_path(id, "/report"));
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto written = write_report_file(ctx, *report, *bytes);
    if (!written) return std::unexpected(std::move(written.error()));
    out.report = *written;
  }
  if (evidence) {
    for (const auto& c : array_of(run, "cases")) {
      // The test name becomes one directory level. A name with other characters, for instance
      // "a/b", falls back to "case".
      const std::string test = safe_path_component(fields::text(c, "test").value_or(""), "case");
      const auto failed = collect_failed_tries(c);
      for (const auto& [try_number, test_run_id] : failed) {
        // The evidence list belongs to the test run, not to the suite run's case, so its record
        // has to be fetched before the downloads.
        auto record = api_get_json(ctx, "/api/v1/test-runs/" + encode_query_value(test_run_id));
        if (!record) return std::unexpected(std::move(record.error()));
        fs::path dir = ctx.working_dir / *evidence / test;
        // A single failed try puts its files directly in the test's directory. With several, each
        // gets a subdirectory such as try-1 and try-2, so files of the same name do not overwrite
        // each other.
        if (failed.size() > 1) dir /= fmt::format("try-{}", try_number);
        auto files = download_run_evidence(ctx, test_run_id, *record, dir);
        if (!files) return std::unexpected(std::move(files.error()));
        out.evidence.insert(out.evidence.end(), files->begin(), files->end());
      }
    }
  }
  return out;
}

// Maps the outcome to the process status. No result gives 7, the status the follow command also
// sets when its timeout passes; a result other than passed, failed or cancelled gives 5.
int exit_status_for_result(const json::value& run) {
  auto result = fields::text(run, "result");
  if (!result) return 7;
  if (*result == "passed") return 0;
  if (*result == "failed") return 4;
  if (*result == "cancelled") return 6;
  return 5;
}

// ------------------------------------------------------------ commands

CommandResult<> run_suite_runs_list(const Matches& args, CommandContext& ctx) {
  // The label argument travels as "ref", the same renaming suite_start_body does for the start
  // request.
  std::vector<std::pair<std::string, std::optional<std::string>>> query = {
      {"suite", args.value("suite")},
      {"state", args.value("state")},
      {"result", args.value("result")},
      {"ref", args.value("label")},
      {"environment", args.value("environment")}};
  auto runs = api_list_all(ctx, build_path_with_query("/api/v1/suite-runs", query));
  if (!runs) return std::unexpected(std::move(runs.error()));
  if (ctx.json) return print_json_value(ctx, *runs);
  return write_output_bytes(ctx, print_suite_runs_table(*runs));
}

// Reports are written before anything is printed, so the output can name the files that exist. If
// one fails, the error is returned and the run is not shown.
CommandResult<> run_suite_run_show(const Matches& args, CommandContext& ctx) {
  const std::string id = args.value("id").value_or("");
  auto run = api_get_json(ctx, run_path(id));
  if (!run) return std::unexpected(std::move(run.error()));
  auto wrote = write_suite_run_reports(ctx, *run, args.value("junit"), args.value("report"),
                                       args.value("evidence"));
  if (!wrote) return std::unexpected(std::move(wrote.error()));
  if (ctx.json) return print_with_files(ctx, *run, *wrote);
  return write_output_bytes(ctx, render_suite_run_detail(*run) + wrote_lines(*wrote));
}

// The answer to the cancel request is itself a run, so it is printed straight away without a
// second fetch.
CommandResult<> run_suite_cancel(const Matches& args, CommandContext& ctx) {
  const std::string id = args.value("id").value_or("");
  auto run = api_post_json(ctx, run_path(id, "/cancel"), json::object());
  if (!run) return std::unexpected(std::move(run.error()));
  if (ctx.json) return print_json_value(ctx, *run);
  return write_output_bytes(ctx, fmt::format("{}\n{}\n", render_case_table(*run),
                                             suite_run_summary_line(*run)));
}

// Turns the arguments into the JSON body of the start request and sends nothing itself. The source
// is the first one present of revision, change set and files; with none of them the body has no
// source key. Options that were not given also leave their keys out.
CommandResult<json::object> suite_start_body(const Matches& args,
                                             std::optional<json::array> files) {
  json::object body;
  // A suite name takes precedence: when it is present the tests argument is not read.
  if (auto name = args.value("name")) {
    body["suite"] = *name;
  } else {
    json::array tests;
    for (const auto& t : args.all("tests")) tests.emplace_back(t);
    body["tests"] = std::move(tests);
  }
  if (auto revision = args.value("revision")) {
    // The grammar takes every unsigned 64-bit number.
    std::uint64_t n = 0;
    // The whole text must be consumed: "12x" stops before the end and is refused, and a number
    // beyond 64 bits comes back as an error code.
    const char* end = revision->data() + revision->size();
    if (auto [at, ec] = std::from_chars(revision->data(), end, n); ec != std::errc() || at != end)
      return usage_error(fmt::format("--revision {}: not a number", *revision));
    // Values up to INT64_MAX are stored as signed integers and larger ones as unsigned.
    // 9223372036854775808, one past the limit, would not fit the signed type.
    body["source"] = json::object{
        {"revision", n <= static_cast<std::uint64_t>(INT64_MAX)
                         ? json::value(static_cast<std::int64_t>(n))
                         : json::value(n)}};
  } else if (auto cs = args.value("change_set")) {
    // The prefix is stripped as often as it occurs, so "CS-12" and "CS-CS-12" both become "12".
    std::string_view text = *cs;
    while (text.starts_with("CS-")) text.remove_prefix(3);
    body["source"] = json::object{{"change_set", std::string(text)}};
  } else if (files) {
    body["source"] = json::object{{"files", std::move(*files)}};
  }
  // Pairs of argument id and body key. They differ for label alone, which the body calls "ref".
  for (auto [id, key] : std::vector<std::pair<std::string, std::string>>{
           {"runner", "runner"},
           {"label", "ref"},
           {"idempotency_key", "idempotency_key"},
           {"queue_timeout", "queue_timeout"},
           {"environment", "environment"},
           {"evidence", "evidence"}})
    if (auto v = args.value(id)) body[key] = *v;
  if (auto params = args.all("params"); !params.empty()) {
    auto pairs = parse_key_value_pairs(params);
    if (!pairs) return std::unexpected(std::move(pairs.error()));
    json::object p;
    for (const auto& [k, v] : *pairs) p[k] = v;
    body["params"] = std::move(p);
  }
  // std::stoll throws on text that is not a number or does not fit, so these values must have been
  // checked as integers before they get here.
  for (std::string_view id : {"retries", "max_parallel"})
    if (auto v = args.value(std::string(id))) body[id] = std::stoll(*v);
  // Three outcomes: true, false, or no key at all when neither flag is given.
  if (args.flag("fail_fast")) body["fail_fast"] = true;
  else if (args.flag("no_fail_fast")) body["fail_fast"] = false;
  return body;
}

namespace {

// The Test, TestModule, Suite and Environment files changed in the working
// copy, with the Secrets they name; (base revision, entries by path).
CommandResult<std::pair<std::int64_t, json::array>> collect_working_copy_run_files(
    CommandContext& ctx) {
  // Two different failures: the read itself can fail, or it can succeed with nothing because the
  // directory belongs to no working copy.
  auto copy = read_working_copy_base(ctx.working_dir);
  if (!copy) return std::unexpected(std::move(copy.error()));
  if (!*copy) return command_error("not in a working copy (run `taldctl spec pull` first)");
  auto changes = working_copy_changes((*copy)->root);
  if (!changes) return std::unexpected(std::move(changes.error()));
  // Judges by directory, for files whose kind cannot be read from their content: deleted ones and
  // ones that do not parse.
  auto ours = [](std::string_view path) {
    return path.starts_with("tests/") || path.starts_with("test-modules/") ||
           path.starts_with("suites/") || path.starts_with("environments/");
  };
  // A sorted map, so the entries leave in path order whatever order the changes came in.
  std::map<std::string, std::string> send;
  std::set<std::string> named_secrets;
  std::vector<std::tuple<std::string, std::string, std::string>> secrets;
  std::vector<std::string> deleted;
  for (const auto& [path, content] : *changes) {
    // A change without content is a deletion. It is remembered for the notes at the end and never
    // becomes an entry.
    if (!content) {
      if (ours(path)) deleted.push_back(path);
      continue;
    }
    auto parsed = spec::parse_spec_file(path, *content);
    // Without a parsed object the kind is unknown, so the directory decides, and the content is
    // sent unchanged. An unparsable file elsewhere is passed over in silence.
    if (!parsed) {
      if (ours(path)) send[path] = *content;
      continue;
    }
    const auto& spec = parsed->object.spec;
    // From here on the parsed kind decides, not the path, so a Test kept outside tests/ is still
    // sent.
    if (const auto* test = std::get_if<spec::Test>(&spec)) {
      send[path] = *content;
      for (const auto& [alias, secret] : test->secrets)
        if (secret.secret_ref) named_secrets.insert(*secret.secret_ref);
    } else if (std::holds_alternative<spec::TestModule>(spec) ||
               std::holds_alternative<spec::Suite>(spec)) {
      send[path] = *content;
    } else if (const auto* env = std::get_if<spec::Environment>(&spec)) {
      send[path] = *content;
      // A value counts as a reference when it is an object whose single member is a secretRef
      // string, as in {"secretRef": "db"}. With a second member beside it, the object names no
      // Secret here.
      for (const auto& [name, value] : env->values)
        if (const auto* o = value.if_object(); o && o->size() == 1)
          if (const auto* ref = o->if_contains("secretRef"); ref && ref->is_string())
            named_secrets.insert(std::string(ref->get_string()));
    } else if (std::holds_alternative<spec::Secret>(spec)) {
      // Held back for now: the Test or Environment that names this Secret may come later in the
      // loop.
      secrets.emplace_back(parsed->object.metadata.name, path, *content);
    }
  }
  // Runs after the loop because named_secrets is complete only then. A changed Secret that no
  // collected Test or Environment names stays out of the request.
  for (const auto& [name, path, content] : secrets)
    if (named_secrets.contains(name)) send[path] = content;
  // Deleted files do not count, so a working copy whose only changes are deletions ends here as
  // well.
  if (send.empty())
    return usage_error(
        "--files: no Test, TestModule, Suite or Environment file changed in the working copy "
        "(taldctl status)");
  // Secrets added above count towards the limit: 100 entries pass and 101 are refused.
  if (send.size() > 100)
    return usage_error(fmt::format("--files: {} changed files; a run takes at most {}", send.size(), 100));
  // Printed after both checks, so a refused request does not come with notes about deletions.
  for (const auto& path : deleted)
    write_error_line(ctx, fmt::format("note: {} is deleted in the working copy; deletions are not "
                                      "sent, the head revision's file stays",
                                      path));
  // The base revision goes along so that the caller can compare it with the head.
  return std::pair((*copy)->base.revision, path_content_records(std::move(send)));
}

// Why the follow loop ended. It selects the exit status: finished takes it from the run's result,
// timed_out gives 7 and interrupted gives 130.
enum class Followed { finished, timed_out, interrupted };

// One long poll raced against Ctrl-C. The wait listens for the whole follow,
// so a Ctrl-C that comes between two polls still ends it.
CommandResult<std::optional<json::value>> poll_run_or_interrupt(CommandContext& ctx,
                                                                const InterruptWait& interrupt,
                                                                const std::string& path) {
  // An empty optional means interrupted, as opposed to an error, which means the poll failed.
  // Checking first avoids starting a request when Ctrl-C has already come.
  if (interrupt.fired()) return std::optional<json::value>{};
  // The thread can outlive this call, and perhaps the command, so it captures its own copies of
  // these and of the path, and no reference to ctx.
  auto transport = ctx.transport;
  auto sleep = ctx.sleep;
  // Shared so that the promise lives as long as the thread needs it. After an interrupt the late
  // answer is stored and dropped. A future obtained from a promise does not block in its
  // destructor, as one from std::async would, so leaving early is immediate.
  auto result = std::make_shared<std::promise<CommandResult<json::value>>>();
  auto answer = result->get_future();
  std::thread([transport, sleep, path, result] {
    result->set_value(api_get_json(ApiCaller(*transport, sleep), path));
  }).detach();
  // Waits in slices of 50 ms, so Ctrl-C is noticed about that fast even when the server holds the
  // request for a minute.
  while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    if (interrupt.fired()) return std::optional<json::value>{};
  auto got = answer.get();
  if (!got) return std::unexpected(std::move(got.error()));
  return std::optional<json::value>(std::move(*got));
}

}  // namespace

// Starts a run and, unless told not to wait, follows it to its end, its timeout or Ctrl-C. The
// outcome of the run is reported through ctx.exit_status while the function returns success; an
// error return means that the command itself failed.
CommandResult<> run_suite_run_command(const Matches& args, CommandContext& ctx) {
  std::optional<std::chrono::nanoseconds> timeout;
  // Parsed before any request, so a mistyped duration is refused while no run has been started
  // yet.
  if (auto text = args.value("timeout")) {
    auto parsed = core::parse_duration(*text);
    if (!parsed)
      return usage_error(fmt::format("--timeout {}: {}", *text, parsed.error().message));
    timeout = parsed->to_chrono();
  }
  // The working copy's files are the source, taken before the options
  // that follow it in the body are read.
  std::optional<json::array> files;
  if (args.flag("files")) {
    auto collected = collect_working_copy_run_files(ctx);
    if (!collected) return std::unexpected(std::move(collected.error()));
    // The head is looked up for the comparison below. A base of r10 against a head of r12 gives a
    // note and the files are still sent.
    auto head = resolve_revision(ctx);
    if (!head) return std::unexpected(std::move(head.error()));
    if (collected->first < *head)
      write_error_line(ctx, fmt::format("note: the files are overlaid on the head r{}; the "
                                        "working copy is at r{} (taldctl rebase)",
                                        *head, collected->first));
    files = std::move(collected->second);
  }
  auto body = suite_start_body(args, std::move(files));
  if (!body) return std::unexpected(std::move(body.error()));
  auto request = new_api_request(ApiMethod::POST, "/api/v1/suite-runs");
  set_request_json_body(request, *body);
  auto response = send_api_request_checked(ctx, std::move(request));
  if (!response) return std::unexpected(std::move(response.error()));
  boost::system::error_code ec;
  json::value run = json::parse(response->body, ec);
  if (ec) return command_error(ec.message());
  const std::string id = run_id_cell(run);
  // Status 200 is taken to mean that the run existed before this request. Following goes on the
  // same way in both cases.
  if (response->status == 200)
    write_error_line(ctx, fmt::format("the idempotency key started suite run {} before; following it", id));

  // Status 0 here says that the run was started, not that it passed. The timeout and the report
  // options have no effect on this path.
  if (ctx.no_wait) {
    ctx.exit_status = 0;
    if (ctx.json) return print_json_value(ctx, run);
    return write_output_bytes(
        ctx, render_detail_lines({{"run", format_field_cell(run, "id")},
                                  {"state", format_field_cell(run, "state")},
                                  {"cases", format_field_cell(run, "/counts/cases")}}) +
                 fmt::format("\ntaldctl suite run-show {}\n", id));
  }

  // In live mode, rows are printed as cases end. With JSON or redirected output, nothing goes to
  // standard output until following is over.
  const bool live = ctx.output_is_terminal && !ctx.json;
  const bool has_deadline = timeout.has_value();
  // Counted from the answer to the start request, on a clock that wall-time changes do not move.
  // Without a timeout this is simply the present moment, and has_deadline keeps it from being
  // used.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            timeout.value_or(std::chrono::nanoseconds::zero()));
  if (live) {
    write_error_line(ctx, fmt::format("suite run {}: {} case(s), waiting", id,
                                      fields::integer(fields::member(run, "counts")
                                                          ? fields::member(*fields::member(run, "counts"), "cases")
                                                          : nullptr)
                                          .value_or(0)));
    if (auto server = ctx.transport->server_url()) {
      // Trailing slashes are cut because the format string below brings its own.
      std::string base = *server;
      while (!base.empty() && base.back() == '/') base.pop_back();
      write_error_line(ctx, fmt::format("follow it at {}/testing/runs/{}", base, id));
    }
  }
  // Holds "label#try" keys for rows already shown, plus the word "header" once the header is out.
  // Row keys contain a '#', so the two kinds cannot collide.
  std::set<std::string> printed;
  std::set<std::string> noted;
  // Fixed from the first answer, since lines already on the terminal cannot be realigned when
  // later answers arrive.
  const std::vector<std::size_t> widths = live_column_widths(run);
  Followed how = Followed::finished;
  const auto interrupt = ctx.interrupts();
  // Each round prints what is new in run, then tests whether to stop, then polls. Printing comes
  // first so that the rows of the last answer, or of a run already finished at the start, are not
  // lost.
  while (true) {
    if (live) {
      std::string rows;
      for (const auto& c : array_of(run, "cases")) {
        const std::string label = case_display_label(c);
        for (const auto& t : array_of(c, "tries")) {
          // The key includes the try number. A case that fails once and then passes gives a retry
          // line under "login#1" and its final row under "login#2".
          const std::string key = fmt::format("{}#{}", label, integer_of(t, "try", 1));
          if (!printed.insert(key).second) continue;
          if (printed.insert("header").second) rows += format_padded_row(case_table_headers(run), widths);
          auto message = fields::text(t, "message");
          rows += fmt::format("{} {} (try {}), retrying{}\n", label, result_or_state_text(t),
                              try_of_text(t, run), message ? ": " + *message : "");
        }
        // Cases still going are left for a later round; their row is printed once, when the state
        // becomes finished.
        if (fields::text(c, "state") != std::string("finished")) continue;
        const std::string key = fmt::format("{}#{}", label, integer_of(c, "try", 1));
        if (!printed.insert(key).second) continue;
        if (printed.insert("header").second) rows += format_padded_row(case_table_headers(run), widths);
        rows += format_padded_row(case_row_cells(label, case_result_label(c), c, run), widths);
      }
      if (!rows.empty())
        if (auto w = write_output_bytes(ctx, rows); !w) return w;
      (void)ctx.output->flush();
    }
    if (!ctx.json)
      for (const auto& line : collect_waiting_notes(run, noted)) write_error_line(ctx, line);
    if (fields::text(run, "state") == std::string("finished")) break;
    // The longest a single poll asks the server to wait: short when someone is watching rows, a
    // minute otherwise. The time left before the deadline can shorten it.
    std::chrono::seconds wait(live ? 5 : 60);
    if (has_deadline) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        how = Followed::timed_out;
        break;
      }
      // The cast drops fractions, so 3.7 s left asks for 3 s.
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::seconds>(left));
    }
    // With 0.4 s left the cast gives 0, which this raises to 1. Following can therefore run
    // slightly past the timeout, but the loop never sends polls with a zero wait.
    wait = std::max(wait, std::chrono::seconds(1));
    auto next = poll_run_or_interrupt(ctx, *interrupt, run_path(id, fmt::format("?wait={}s", wait.count())));
    if (!next) return std::unexpected(std::move(next.error()));
    // A successful poll without a value is the sign of Ctrl-C.
    if (!*next) {
      how = Followed::interrupted;
      break;
    }
    run = std::move(**next);
  }

  if (how == Followed::interrupted) {
    write_error_line(ctx, fmt::format("interrupted; suite run {0} goes on:\n  taldctl suite "
                                      "run-show {0}\n  taldctl suite cancel {0}",
                                      id));
    // By shell convention 128 plus the signal number, 2 for SIGINT. This path returns before the
    // reports are written, and the run on the server is left alone.
    ctx.exit_status = 130;
    return {};
  }
  if (how == Followed::timed_out && args.flag("cancel_on_timeout")) {
    // The server's answer replaces run, so the reports and the closing text below describe the run
    // after the cancel.
    auto cancelled = api_post_json(ctx, run_path(id, "/cancel"), json::object());
    if (!cancelled) return std::unexpected(std::move(cancelled.error()));
    run = std::move(*cancelled);
    write_error_line(ctx, fmt::format("cancelled suite run {} at the timeout", id));
  }
  // The evidence directory comes from "out" in this command, because "evidence" is an option that
  // goes into the start body. run_suite_run_show takes the directory from "evidence" instead.
  auto wrote = write_suite_run_reports(ctx, run, args.value("junit"), args.value("report"),
                                       args.value("out"));
  if (!wrote) return std::unexpected(std::move(wrote.error()));
  // The summary goes through write_error_line, which keeps the JSON output free of other text.
  if (ctx.json) {
    if (auto printed_json = print_with_files(ctx, run, *wrote); !printed_json) return printed_json;
    write_error_line(ctx, suite_run_summary_line(run));
  } else {
    std::string text;
    // In live mode the rows have already been printed one by one, so the table would repeat them.
    if (!live) text += render_case_table(run);
    text += excluded_lines(run);
    text += wrote_lines(*wrote);
    if (auto line = comparison_line(run)) text += *line + "\n";
    text += suite_run_summary_line(run) + "\n";
    if (auto w = write_output_bytes(ctx, text); !w) return w;
  }
  if (how == Followed::timed_out) {
    write_error_line(ctx, fmt::format("suite run {0} still {1} after {2}; it goes on:\n  taldctl "
                                      "suite run-show {0}\n  taldctl suite cancel {0}",
                                      id, format_field_cell(run, "state"),
                                      args.value("timeout").value_or("")));
    ctx.exit_status = 7;
    return {};
  }
  ctx.exit_status = exit_status_for_result(run);
  return {};
}

// Accepts ASCII letters, digits, dot, underscore and hyphen, which rules out path separators. "."
// and ".." consist of allowed characters but name directories, so they are refused separately, as
// is the empty name.
bool is_safe_path_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '_' || c == '-'))
      return false;
  return true;
}

// The fallback itself is not checked, so pass a literal that would qualify, as the callers here
// do.
std::string safe_path_component(std::string_view name, std::string_view fallback) {
  return std::string(is_safe_path_component(name) ? name : fallback);
}

// Builds a name from kind, index and media type; an unknown or absent type gives the extension
// "bin". A PNG frame with index 7 becomes "frames/0007.png", a plain-text item of kind "log" with
// index 3 becomes "3-log.txt", and one without a kind becomes "3-evidence.txt".
std::string evidence_file_name(const json::value& item) {
  const auto type = fields::text(item, "media_type");
  const std::string ext = !type                          ? "bin"
                          : *type == "image/png"         ? "png"
                          : *type == "image/jpeg"        ? "jpg"
                          : *type == "text/html"         ? "html"
                          : *type == "text/plain"        ? "txt"
                          : *type == "application/json" ? "json"
                                                         : "bin";
  const std::int64_t idx = integer_of(item, "idx", 0);
  const auto kind = fields::text(item, "kind");
  if (!kind) return fmt::format("{}-evidence.{}", idx, ext);
  if (*kind == "trace" || *kind == "console" || *kind == "network")
    return fmt::format("{}.{}", *kind, ext);
  // Four digits with leading zeros keep the frames in order when sorted by name, up to index 9999.
  // The name contains a directory, which the downloader has to create.
  if (*kind == "frame") return fmt::format("frames/{:04}.{}", idx, ext);
  // The kind comes from the server's record, so it is reduced to a single path component before it
  // becomes part of a file name.
  return fmt::format("{}-{}.{}", idx, safe_path_component(*kind, "evidence"), ext);
}

// Saves the evidence items of one test run below dir and returns their paths in the order of the
// list. The directory is created even when the list is empty. The first failure ends the call,
// leaving earlier files in place.
CommandResult<std::vector<fs::path>> download_run_evidence(CommandContext& ctx,
                                                           std::string_view run_id,
                                                           const json::value& test_run,
                                                           const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return command_error(ec.message());
  for (const auto& item : array_of(test_run, "evidence")) {
    // The idx that addresses the item on the server also goes into its file name; an item without
    // one is requested as 0.
    auto bytes = api_get_bytes(ctx, fmt::format("/api/v1/test-runs/{}/evidence/{}",
                                                encode_query_value(run_id),
                                                integer_of(item, "idx", 0)));
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Written and reported as joined; the check alone looks at the
    // lexically normal form.
    const fs::path file = dir / evidence_file_name(item);
    // With dir "out/login", the file "out/login/frames/0007.png" is relative as "frames/0007.png"
    // and passes. A path that climbs out of dir starts with "..", and an empty result means the
    // two could not be related; both are refused before anything is written.
    const auto inside = file.lexically_normal().lexically_relative(dir.lexically_normal());
    if (inside.empty() || *inside.begin() == "..")
      return command_error(fmt::format("evidence name {} leaves {}", file.string(), dir.string()));
    // Needed for names that bring their own subdirectory, such as the frames; for the others the
    // directory is already there.
    fs::create_directories(file.parent_path(), ec);
    if (ec) return command_error(ec.message());
    if (auto written = write_file_atomically(file, *bytes, user_file_mode(file)); !written)
      return std::unexpected(std::move(written.error()));
    out.push_back(file);
  }
  return out;
}

}  // namespace td::commands
