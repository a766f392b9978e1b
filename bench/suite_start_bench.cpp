// What a suite-run start's runner choice and a run's exported documents
// cost, each against a baseline measured in the same run:
//
//   choice   500 cases narrowed over 10,000 runner candidates (selector,
//            browser, exploration, test API and permission conditions),
//            against one pass per case that only reads the facts those
//            conditions read from the same rows (goal: at most 2x);
//   export   the JUnit document and the HTML report of a 500-case run,
//            against writing the run's JSON record (goal: at most 2x).
//
// Pure in-memory work: the rows are built once, outside the measurement.
//   build/bench/bench_suite_start

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "td-api/mgmt/suite_runs/eligibility.hpp"
#include "td-api/mgmt/suite_runs/junit.hpp"
#include "td-api/mgmt/suite_runs/records.hpp"
#include "td-api/mgmt/suite_runs/report.hpp"

namespace {

using namespace td;
using namespace td::api::mgmt::suite_runs;
namespace json = boost::json;

// Times two pairs of benchmarks, each pair working on the same fixture. Runner choice and its
// fact-reading baseline share the candidate rows; the exports and the JSON record share one run
// document. Both fixtures are function-local statics, built on first use and then read through
// const references. Each benchmark fetches its fixture before its loop, which keeps construction
// out of the timing. Changing a fixture therefore shifts both sides of a comparison.
constexpr int RUNNERS = 10'000;
constexpr int CASES = 500;

// The kind fills the second group and n the last, both as zero-padded decimals: nth(7, 3) is
// 0190c0de-0003-7000-8000-000000000007. Separate kinds keep agents (1), the run (2), cases (3) and
// test runs (4) from sharing ids.
core::Uuid nth(int n, int kind) {
  return *core::Uuid::parse(fmt::format("0190c0de-{:04}-7000-8000-{:012}", kind, n));
}

const std::vector<RunnerCandidate>& candidates() {
  static const std::vector<RunnerCandidate> rows = [] {
    std::vector<RunnerCandidate> out;
    out.reserve(RUNNERS);
    for (int i = 0; i < RUNNERS; ++i) {
      RunnerCandidate c;
      c.agent.id = nth(i, 1);
      c.agent.version = "1.4.0";
      // Doubled braces are literal braces to fmt. The different moduli mix the conditions: runner
      // 14 has no browser (14 % 7 is 0), two exploration sessions, site fra, pool p4, and may
      // explore.
      c.agent.facts = json::parse(fmt::format(
          R"({{"browser":{{"available":{}}},"test_api":1,"explore":{{"sessions":{}}}}})",
          i % 7 != 0 ? "true" : "false", i % 3));
      c.host_name = fmt::format("runner-{}", i);
      c.labels = {{"site", i % 2 ? "ams" : "fra"}, {"pool", fmt::format("p{}", i % 10)}};
      c.may_explore = i % 5 != 0;
      out.push_back(std::move(c));
    }
    return out;
  }();
  return rows;
}

// Odd cases carry a selector and multiples of four are unreviewed, so no case has both. Of 500
// cases, 250 have the selector, 125 are unreviewed and 125 have neither.
CaseRunnerNeeds needs_of(int n) {
  CaseRunnerNeeds needs;
  if (n % 2) needs.selector = *core::parse_selector_expression("site=ams");
  needs.unreviewed = n % 4 == 0;
  return needs;
}

void BM_ChooseRunners(benchmark::State& state) {
  const auto& rows = candidates();
  for (auto _ : state) {
    std::size_t kept = 0;
    for (int n = 0; n < CASES; ++n) {
      // The needs are built inside the timed loop, so parsing the selector for the odd cases is
      // part of the measured cost.
      auto r = select_eligible_runners(rows, needs_of(n));
      // Any other outcome adds nothing to the sum; it is not reported as an error.
      if (auto* ids = std::get_if<std::vector<core::Uuid>>(&r)) kept += ids->size();
    }
    benchmark::DoNotOptimize(kept);
  }
}
BENCHMARK(BM_ChooseRunners)->Unit(benchmark::kMillisecond);

void BM_ReadRunnerFacts(benchmark::State& state) {
  const auto& rows = candidates();
  for (auto _ : state) {
    std::size_t seen = 0;
    for (int n = 0; n < CASES; ++n)
      for (const auto& c : rows) {
        // With an error code passed in, a missing path yields null instead of an exception.
        boost::system::error_code ec;
        const auto* b = c.agent.facts.find_pointer("/browser/available", ec);
        const auto* s = c.agent.facts.find_pointer("/explore/sessions", ec);
        const auto* t = c.agent.facts.find_pointer("/test_api", ec);
        // Every row adds 3 facts and 2 labels, and 8,000 of the 10,000 add one more, so each case
        // contributes 58,000.
        seen += (b != nullptr) + (s != nullptr) + (t != nullptr) + c.labels.size() +
                (c.may_explore ? 1 : 0);
      }
    benchmark::DoNotOptimize(seen);
  }
}
BENCHMARK(BM_ReadRunnerFacts)->Unit(benchmark::kMillisecond);

const RunDocument& document() {
  static const RunDocument doc = [] {
    RunDocument d;
    d.run.id = nth(1, 2);
    d.run.suite_name = "nightly";
    d.run.source = "revision";
    d.run.revision_id = 42;
    d.run.state = store::SuiteRunState::finished;
    d.run.result = store::SuiteResult::failed;
    d.run.params = json::parse(R"({"locale":"de"})");
    d.run.excluded = json::array();
    d.run.created_at = core::now();
    for (int i = 0; i < CASES; ++i) {
      store::SuiteRunCaseRecord c;
      c.id = nth(i, 3);
      // Two consecutive cases share a test name: 0 and 1 are both test-000, the first without a
      // variant and the second with locale=de.
      c.test_name = fmt::format("test-{:03}", i / 2);
      c.variant = i % 2 ? std::optional<std::string>("locale=de") : std::nullopt;
      c.state = store::SuiteCaseState::finished;
      c.result = i % 10 == 0 ? store::SuiteResult::failed : store::SuiteResult::passed;
      // The message holds characters that XML and HTML must escape, so the exports do that work
      // too.
      c.message = i % 10 == 0 ? std::optional<std::string>("title <differs> & more") : std::nullopt;
      // Uses kind 1 with numbers 0 to 19, the same ids that key runner_names below, so each case's
      // runner has a name.
      c.agent_instance_id = nth(i % 20, 1);
      c.duration_ms = 1000 + i;
      c.test_run_id = nth(i, 4);
      c.params = json::parse(R"({"locale":"de","user":{"secretRef":"login"}})");
      d.cases.push_back(c);
      store::TestRun run;
      // The map key must equal the case's test_run_id for a lookup from the case to find its
      // steps.
      run.id = *c.test_run_id;
      run.steps = json::parse(R"([{"name":"open","result":"passed","duration_ms":10,"line":2},
                                  {"name":"login","result":"failed","error":"timeout","line":9}])");
      run.soft_failures = json::array();
      d.test_runs.emplace(run.id, run);
    }
    for (int i = 0; i < 20; ++i) d.runner_names.emplace(nth(i, 1), fmt::format("runner-{}", i));
    return d;
  }();
  return doc;
}

void BM_ExportJunitAndReport(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    auto xml = write_suite_run_junit(doc);
    auto html = render_suite_run_report(doc);
    // Using both sizes keeps either document from being optimized away.
    benchmark::DoNotOptimize(xml.size() + html.size());
  }
}
BENCHMARK(BM_ExportJunitAndReport)->Unit(benchmark::kMillisecond);

void BM_WriteRunRecord(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    json::object record = summary_json(doc.run, CASES, {});
    json::array cases;
    for (const auto& g : group_case_tries(doc.cases))
      cases.push_back(case_json(g, doc.runner_names, nullptr));
    record["cases"] = std::move(cases);
    // Serializing to text is timed as well, so the baseline ends in finished output just as the
    // exports do.
    auto text = json::serialize(record);
    benchmark::DoNotOptimize(text.size());
  }
}
BENCHMARK(BM_WriteRunRecord)->Unit(benchmark::kMillisecond);

}  // namespace
