#pragma once
// Suite runs as the API answers them, from their stored rows: the summary
// of a run, its cases (a test's tries grouped, the last one first-class),
// the comparison with the previous finished run of the same Suite and
// environment, and the inputs the exported documents share.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-api/views/actors.hpp"
#include "td-store/runners.hpp"
#include "td-store/suite_runs.hpp"
#include "td-store/test_runs.hpp"

namespace td::api::mgmt::suite_runs {

using core::Uuid;

// One test of a run in one phase and variant: its last try and the tries
// before it, oldest first.
struct CaseGroup {
  const store::SuiteRunCaseRecord* last = nullptr;
  std::vector<const store::SuiteRunCaseRecord*> earlier;
};

// Consecutive rows (in the store's order) of equal phase, test name and
// variant form one group.
std::vector<CaseGroup> group_case_tries(const std::vector<store::SuiteRunCaseRecord>& rows);

struct SuiteRunComparison {
  Uuid run;
  std::vector<std::string> new_failures;
  std::vector<std::string> fixed;
  std::vector<std::string> still_failing;
};

// Against the previous run's current rows; rows without a result and
// superseded rows are left out.
SuiteRunComparison compare_suite_runs(const Uuid& previous_id,
                                      const std::vector<store::SuiteRunCaseRecord>& previous,
                                      const std::vector<store::SuiteRunCaseRecord>& current);

// Whole seconds as a compact duration text; below 1 is "0s".
std::string queue_timeout_text(std::int32_t seconds);

// The `SuiteRunSummary` record: every member, null where absent.
boost::json::object summary_json(const store::SuiteRunRecord& run, std::uint64_t cases,
                                 const views::ActorMap& actors);

// The `SuiteRunCase` record of one group.
boost::json::object case_json(const CaseGroup& group, const std::map<Uuid, std::string>& names,
                              const store::SuiteRunCaseWaiting* waiting);

boost::json::value comparison_json(const std::optional<SuiteRunComparison>& comparison);

// The stored exclusion list, when every element has `test` and `reason`
// strings, each once; other members are ignored. None otherwise.
std::optional<std::vector<std::pair<std::string, std::string>>> read_excluded(
    const boost::json::value& excluded);

// What the JUnit document and the HTML report are written from.
struct RunDocument {
  store::SuiteRunRecord run;
  std::vector<store::SuiteRunCaseRecord> cases;
  std::map<Uuid, std::string> runner_names;
  std::map<Uuid, store::TestRun> test_runs;
  std::map<Uuid, std::vector<store::TestEvidence>> evidence;
  std::optional<std::string> requester_name;
  std::optional<SuiteRunComparison> comparison;
};

// A test's verdict: its last try's result, else its case state.
std::string test_verdict(const store::SuiteRunCaseRecord& last);
// The test name, or "{name} [{variant}]".
std::string test_display_name(const store::SuiteRunCaseRecord& row);

}  // namespace td::api::mgmt::suite_runs
