/*
 * Checks the builders that turn suite-run rows into JSON, JUnit XML and an HTML report, and the
 * small formatters they rely on. The rows are made in memory and wrapped in a run document, so the
 * tests read no store and call no server. Expected texts are spelled out in full, down to
 * indentation and member order, so a change to the output format shows up here. The run time, the
 * ids and the default fields come from shared helpers, and several expected strings depend on
 * them.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/mgmt/suite_runs/junit.hpp"
#include "td-api/mgmt/suite_runs/records.hpp"
#include "td-api/mgmt/suite_runs/report.hpp"

namespace td::api::mgmt::suite_runs {
namespace {

namespace json = boost::json;
using store::SuiteCasePhase;
using store::SuiteCaseState;
using store::SuiteResult;

// Pads n to the twelve digits of the last UUID group, so id(60) ends in 000000000060. The parse
// result is dereferenced unchecked, so n must not be negative.
core::Uuid id(int n) { return *core::Uuid::parse(fmt::format("00000000-0000-7000-8000-{:012}", n)); }

// The state follows from the result: a row without one is running, any other is finished. The row
// id is built from the try number and the length of the name, so "a" try 1 gets 100 + 1 + 10 =
// 111. Names of equal length share ids, so a test must not tell rows apart by them.
store::SuiteRunCaseRecord row(std::string test, std::int16_t try_no,
                              std::optional<SuiteResult> result, std::optional<std::string> message = {},
                              SuiteCasePhase phase = SuiteCasePhase::case_) {
  store::SuiteRunCaseRecord c;
  c.id = id(100 + try_no + static_cast<int>(test.size()) * 10);
  c.test_name = std::move(test);
  c.try_no = try_no;
  c.result = result;
  c.state = result ? SuiteCaseState::finished : SuiteCaseState::running;
  c.message = std::move(message);
  c.phase = phase;
  c.superseded = false;
  return c;
}

// Sets no suite, state or requester, so the tests also cover what the writers put in their place.
// The creation time of 1740823200 seconds is 2025-03-01T10:00:00Z, the text expected in the JSON
// and the XML.
RunDocument document(std::vector<store::SuiteRunCaseRecord> cases) {
  RunDocument doc;
  doc.run.id = id(1);
  doc.run.source = "revision";
  doc.run.revision_id = 7;
  doc.run.created_at = core::Timestamp(std::chrono::seconds(1'740'823'200));
  doc.run.params = json::object();
  doc.run.excluded = json::array();
  doc.cases = std::move(cases);
  return doc;
}

// All five rows carry the name "a", so only phase and variant can split them: the setup row, the
// three tries of the case and the locale variant make three groups.
TEST(SuiteRunRecords, GroupsTriesOfOneTestPhaseAndVariant) {
  std::vector<store::SuiteRunCaseRecord> rows = {
      row("a", 1, SuiteResult::passed, {}, SuiteCasePhase::setup),
      row("a", 1, SuiteResult::failed), row("a", 2, SuiteResult::failed),
      row("a", 3, SuiteResult::passed)};
  auto variant = row("a", 1, SuiteResult::passed);
  variant.variant = "locale=de";
  rows.push_back(variant);
  auto groups = group_case_tries(rows);
  ASSERT_EQ(groups.size(), 3u);
  // The highest try is the last one, and the earlier tries stay in ascending order.
  EXPECT_EQ(groups[1].last->try_no, 3);
  ASSERT_EQ(groups[1].earlier.size(), 2u);
  EXPECT_EQ(groups[1].earlier[0]->try_no, 1);
  EXPECT_EQ(groups[1].earlier[1]->try_no, 2);
  EXPECT_TRUE(groups[2].earlier.empty());

  auto c = case_json(groups[1], {}, nullptr);
  EXPECT_EQ(c.at("try").as_int64(), 3);
  // Flaky means a pass after an earlier failure; the setup group passed on its first try and is
  // not flaky.
  EXPECT_TRUE(c.at("flaky").as_bool());
  EXPECT_EQ(c.at("tries").as_array().size(), 2u);
  EXPECT_TRUE(c.at("waiting").is_null());
  EXPECT_FALSE(case_json(groups[0], {}, nullptr).at("flaky").as_bool());
}

TEST(SuiteRunRecords, QueueTimeoutTexts) {
  // Units that are zero are left out, as in 1h for 3600, and 3661 splits into 3600 + 60 + 1.
  // Negative seconds are shown as 0s.
  for (auto [seconds, text] : std::vector<std::pair<int, std::string>>{
           {600, "10m"}, {3600, "1h"}, {90, "1m30s"}, {0, "0s"}, {-4, "0s"}, {3661, "1h1m1s"}})
    EXPECT_EQ(queue_timeout_text(seconds), text) << seconds;
}

TEST(SuiteRunRecords, SummaryWritesEveryMemberInOrder) {
  store::SuiteRunRecord run = document({}).run;
  // The second entry has no path, so the file list in the summary holds just the first one,
  // without its hash.
  run.files = json::parse(R"([{"path":"tests/a.toml","hash":null},{"hash":"x"}])");
  auto s = summary_json(run, 4, {});
  std::vector<std::string> keys;
  for (const auto& m : s) keys.emplace_back(m.key());
  // Compares an ordered list, so moving a member fails the test as much as dropping one.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "suite", "ref", "source", "requested_by", "trigger",
                                            "state", "result", "counts", "queue_timeout",
                                            "environment", "params", "retries", "max_parallel",
                                            "fail_fast", "evidence", "created_at", "started_at",
                                            "finished_at"}));
  // Values that are not set appear as null instead of being left out, which keeps the set of
  // members stable for clients.
  EXPECT_TRUE(s.at("result").is_null());
  EXPECT_TRUE(s.at("requested_by").is_null());
  EXPECT_EQ(s.at("created_at").as_string(), "2025-03-01T10:00:00Z");
  EXPECT_EQ(json::serialize(s.at("source").at("files")), R"(["tests/a.toml"])");
  // The count comes from the argument 4; the document itself has no rows.
  EXPECT_EQ(s.at("counts").at("cases").as_uint64(), 4u);
}

// An extra member such as x is tolerated, but a missing reason, a reason that is not text, or a
// value that is not an array makes the reading fail.
TEST(SuiteRunRecords, ExcludedNeedsBothMembersOnce) {
  EXPECT_TRUE(read_excluded(json::parse(R"([{"test":"a","reason":"r","x":1}])")));
  EXPECT_FALSE(read_excluded(json::parse(R"([{"test":"a"}])")));
  EXPECT_FALSE(read_excluded(json::parse(R"([{"test":"a","reason":7}])")));
  EXPECT_FALSE(read_excluded(json::parse(R"({"test":"a"})")));
}

// Error and unknown count as failing just like failed, so "still" goes from error to unknown and
// remains a failure. A test without a past, "brand_new", is a new failure, and "open" has no
// result yet and lands in no list.
TEST(SuiteRunRecords, ComparisonSortsFailuresByTheirPast) {
  std::vector<store::SuiteRunCaseRecord> before = {row("fixed", 1, SuiteResult::failed),
                                                   row("still", 1, SuiteResult::error),
                                                   row("was_ok", 1, SuiteResult::passed)};
  std::vector<store::SuiteRunCaseRecord> now = {
      row("fixed", 1, SuiteResult::passed), row("still", 1, SuiteResult::unknown),
      row("was_ok", 1, SuiteResult::failed), row("brand_new", 1, SuiteResult::failed),
      row("open", 1, std::nullopt)};
  auto c = compare_suite_runs(id(9), before, now);
  EXPECT_EQ(c.fixed, std::vector<std::string>{"fixed"});
  EXPECT_EQ(c.still_failing, std::vector<std::string>{"still"});
  EXPECT_EQ(c.new_failures, (std::vector<std::string>{"was_ok", "brand_new"}));
}

TEST(SuiteRunJunit, EscapesMarkupAndDropsControlCharacters) {
  // XML 1.0 does not allow the escape character 0x1b even as a reference, so it has to be dropped,
  // while tab and newline are legal and stay. The HTML variant keeps it and writes the apostrophe
  // as a number.
  EXPECT_EQ(escape_xml("a<b>&\"c'\x1b\t\n"), "a&lt;b&gt;&amp;&quot;c&apos;\t\n");
  EXPECT_EQ(escape_html("a<b>&\"c'\x1b"), "a&lt;b&gt;&amp;&quot;c&#39;\x1b");
}

TEST(SuiteRunJunit, FailureDetailNamesTheFirstStepThatDidNotPass) {
  auto c = row("login", 1, SuiteResult::failed, "boom");
  c.test_run_id = id(50);
  std::map<core::Uuid, store::TestRun> runs;
  store::TestRun r;
  // Passed and not_run steps are passed over, and so is the step with no result at all, which
  // leaves the fourth as the first failure.
  r.steps = json::parse(R"([{"name":"ok","result":"passed"},{"name":"skip","result":"not_run"},
      {"name":"odd"},{"name":"Open login page","result":"failed","line":12,"error":"timeout"}])");
  runs.emplace(id(50), r);
  EXPECT_EQ(junit_failure_detail(c, runs), "step \"Open login page\", line 12: timeout");
  // With no name, line or error in the step, the name is empty, the line part disappears and the
  // message of the row takes the place of the error.
  runs.at(id(50)).steps = json::parse(R"([{"result":"error"}])");
  EXPECT_EQ(junit_failure_detail(c, runs), "step \"\": boom");
  runs.at(id(50)).steps = json::parse(R"({"not":"a list"})");
  EXPECT_EQ(junit_failure_detail(c, runs), "boom");
  c.test_run_id = id(51);  // deleted test run
  EXPECT_EQ(junit_failure_detail(c, runs), "boom");
}

// Eight rows make five tests. "hard" is the failure, the unfinished "open" is the error, and the
// quarantined "q" and the cancelled "stop" are the two skipped.
TEST(SuiteRunJunit, WritesVerdictsCountsAndEarlierTries) {
  auto quarantined = row("q", 1, SuiteResult::failed, "bad");
  quarantined.quarantined = true;
  auto doc = document({row("flaky", 1, SuiteResult::failed, "first"),
                       row("flaky", 2, SuiteResult::passed),
                       row("hard", 1, SuiteResult::failed, "x"), row("hard", 2, SuiteResult::failed, "y"),
                       row("hard", 3, SuiteResult::failed, "z <&>"), quarantined,
                       row("open", 1, std::nullopt), row("stop", 1, SuiteResult::cancelled, "c")});
  // The suite time adds up both tries, 1500 + 250 ms = 1.750 s, whereas the testcase shows the
  // 0.250 s of its last try alone.
  doc.cases[0].duration_ms = 1500;
  doc.cases[1].duration_ms = 250;
  const std::string xml = write_suite_run_junit(doc);
  EXPECT_NE(xml.find("<testsuite name=\"tests\" tests=\"5\" failures=\"1\" errors=\"1\" "
                     "skipped=\"2\" time=\"1.750\" timestamp=\"2025-03-01T10:00:00Z\""),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("  <testcase name=\"flaky\" classname=\"tests\" time=\"0.250\">\n"),
            std::string::npos);
  // An earlier failure becomes flakyFailure when the last try passed and rerunFailure when it
  // failed too, as for "hard" below.
  EXPECT_NE(xml.find("    <flakyFailure message=\"first\" type=\"failed\">first</flakyFailure>\n"),
            std::string::npos);
  EXPECT_NE(xml.find("    <failure message=\"z &lt;&amp;&gt;\" type=\"failed\">z &lt;&amp;&gt;</failure>\n"
                     "    <rerunFailure message=\"x\" type=\"failed\">x</rerunFailure>\n"
                     "    <rerunFailure message=\"y\" type=\"failed\">y</rerunFailure>\n"),
            std::string::npos);
  EXPECT_NE(xml.find("    <skipped type=\"quarantined\" message=\"quarantined: bad\">bad</skipped>\n"),
            std::string::npos);
  EXPECT_NE(xml.find("      <property name=\"quarantined\" value=\"true\"/>\n"), std::string::npos);
  EXPECT_NE(xml.find("    <error message=\"not finished\" type=\"running\"/>\n"), std::string::npos);
  EXPECT_NE(xml.find("    <skipped message=\"c\"/>\n"), std::string::npos);
  EXPECT_TRUE(xml.ends_with("</testsuite>\n"));
}

TEST(SuiteRunReport, SmallTexts) {
  // The bytes are an em dash in UTF-8, shown when no duration is known.
  EXPECT_EQ(format_case_duration(std::nullopt), "\xE2\x80\x94");
  EXPECT_EQ(format_case_duration(999), "999ms");
  EXPECT_EQ(format_case_duration(1500), "1.50s");
  // 1023 and 1024 sit on either side of the step from bytes to KiB.
  EXPECT_EQ(format_evidence_size(1023), "1023 B");
  EXPECT_EQ(format_evidence_size(1024), "1.0 KiB");
  EXPECT_EQ(format_evidence_size(1048576), "1.0 MiB");
  for (auto [verdict, badge] : std::vector<std::pair<std::string, std::string>>{
           {"passed", "badge-pass"}, {"failed", "badge-fail"}, {"error", "badge-err"},
           {"unknown", "badge-err"}, {"cancelled", "badge-cancel"}, {"running", "badge-neutral"}})
    EXPECT_EQ(verdict_badge_class(verdict), badge);
}

TEST(SuiteRunReport, EscapesDataAndHasNoExternalAssets) {
  auto doc = document({row("flaky", 1, SuiteResult::failed, "first"),
                       row("flaky", 2, SuiteResult::passed),
                       row("<script>", 1, SuiteResult::failed, "a \"quote\" & \x1b")});
  // The evidence is keyed by test run, so the row needs this id for its evidence to appear in the
  // report.
  doc.cases[2].test_run_id = id(60);
  doc.evidence[id(60)] = {store::TestEvidence{0, 1, "screenshot", "image/png", 1024, {}}};
  doc.run.excluded = json::parse(R"([{"test":"t<1>","reason":"r"}])");
  const std::string html = render_suite_run_report(doc);
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>\n<html lang=\"en\">\n"));
  EXPECT_NE(html.find("<h1>Suite Run Audit Report: Ad-hoc tests</h1>"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"badge badge-neutral\">queued</span>"), std::string::npos);
  // The test name is the only script tag in the input, so a raw one in the page would mean a name
  // went in unescaped.
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;"), std::string::npos);
  EXPECT_NE(html.find("a &quot;quote&quot; &amp; \x1b"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"badge badge-warn\">flaky</span>"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"sub\">try 2 (1 earlier)</div>"), std::string::npos);
  // The evidence address is printed as plain text; the checks below make sure the page has no
  // link, src or href.
  EXPECT_NE(html.find("/api/v1/test-runs/" + id(60).to_string() + "/evidence/0"), std::string::npos);
  EXPECT_NE(html.find("<li><strong>t&lt;1&gt;</strong>: r</li>"), std::string::npos);
  EXPECT_EQ(html.find("Comparison with Previous Run"), std::string::npos);
  EXPECT_EQ(html.find("<link"), std::string::npos);
  EXPECT_EQ(html.find("src="), std::string::npos);
  EXPECT_EQ(html.find("href="), std::string::npos);
  // Without a reason the entry cannot be read as an exclusion, and the whole section is left out.
  doc.run.excluded = json::parse(R"([{"test":"only"}])");
  EXPECT_EQ(render_suite_run_report(doc).find("Excluded Tests"), std::string::npos);
}

}  // namespace
}  // namespace td::api::mgmt::suite_runs
