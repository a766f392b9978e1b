/*
 * Pins the exact text of the cells, rows and lines that the printers build, mostly from small JSON
 * documents parsed in place. Most tests set a full record against a bare or mistyped one, so they
 * fix both the normal form and what stands in for absent data. Rows are compared as whole TableRow
 * values, which makes column order and count part of the contract; a lone index picks out one
 * column. The later tests also cover sorting, joining and the set of reported keys that the
 * waiting-case lines fill.
 */
#include "td-commands/printers.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace td::commands {
namespace {

// This overload of parse throws on malformed text, so a broken fixture fails its test instead of
// turning into a null value that prints as dashes.
boost::json::value json_of(std::string_view text) { return boost::json::parse(text); }

TEST(Printers, AgentRows) {
  // An empty sync_reason is still present, so the cell reads "drift ()". A revision has to be a
  // whole number: 12 gives "r12", while 1.5 falls back to "-".
  EXPECT_EQ(
      format_agent_row(json_of(
          R"({"host_name":"web1","kind":"alloy","version":"1.4","health":"ok","sync":"drift",)"
          R"("sync_reason":"","desired":{"revision":12},"applied":{"revision":1.5},)"
          R"("pending_approval":true,"quarantined":true})")),
      (TableRow{"web1", "alloy", "1.4", "ok", "drift ()", "r12", "-",
                "pending-approval,quarantined"}));
  // Only a JSON true raises a flag; the string "yes" leaves pending-approval out.
  const auto bare = format_agent_row(json_of(R"({"quarantined":true,"pending_approval":"yes"})"));
  EXPECT_EQ(bare, (TableRow{"-", "-", "-", "-", "-", "-", "-", "quarantined"}));
  EXPECT_EQ(format_agent_row(json_of("{}"))[7], "-");
}

TEST(Printers, RunnerCells) {
  // too_old holds a text, and the cell shows only that there is one, not what it says.
  EXPECT_EQ(format_runner_api_cell(json_of(R"({"runner":{"test_api":"3","too_old":"need 4"}})")),
            "3 (too old)");
  EXPECT_EQ(format_runner_api_cell(json_of(R"({"runner":{"test_api":"4"}})")), "4");
  // A draining runner without a holds count reads as 0 held.
  EXPECT_EQ(format_runner_drain_cell(json_of(R"({"drain":{"state":"draining"}})")),
            "draining (0 held)");
  EXPECT_EQ(format_runner_drain_cell(json_of(R"({"drain":{"state":"draining","holds":2}})")),
            "draining (2 held)");
  // An empty state counts as present and is printed as it is; "-" is kept for a missing drain
  // record.
  EXPECT_EQ(format_runner_drain_cell(json_of(R"({"drain":{"state":""}})")), "");
  EXPECT_EQ(format_runner_drain_cell(json_of(R"({"drain":{"state":"idle"}})")), "idle");
  EXPECT_EQ(format_runner_drain_cell(json_of("{}")), "-");
}

TEST(Printers, RunnerRowsAndTheirOrder) {
  const auto runner = json_of(
      R"({"host_name":"r1","version":"2.1","labels":{"site":"b"},"last_seen_at":)"
      R"("2024-01-02T03:04:05.6Z","runner":{"online":false,"test_api":"4","browser":{"available":)"
      R"(true,"product":"chromium"},"load":{"cases":{"busy":1,"total":4}},"desktop":{"enabled":)"
      R"(true,"available":true,"holder":{"kind":"session","name":"checkout"}}},)"
      R"("drain":{"state":"draining","holds":1}})");
  // Grouping by a label puts its value both in the group key and in an extra first cell, so this
  // row has nine cells and the ungrouped one below has eight. The time loses its fraction, and a
  // holder of kind "session" is spelled out as an exploration session.
  const auto row = format_runner_row(runner, std::string("site"));
  EXPECT_EQ(row.group, "b");
  EXPECT_EQ(row.cells, (TableRow{"b", "r1", "no, seen 2024-01-02T03:04:05Z", "2.1", "4", "1/4",
                                 "available (exploration session of checkout)", "trusted",
                                 "draining (1 held)"}));
  const auto bare = format_runner_row(json_of(R"({"host_name":"r0","runner":{"browser":)"
                                              R"({"available":false}}})"),
                                      std::nullopt);
  EXPECT_EQ(bare.cells, (TableRow{"r0", "never seen", "-", "-", "not available", "-", "-", "-"}));
  // Only an absent or null browser is no browser; any other value that does
  // not say it is available is not available.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"runner":{}})", "-"},
      {R"({"runner":{"browser":null}})", "-"},
      {R"({"runner":{"browser":"chromium"}})", "not available"},
      {R"({"runner":{"browser":true}})", "not available"},
      {R"({"runner":{"browser":{"available":"yes"}}})", "not available"},
      {R"({"runner":{"browser":{}}})", "not available"},
      {R"({"runner":{"browser":{"available":true},"load":{"cases":{"busy":1}}}})", "-"},
  };
  // The last entry has an available browser and a busy count but no total, which gives "-" rather
  // than half a fraction. Streaming the document names the entry that failed.
  for (const auto& [agent, cell] : cases)
    EXPECT_EQ(format_runner_cases_cell(json_of(agent)), cell) << agent;
  EXPECT_EQ(format_runner_online_cell(json_of(R"({"runner":{"online":true}})")), "yes");
  // With both desktop flags set, administrator wins over untrusted.
  EXPECT_EQ(format_runner_trust_cell(
                json_of(R"({"runner":{"admin_desktop":true,"untrusted_desktop":true}})")),
            "administrator");
  // An unknown holder kind is printed as it stands, and a missing holder name leaves the blank
  // before the bracket.
  EXPECT_EQ(format_runner_desktop_cell(json_of(
                R"({"runner":{"desktop":{"enabled":true,"state":"busy","holder":{"kind":"x"}}}})")),
            "busy (x )");

  std::vector<RunnerRow> rows = {
      {"-", {"-", "a"}}, {"b", {"b", "z"}}, {"a", {"a", "y"}}, {"b", {"b", "c"}}, {"", {"", "q"}}};
  // Plain string order would put "-" ahead of the letters, so its place at the end shows the
  // special case, while the empty group still sorts first. The two "b" rows are ordered by their
  // next cell, c before z.
  sort_runner_rows(rows);
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.group + "/" + r.cells[1]);
  EXPECT_EQ(order, (std::vector<std::string>{"/q", "a/y", "b/c", "b/z", "-/a"}));
}

TEST(Printers, RunnerBrowserCell) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"product":"Chrome","version":"126","available":true})", "Chrome 126"},
      {R"({"product":"Chrome","version":"126","available":false})", "Chrome 126 (not available)"},
      {R"({"product":"Chrome","version":"126"})", "Chrome 126 (not available)"},
      {R"({"version":"126","available":true})", "126"},
      {R"({"version":"126"})", "126 (not available)"},
      {R"({"available":true})", "available"},
      {R"({"available":false})", ""},
      {R"({"product":7,"version":"126","available":true})", "126"},
      {"null", ""},
  };
  // An absent "available" counts as not available, and a product that is not a string is skipped,
  // so 7 with version 126 prints just "126".
  for (const auto& [browser, cell] : cases) {
    SCOPED_TRACE(browser);
    EXPECT_EQ(format_runner_browser(json_of(browser)), cell);
  }
}

TEST(Printers, RunnerBrowsers) {
  const auto copies =
      summarize_runner_browsers({json_of(R"({"id":1,"browser":{"available":true}})")});
  // Only the browser field is replaced by text; the other fields of the copy, here id, keep their
  // values and types.
  EXPECT_EQ(copies.at(0).at("browser"), "available");
  EXPECT_EQ(copies.at(0).at("id"), 1);
}

TEST(Printers, StagesAndGuardrails) {
  EXPECT_EQ(
      format_guardrail_text(json_of(R"({"name":"errors","value":0.5,"threshold":1,"ok":false})")),
      "errors 0.50/1 BREACHED");
  // A missing name leaves its separating blank at the start, and a null threshold becomes "-".
  // Below, a value that is not a number also becomes "-", and a missing verdict becomes "?".
  EXPECT_EQ(format_guardrail_text(json_of(R"({"value":2,"threshold":null,"ok":true})")),
            " 2.00/- ok");
  EXPECT_EQ(format_guardrail_text(json_of(R"({"name":"x","value":"n/a"})")), "x -/- ?");
  // Missing agent counts read as 0/0 in APPLIED, while bake time and guardrails fall back to "-".
  EXPECT_EQ(format_rollout_stage_row(json_of(R"({"idx":0,"name":"canary","state":"baking"})")),
            (TableRow{"0", "canary", "baking", "0/0", "-", "-"}));
  EXPECT_EQ(
      format_rollout_stage_row(json_of(
          R"({"idx":1,"agents_applied":3,"agents_total":4,"bake_time":"10m","guardrails":[)"
          R"({"name":"a","value":1,"threshold":2,"ok":true},{"name":"b","value":0,"ok":false}]})"))
          [5],
      "a 1.00/2 ok; b 0.00/- BREACHED");
}

TEST(Printers, SuiteRuns) {
  // The empty result is present, so it hides the state "done"; the scheduled run below has no
  // result and shows its state instead.
  EXPECT_EQ(format_suite_run_row(json_of(
                R"({"id":"run1","suite":"smoke","result":"","state":"done","environment":"prod",)"
                R"("source":{"kind":"head","revision":7},"ref":"main","counts":{"cases":4,)"
                R"("flaky":0},"requested_by":{"display_name":"Ann"},)"
                R"("created_at":"2024-01-02T03:04:05.123Z"})")),
            (TableRow{"run1", "smoke", "", "prod", "head", "r7", "main", "4", "0", "Ann",
                      "2024-01-02T03:04:05Z"}));
  const auto scheduled =
      format_suite_run_row(json_of(R"({"state":"running","trigger":"schedule"})"));
  EXPECT_EQ(scheduled[2], "running");
  // The "r" prefix stays even when there is no revision to follow it.
  EXPECT_EQ(scheduled[5], "r-");
  EXPECT_EQ(scheduled[9], "schedule");
  EXPECT_EQ(format_suite_run_row(json_of("{}"))[2], "-");
  EXPECT_EQ(format_suite_run_by_cell(json_of(R"({"requested_by":{"display_name":7}})")), "-");
}

TEST(Printers, SuiteTestsCell) {
  spec::Suite suite;
  EXPECT_EQ(format_suite_tests_cell(suite), "-");
  suite.tests = {"login", "cart*"};
  EXPECT_EQ(format_suite_tests_cell(suite), "login,cart*");
  suite.test_selector = core::parse_selector_expression("team=web").value();
  EXPECT_EQ(format_suite_tests_cell(suite), "login,cart*,selector(matchLabels=team=web)");
}

TEST(Printers, TestHistoryImpactAndTargets) {
  // Milliseconds become seconds with one decimal, rounded: 1234 gives 1.2s and 999 gives 1.0s. A
  // count of 0 is printed, whereas the absent error count is "-".
  EXPECT_EQ(format_test_day_row(json_of(
                R"({"day":"2024-05-01","passed":3,"failed":0,"p50_ms":1234,"p95_ms":999})")),
            (TableRow{"2024-05-01", "3", "0", "-", "1.2s", "1.0s"}));
  EXPECT_EQ(format_test_day_row(json_of(R"({"p50_ms":null,"p95_ms":1.5})"))[4], "-");
  // A null dimension and an absent one look the same. The last cell takes agents only because
  // count is missing; the next check has both, and count wins.
  EXPECT_EQ(format_impact_group_row(json_of(R"({"key":{"owner":"web","stage":null},"agents":5})"),
                                    {"owner", "stage", "version"}),
            (TableRow{"web", "-", "-", "5"}));
  EXPECT_EQ(format_impact_group_row(json_of(R"({"key":{},"count":2,"agents":5})"), {}),
            (TableRow{"2"}));
  EXPECT_EQ(format_impact_group_row(json_of("{}"), {}), (TableRow{"-"}));
  // Attribute cells follow the requested order, not the record's. The number 1 is not a string and
  // gives "-", while the empty rack stays empty.
  EXPECT_EQ(format_target_row(json_of(R"({"key":"k","address":"10.0.0.1","attrs":{"rack":"",)"
                                      R"("zone":"a","n":1}})"),
                              {"n", "rack", "zone", "other"}),
            (TableRow{"k", "10.0.0.1", "-", "-", "", "a", "-"}));
}

TEST(Printers, LabelChangesAndTries) {
  EXPECT_EQ(format_label_change("env", json_of(R"({"after":"prod"})")), "env: \u2013 \u2192 prod");
  EXPECT_EQ(format_label_change("env", json_of(R"({"before":"dev","after":null})")),
            "env: dev \u2192 \u2013");
  // The case itself counts as try 1. Try 2 passed and is dropped, try 4 has no test run to point
  // at and is dropped too, and try 5 is kept because "unknown" is not a pass.
  EXPECT_EQ(
      collect_failed_tries(json_of(
          R"({"result":"failed","test_run":"r1","tries":[{"try":2,"result":"passed","test_run":"r2"},)"
          R"({"try":3,"result":"error","test_run":"r3"},{"try":4,"result":"unknown"},)"
          R"({"try":5,"result":"unknown","test_run":"r5"}]})")),
      (std::vector<std::pair<std::int64_t, std::string>>{{1, "r1"}, {3, "r3"}, {5, "r5"}}));
  EXPECT_EQ(collect_array_strings(json_of(R"(["a",1,null,"b"])")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(collect_array_strings(json_of(R"({"a":"b"})")).empty());
}

TEST(Printers, WaitingCasesAndUnknownObjects) {
  std::set<std::string> reported;
  // Three waiting labels collapse into a count, while a single one is named in front of its
  // message.
  const auto lines = format_waiting_case_lines(
      {{"runner", "waiting for a runner", {"a", "b", "c"}}, {"env", "no environment", {"login"}}},
      reported);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"3 cases waiting for a runner", "login: no environment"}));
  EXPECT_EQ(reported, (std::set<std::string>{"env", "runner"}));
  const auto error = unknown_objects_usage_error({"a", "b"});
  EXPECT_EQ(error.text(), "unknown object(s): a, b");
  // Unknown objects are a usage error, which maps to exit code 2.
  EXPECT_EQ(exit_code_for_error(error), 2);
  EXPECT_EQ(unknown_objects_usage_error({"ifIndex"}).text(), "unknown object(s): ifIndex");
}

}  // namespace
}  // namespace td::commands
