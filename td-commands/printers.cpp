/*
 * Turns the JSON records of agents, runners, rollouts, suite runs, impact groups and targets into
 * table rows, cells and short lines. Nothing is written here: the functions return text that the
 * caller places under its own headers, so the order of cells in a row is part of the contract.
 * Fields are read through member and integer, which answer a missing or wrongly typed field with
 * null or nothing, so an incomplete record gives "-" or another fallback instead of an exception.
 * Cell texts that need no special rule come from format_field_cell and format_value_cell.
 */
#include "td-commands/printers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/json.hpp>

namespace td::commands {

namespace json = boost::json;

namespace {

// Returns a reference into the record, or to one shared null when the record is not an object or
// lacks the key. Since null is itself a valid argument, calls can be chained: member(member(agent,
// "runner"), "online") is null when there is no runner. The record must outlive the reference, so
// do not pass a temporary and keep the result.
const json::value& member(const json::value& record, std::string_view key) {
  static const json::value null;
  const auto* object = record.if_object();
  const auto* v = object ? object->if_contains(key) : nullptr;
  return v ? *v : null;
}

// A whole number within the signed 64-bit range.
std::optional<std::int64_t> integer(const json::value& v) {
  // A number stored as a double gives no value, even 5.0. An unsigned one is taken up to
  // 9223372036854775807, above which the cast would not keep it.
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() &&
      v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.get_uint64());
  return std::nullopt;
}

std::string revision_cell(const json::value& side) {
  auto revision = integer(member(side, "revision"));
  return revision ? fmt::format("r{}", *revision) : "-";
}

// Milliseconds to seconds with one decimal: 1234 gives "1.2s". A missing or fractional count gives
// "-".
std::string seconds_cell(const json::value& ms) {
  auto value = integer(ms);
  return value ? fmt::format("{:.1f}s", static_cast<double>(*value) / 1000.0) : "-";
}

}  // namespace

TableRow format_agent_row(const json::value& agent) {
  std::string sync = format_field_cell(agent, "sync");
  if (const auto& reason = member(agent, "sync_reason"); reason.is_string())
    sync += fmt::format(" ({})", std::string_view(reason.get_string()));
  std::string flags;
  // Only JSON true counts; a missing flag, null or the text "true" does not.
  const auto is_true = [&](std::string_view key) {
    const auto& v = member(agent, key);
    return v.is_bool() && v.get_bool();
  };
  if (is_true("pending_approval")) flags = "pending-approval";
  // With both flags set the cell reads "pending-approval,quarantined"; the comma is added only
  // when the first is there.
  if (is_true("quarantined")) flags += flags.empty() ? "quarantined" : ",quarantined";
  return {format_field_cell(agent, "host_name"),
          format_field_cell(agent, "kind"),
          format_field_cell(agent, "version"),
          format_field_cell(agent, "health"),
          std::move(sync),
          revision_cell(member(agent, "desired")),
          revision_cell(member(agent, "applied")),
          flags.empty() ? "-" : flags};
}

std::string format_runner_api_cell(const json::value& agent) {
  const auto& runner = member(agent, "runner");
  std::string cell = format_field_cell(runner, "test_api");
  // The mark depends on too_old being a string, whatever it says; a boolean true would not set it.
  if (member(runner, "too_old").is_string()) cell += " (too old)";
  return cell;
}

// An online value of true settles it. Otherwise the last time seen is given, as in "no, seen
// 2024-01-02T03:04:05Z", and an agent without that time reads "never seen".
std::string format_runner_online_cell(const json::value& agent) {
  const auto& online = member(member(agent, "runner"), "online");
  if (online.is_bool() && online.get_bool()) return "yes";
  if (member(agent, "last_seen_at").is_string())
    return "no, seen " + format_time_cell(agent, "last_seen_at");
  return "never seen";
}

std::string format_runner_desktop_cell(const json::value& agent) {
  const auto& desktop = member(member(agent, "runner"), "desktop");
  const auto& enabled = member(desktop, "enabled");
  // Unless the desktop is enabled, its state and holder are not shown, even when the record has
  // them.
  if (!desktop.is_object() || !enabled.is_bool() || !enabled.get_bool()) return "-";
  std::string text;
  // A state in words is preferred; the available flag is only the fallback, and anything but true
  // there reads "unavailable".
  if (const auto& state = member(desktop, "state"); state.is_string()) {
    text = std::string(state.get_string());
  } else {
    const auto& available = member(desktop, "available");
    text = available.is_bool() && available.get_bool() ? "available" : "unavailable";
  }
  const auto& holder = member(desktop, "holder");
  if (const auto& kind = member(holder, "kind"); holder.is_object() && kind.is_string()) {
    const std::string_view k = kind.get_string();
    // Known kinds are put into words and another kind is shown as it came. With state "busy", kind
    // "trial" and name "n" the cell is "busy (trial run of n)".
    const std::string_view shown = k == "trial"     ? "trial run of"
                                   : k == "manual"  ? "manual run of"
                                   : k == "session" ? "exploration session of"
                                                    : k;
    const auto& name = member(holder, "name");
    text +=
        fmt::format(" ({} {})", shown, name.is_string() ? std::string_view(name.get_string()) : "");
  }
  return text;
}

std::string format_runner_trust_cell(const json::value& agent) {
  const auto& runner = member(agent, "runner");
  const auto is_true = [](const json::value& v) { return v.is_bool() && v.get_bool(); };
  // The order is the ranking: admin_desktop is tested before untrusted_desktop, and both before
  // the desktop's enabled flag, so a runner with the first two set reads "administrator".
  if (is_true(member(runner, "admin_desktop"))) return "administrator";
  if (is_true(member(runner, "untrusted_desktop"))) return "untrusted";
  if (is_true(member(member(runner, "desktop"), "enabled"))) return "trusted";
  return "-";
}

// The slots argument names the member of the runner's load to read, such as "cases". Busy 2 of
// total 4 gives "2/4". Both counts must be whole and not negative, or the cell is "-"; busy is not
// compared with total.
std::string format_runner_load_cell(const json::value& agent, std::string_view slots) {
  const auto& load = member(member(member(agent, "runner"), "load"), slots);
  auto busy = integer(member(load, "busy"));
  auto total = integer(member(load, "total"));
  if (!busy || !total || *busy < 0 || *total < 0) return "-";
  return fmt::format("{}/{}", *busy, *total);
}

std::string format_runner_cases_cell(const json::value& agent) {
  const auto& browser = member(member(agent, "runner"), "browser");
  // A runner that reports no browser gets "-", one whose browser is not available says so, and
  // only the rest show their load, which can still be "-" when the counts are missing.
  if (browser.is_null()) return "-";
  const auto& available = member(browser, "available");
  if (available.is_bool() && available.get_bool()) return format_runner_load_cell(agent, "cases");
  return "not available";
}

// Joins product and version with a blank, skipping a part that is not a string. Product "p" and
// version "1.2" give "p 1.2", with " (not available)" added unless available is true. With neither
// part the text is "available" or empty.
std::string format_runner_browser(const json::value& browser) {
  std::string text;
  for (const char* key : {"product", "version"}) {
    const auto& part = member(browser, key);
    if (!part.is_string()) continue;
    if (!text.empty()) text.push_back(' ');
    text += std::string(part.get_string());
  }
  const auto& available = member(browser, "available");
  if (available.is_bool() && available.get_bool()) return text.empty() ? "available" : text;
  return text.empty() ? std::string() : text + " (not available)";
}

std::vector<json::value> summarize_runner_browsers(const std::vector<json::value>& runners) {
  std::vector<json::value> out;
  for (const auto& runner : runners) {
    json::value copy = runner;
    // The copy is changed and the caller's records stay as they were. An object without a browser
    // gains the member as an empty text, and a value that is not an object passes through
    // unchanged, so the result has as many elements as the input.
    if (auto* object = copy.if_object())
      (*object)["browser"] = format_runner_browser(member(runner, "browser"));
    out.push_back(std::move(copy));
  }
  return out;
}

// With a label key the row starts with that label's value, which is also kept as the group for
// sorting, so it has nine cells instead of eight. An agent without the label, or with one that is
// not a string, falls into group "-".
RunnerRow format_runner_row(const json::value& agent, const std::optional<std::string>& label_key) {
  RunnerRow row;
  if (label_key) {
    const auto& label = member(member(agent, "labels"), *label_key);
    row.group = label.is_string() ? std::string(label.get_string()) : "-";
    row.cells.push_back(row.group);
  }
  for (auto cell : {format_field_cell(agent, "host_name"), format_runner_online_cell(agent),
                    format_field_cell(agent, "version"), format_runner_api_cell(agent),
                    format_runner_cases_cell(agent), format_runner_desktop_cell(agent),
                    format_runner_trust_cell(agent), format_runner_drain_cell(agent)})
    row.cells.push_back(std::move(cell));
  return row;
}

// Orders by group, then by the cells from left to right, so rows of one group follow the host
// name. Cells compare as text: "h10" comes before "h2".
void sort_runner_rows(std::vector<RunnerRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const RunnerRow& a, const RunnerRow& b) {
    const bool a_none = a.group == "-";
    const bool b_none = b.group == "-";
    // When just one of the two has no label, the labelled row goes first. By plain text order "-"
    // would come before the letters.
    if (a_none != b_none) return b_none;
    if (a.group != b.group) return a.group < b.group;
    return a.cells < b.cells;
  });
}

std::string format_runner_drain_cell(const json::value& agent) {
  const auto& drain = member(agent, "drain");
  const auto& state = member(drain, "state");
  if (!state.is_string()) return "-";
  // Only this state shows the number of holds, with 0 when it is missing. Other states are shown
  // as they are.
  if (state.get_string() == "draining")
    return fmt::format("draining ({} held)", integer(member(drain, "holds")).value_or(0));
  return std::string(state.get_string());
}

// Gives name, value/threshold and verdict. A guardrail named "errors" with value 0.5, threshold 1
// and ok false reads "errors 0.50/1 BREACHED". The verdict comes from ok alone and the numbers are
// not compared here; without a boolean ok it is "?".
std::string format_guardrail_text(const json::value& guardrail) {
  const auto& name = member(guardrail, "name");
  const auto& value = member(guardrail, "value");
  const auto& ok = member(guardrail, "ok");
  const std::string shown =
      value.is_number() ? fmt::format("{:.2f}", value.to_number<double>()) : "-";
  const char* verdict = ok.is_bool() ? (ok.get_bool() ? "ok" : "BREACHED") : "?";
  return fmt::format("{} {}/{} {}", name.is_string() ? std::string_view(name.get_string()) : "",
                     shown, format_value_cell(member(guardrail, "threshold")), verdict);
}

TableRow format_rollout_stage_row(const json::value& stage) {
  std::string guardrails = "-";
  if (const auto& list = member(stage, "guardrails");
      list.is_array() && !list.get_array().empty()) {
    // Drops the "-" placeholder first, or it would stand before the first guardrail and bring a
    // separator with it.
    guardrails.clear();
    for (const auto& g : list.get_array()) {
      if (!guardrails.empty()) guardrails += "; ";
      guardrails += format_guardrail_text(g);
    }
  }
  return {format_value_cell(member(stage, "idx")),
          format_field_cell(stage, "name"),
          format_field_cell(stage, "state"),
          fmt::format("{}/{}", integer(member(stage, "agents_applied")).value_or(0),
                      integer(member(stage, "agents_total")).value_or(0)),
          format_field_cell(stage, "bake_time"),
          std::move(guardrails)};
}

// The result is preferred to the state, so a run that has no result yet shows how far it is.
std::string format_suite_run_result_cell(const json::value& run) {
  if (const auto& result = member(run, "result"); result.is_string())
    return std::string(result.get_string());
  if (const auto& state = member(run, "state"); state.is_string())
    return std::string(state.get_string());
  return "-";
}

// A requester's display name comes first; "schedule" is shown only when there is no such name.
std::string format_suite_run_by_cell(const json::value& run) {
  boost::system::error_code ec;
  const json::value* name = run.find_pointer("/requested_by/display_name", ec);
  if (name && name->is_string()) return std::string(name->get_string());
  const auto& trigger = member(run, "trigger");
  if (trigger.is_string() && trigger.get_string() == "schedule") return "schedule";
  return "-";
}

// Keys that begin with "/" reach into the nested source and counts objects; the others are direct
// members of the run.
TableRow format_suite_run_row(const json::value& run) {
  return {format_field_cell(run, "id"),
          format_field_cell(run, "suite"),
          format_suite_run_result_cell(run),
          format_field_cell(run, "environment"),
          format_field_cell(run, "/source/kind"),
          "r" + format_field_cell(run, "/source/revision"),
          format_field_cell(run, "ref"),
          format_field_cell(run, "/counts/cases"),
          format_field_cell(run, "/counts/flaky"),
          format_suite_run_by_cell(run),
          format_time_cell(run, "created_at")};
}

std::string format_suite_tests_cell(const spec::Suite& suite) {
  // Works on a copy, as the selector is added to the list as one more item after the named tests.
  // A suite with tests a and b and a selector reads "a,b,selector(...)".
  std::vector<std::string> items = suite.tests;
  if (suite.test_selector)
    items.push_back("selector(" + format_value_cell(core::selector_to_json(*suite.test_selector)) +
                    ")");
  return items.empty() ? "-" : fmt::format("{}", fmt::join(items, ","));
}

TableRow format_test_day_row(const json::value& day) {
  return {format_field_cell(day, "day"),       format_field_cell(day, "passed"),
          format_field_cell(day, "failed"),    format_field_cell(day, "error"),
          seconds_cell(member(day, "p50_ms")), seconds_cell(member(day, "p95_ms"))};
}

// One cell for each dimension, in the order given, then one for the size, so the row is always one
// longer than the dimensions. A dimension missing from the key still takes its cell with "-",
// which keeps the columns in place.
TableRow format_impact_group_row(const json::value& group,
                                 const std::vector<std::string>& dimensions) {
  TableRow row;
  const auto& key = member(group, "key");
  for (const auto& d : dimensions) row.push_back(format_value_cell(member(key, d)));
  const auto* object = group.if_object();
  // The presence of count decides, not its value: a null count shows "-" and agents is not tried.
  if (object && object->contains("count")) {
    row.push_back(format_value_cell(object->at("count")));
  } else if (object && object->contains("agents")) {
    row.push_back(format_value_cell(object->at("agents")));
  } else {
    row.push_back("-");
  }
  return row;
}

TableRow format_target_row(const json::value& target, const std::vector<std::string>& attributes) {
  TableRow row{format_field_cell(target, "key"), format_field_cell(target, "address"),
               format_field_cell(target, "name")};
  const auto& attrs = member(target, "attrs");
  for (const auto& a : attributes) {
    const auto& v = member(attrs, a);
    // Only strings are shown; an attribute that is a number or boolean reads "-" like a missing
    // one.
    row.push_back(v.is_string() ? std::string(v.get_string()) : "-");
  }
  return row;
}

// A side that is missing or not a string becomes an en dash, so a label "env" newly set to "prod"
// shows the dash, the arrow and then "prod".
std::string format_label_change(std::string_view key, const json::value& change) {
  const auto side = [&](std::string_view name) {
    const auto& v = member(change, name);
    return v.is_string() ? std::string(v.get_string()) : std::string("\u2013");
  };
  return fmt::format("{}: {} \u2192 {}", key, side("before"), side("after"));
}

// Returns pairs of try number and test run, in the order found and without removing repeats: a run
// named by both the case and one of its tries is listed twice.
std::vector<std::pair<std::int64_t, std::string>> collect_failed_tries(const json::value& c) {
  std::vector<std::pair<std::int64_t, std::string>> failed;
  const auto consider = [&](const json::value& record) {
    const auto& result = member(record, "result");
    const auto& run = member(record, "test_run");
    // Without a run there is nothing to point to, so such a record is left out whatever its
    // result.
    if (!result.is_string() || !run.is_string()) return;
    const std::string_view r = result.get_string();
    if (r != "unknown" && r != "failed" && r != "error") return;
    // A record that gives no whole try number counts as try 1.
    failed.emplace_back(integer(member(record, "try")).value_or(1), std::string(run.get_string()));
  };
  // The case itself first, then each of its tries in their order.
  consider(c);
  if (const auto& tries = member(c, "tries"); tries.is_array())
    for (const auto& t : tries.get_array()) consider(t);
  return failed;
}

// Elements that are not strings are skipped, so positions may differ from those in the array. A
// value that is not an array gives an empty list.
std::vector<std::string> collect_array_strings(const json::value& value) {
  std::vector<std::string> out;
  if (const auto* array = value.if_array())
    for (const auto& element : *array)
      if (element.is_string()) out.emplace_back(element.get_string());
  return out;
}

std::vector<std::string> format_waiting_case_lines(const std::vector<WaitingGroup>& groups,
                                                   std::set<std::string>& reported) {
  std::vector<std::string> lines;
  for (const auto& group : groups) {
    // Adds to the caller's set and leaves what is already in it. The set is not consulted here, so
    // a group reported before still gets its line.
    reported.insert(group.key);
    // A single case is named by its label; otherwise only the number is given, as in "3 cases" and
    // the message.
    if (group.labels.size() == 1) {
      lines.push_back(fmt::format("{}: {}", group.labels.front(), group.message));
    } else {
      lines.push_back(fmt::format("{} cases {}", group.labels.size(), group.message));
    }
  }
  return lines;
}

CommandError unknown_objects_usage_error(const std::vector<std::string>& names) {
  // usage_error gives a failed result, from which error() takes the bare error that this function
  // returns.
  return usage_error(fmt::format("unknown object(s): {}", fmt::join(names, ", "))).error();
}

}  // namespace td::commands
