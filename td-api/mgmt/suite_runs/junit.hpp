#pragma once
// A suite run as a JUnit XML document: one `testsuite`, a `testcase` per
// test (hooks included) with its last try's verdict, and each earlier
// failed try as a `flakyFailure` or `rerunFailure` element.

#include <map>
#include <string>
#include <string_view>

#include "td-api/mgmt/suite_runs/records.hpp"

namespace td::api::mgmt::suite_runs {

// XML text escape: the five markup characters become entities; code
// points below 32 other than tab, line feed and carriage return are
// dropped.
std::string escape_xml(std::string_view text);

// The try's message, or the first step of its test run that did not pass
// or was not run: "step \"name\", line 12: error".
std::string junit_failure_detail(const store::SuiteRunCaseRecord& attempt,
                                 const std::map<Uuid, store::TestRun>& test_runs);

std::string write_suite_run_junit(const RunDocument& doc);

}  // namespace td::api::mgmt::suite_runs
