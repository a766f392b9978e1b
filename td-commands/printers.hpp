#pragma once
// Rows, cells and texts of records that several commands show: agents,
// runner states, rollout stages and their guardrails, per-day test
// history, impact groups, targets, label changes, failed tries of a suite
// case and the lines that report waiting cases. Every cell falls back to
// "-" when its data is absent.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "td-commands/error.hpp"
#include "td-commands/output.hpp"
#include "td-spec/objects/suite.hpp"

namespace td::commands {

// HOST, KIND, VERSION, HEALTH, SYNC, DESIRED, APPLIED, FLAGS.
TableRow format_agent_row(const boost::json::value& agent);
// The runner's test API version, " (too old)" when the runner says so.
std::string format_runner_api_cell(const boost::json::value& agent);
// Runner cells: "yes" / "no, seen {time}" / "never seen"; the desktop
// and who holds it; the trust level; "busy/total" of a slot kind.
std::string format_runner_online_cell(const boost::json::value& agent);
std::string format_runner_desktop_cell(const boost::json::value& agent);
std::string format_runner_trust_cell(const boost::json::value& agent);
std::string format_runner_load_cell(const boost::json::value& agent, std::string_view slots);
// The busy and total case slots, "not available" for a browser that is
// not, "-" without a browser.
std::string format_runner_cases_cell(const boost::json::value& agent);
// A runner's browser as one cell: product and version, "available", the
// " (not available)" forms, or the empty text (shown as "-").
std::string format_runner_browser(const boost::json::value& browser);
// Copies of the runner records with `browser` replaced by its text.
std::vector<boost::json::value> summarize_runner_browsers(
    const std::vector<boost::json::value>& runners);

// A runner row and its group key (the label's value when grouped by one).
struct RunnerRow {
  std::string group;
  TableRow cells;
};
// [label key in upper case,] HOST, ONLINE, VERSION, API, CASES, DESKTOP,
// TRUST, DRAIN.
RunnerRow format_runner_row(const boost::json::value& agent,
                            const std::optional<std::string>& label_key);
// By group key ("-" last), then cell by cell; stable.
void sort_runner_rows(std::vector<RunnerRow>& rows);

// "draining (N held)", another drain state as it is, "-" without one.
std::string format_runner_drain_cell(const boost::json::value& agent);
// #, STAGE, STATE, APPLIED, BAKE, GUARDRAILS.
TableRow format_rollout_stage_row(const boost::json::value& stage);
// "name value/threshold verdict", the value with two decimals.
std::string format_guardrail_text(const boost::json::value& guardrail);
// A run's result, else its state, else "-".
std::string format_suite_run_result_cell(const boost::json::value& run);
// Who asked for the run, "schedule" for scheduled ones, else "-".
std::string format_suite_run_by_cell(const boost::json::value& run);
// RUN, SUITE, RESULT, ENV, SOURCE, REVISION, REF, CASES, FLAKY, BY, CREATED.
TableRow format_suite_run_row(const boost::json::value& run);
// The suite's tests and "selector({cell})" for its test selector, joined
// with ","; "-" for neither.
std::string format_suite_tests_cell(const spec::Suite& suite);
// DAY, PASSED, FAILED, ERROR, P50, P95 (milliseconds shown as seconds).
TableRow format_test_day_row(const boost::json::value& day);
// One cell per dimension, then the count (count, else agents).
TableRow format_impact_group_row(const boost::json::value& group,
                                 const std::vector<std::string>& dimensions);
// KEY, ADDRESS, NAME, then one cell per attribute name.
TableRow format_target_row(const boost::json::value& target,
                           const std::vector<std::string>& attributes);
// "key: before → after", an en dash for a missing side.
std::string format_label_change(std::string_view key, const boost::json::value& change);
// (try, test run id) of the case and each of its tries that did not pass.
std::vector<std::pair<std::int64_t, std::string>> collect_failed_tries(const boost::json::value& c);
std::vector<std::string> collect_array_strings(const boost::json::value& value);

// Cases of a suite run waiting for one reason.
struct WaitingGroup {
  std::string key;
  std::string message;
  std::vector<std::string> labels;
};
// One line per group; the keys are added to `reported`.
std::vector<std::string> format_waiting_case_lines(const std::vector<WaitingGroup>& groups,
                                                   std::set<std::string>& reported);

// "unknown object(s): a, b".
CommandError unknown_objects_usage_error(const std::vector<std::string>& names);

}  // namespace td::commands
