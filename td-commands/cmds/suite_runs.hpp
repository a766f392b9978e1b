#pragma once
// The suite-run commands: `suite run` (start a run and follow it to its
// end), `suite runs`, `suite run-show` and `suite cancel`, with the text
// views of a run they print and the report files they write.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-commands/cmds/table.hpp"

namespace td::commands {

CommandResult<> run_suite_run_command(const Matches& args, CommandContext& ctx);
CommandResult<> run_suite_runs_list(const Matches& args, CommandContext& ctx);
CommandResult<> run_suite_run_show(const Matches& args, CommandContext& ctx);
CommandResult<> run_suite_cancel(const Matches& args, CommandContext& ctx);

// ------------------------------------------------------------ views

std::string result_or_state_text(const boost::json::value& record);
// "passed (flaky, quarantined)".
std::string case_result_label(const boost::json::value& c);
// "login [locale=de]", behind "[setup] " or "[teardown] " for hooks.
std::string case_display_label(const boost::json::value& c);
// "failed suite run 7 (suite smoke, r12): 4 case(s), 3 passed, 1 failed".
std::string suite_run_summary_line(const boost::json::value& run);
std::string render_case_table(const boost::json::value& run);
std::string excluded_lines(const boost::json::value& run);
std::optional<std::string> comparison_line(const boost::json::value& run);
std::string render_suite_run_detail(const boost::json::value& run);
// Lines for cases that wait, each reason once per follow.
std::vector<std::string> collect_waiting_notes(const boost::json::value& run,
                                               std::set<std::string>& noted);

// What the run's finished or waited-for state left on disk.
struct SuiteRunReports {
  std::optional<std::filesystem::path> junit;
  std::optional<std::filesystem::path> report;
  std::vector<std::filesystem::path> evidence;
};
CommandResult<SuiteRunReports> write_suite_run_reports(
    CommandContext& ctx, const boost::json::value& run,
    const std::optional<std::string>& junit, const std::optional<std::string>& report,
    const std::optional<std::string>& evidence);

// A name from the server used as one file or directory name: only
// [A-Za-z0-9._-], never "." or "..". Anything else gives the fallback.
bool is_safe_path_component(std::string_view name);
std::string safe_path_component(std::string_view name, std::string_view fallback);
// Where one evidence item of a test run goes inside its directory:
// "trace.json", "frames/0003.jpg", "2-screenshot.png".
std::string evidence_file_name(const boost::json::value& item);
// Every evidence item of the run, fetched and written under `dir`; the
// written paths in the order of the run's list.
CommandResult<std::vector<std::filesystem::path>> download_run_evidence(
    CommandContext& ctx, std::string_view run_id, const boost::json::value& test_run,
    const std::filesystem::path& dir);

// 0 passed, 4 failed, 6 cancelled, 5 any other result, 7 none.
int exit_status_for_result(const boost::json::value& run);

// The start request's body from the command line (no working copy read);
// `files`, when given, is the source of the working copy's changed files.
CommandResult<boost::json::object> suite_start_body(
    const Matches& args, std::optional<boost::json::array> files = std::nullopt);

}  // namespace td::commands
