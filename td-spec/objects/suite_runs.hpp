#pragma once
// The runs of one test in a suite run: the suite's matrix combinations
// (less its exclusions) and its named case rows, for the parameters the
// test declares as plain parameters.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-spec/objects/suite.hpp"
#include "td-spec/objects/test.hpp"

namespace td::spec {

// One run of a test in a suite.
struct SuiteTestRun {
  std::optional<std::string> variant;  // "locale=de,tier=free" or a case name
  boost::json::object params;          // the values the run sets, in insertion order
};

using SuiteMatrix = std::map<std::string, std::vector<boost::json::value>>;

// The test's runs: matrix runs, then case runs; the single run without a
// variant when neither applies. Values that `fixed` holds (set for the
// whole suite run) are neither multiplied nor taken from a case. Never
// fails; the list may be empty when exclusions remove every combination.
std::vector<SuiteTestRun> suite_test_runs(const Test& test, const SuiteMatrix& matrix,
                                          const std::vector<PlainValueMap>& exclusions,
                                          const std::vector<SuiteCaseRow>& cases,
                                          const boost::json::object& fixed);

// The matrix runs alone: the combinations of the applicable keys (byte
// order, the first varying slowest) less the excluded ones; the single run
// without a variant when no key applies.
std::vector<SuiteTestRun> suite_matrix_runs(const Test& test, const SuiteMatrix& matrix,
                                            const std::vector<PlainValueMap>& exclusions,
                                            const boost::json::object& fixed);

// Whether an exclusion entry removes the combination: every key of a
// non-empty entry has an equal value in the combination or, failing that,
// in the fixed values.
bool matrix_exclusion_matches(const boost::json::object& combination,
                              const boost::json::object& fixed,
                              const std::vector<PlainValueMap>& exclusions);

// The text of a value in a variant label: strings bare, floats in their own
// shortest form ("2.0", "0.001", "1e+16"), lists and tables as compact JSON.
std::string matrix_value_label_text(const boost::json::value& value);

}  // namespace td::spec
