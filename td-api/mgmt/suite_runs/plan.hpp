#pragma once
// What a suite run's start and the scheduler that starts runs by
// themselves plan with: the Tests of the spec tree by name, and the cases
// planned from them before they are resolved and stored.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "td-spec/objects/tree.hpp"

namespace td::api::mgmt::suite_runs {

struct TreeTest {
  std::string name;
  const spec::SpecObjectFile* file = nullptr;
  const spec::Test* test = nullptr;
};

// The Tests of the tree by name, in byte order of their names.
std::map<std::string, TreeTest> tree_tests(const spec::SpecTree& tree);

struct PlannedCase {
  std::string phase;
  const TreeTest* test = nullptr;
  std::optional<std::string> variant;
  boost::json::object variant_values;
  bool quarantined = false;
};

// "{test}" or "{test} [{variant}]", as the run's diagnostics name a case.
std::string case_label(const PlannedCase& c);

}  // namespace td::api::mgmt::suite_runs
