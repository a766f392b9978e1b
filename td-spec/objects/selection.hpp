#pragma once
// Star patterns over names, the environment allow-list of a Test, and the
// tests of a suite run in run order.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/selector.hpp"
#include "td-spec/objects/suite.hpp"
#include "td-spec/objects/test.hpp"

namespace td::spec {

// "*" stands for any run of bytes (also none); every other byte for
// itself; the whole name must match. No escapes, no case folding.
bool match_star_pattern(std::string_view pattern, std::string_view name);

// True when the Test lists no environments or one of its patterns matches.
bool test_allows_environment(const Test& test, std::string_view environment);

// A Test object of a spec tree as the selection sees it.
struct TestEntry {
  std::string_view name;
  const core::Labels* labels = nullptr;  // its metadata labels; null: none
};

// The test names of a run of the suite, in run order: for each `tests`
// entry the matching tests in byte order, then those that only the
// testSelector adds, each name once.
std::vector<std::string> suite_run_test_names(const Suite& suite, std::span<const TestEntry> tests);

}  // namespace td::spec
