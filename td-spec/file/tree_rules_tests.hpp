#pragma once
// Tree rules of the testing side: what monitors, environments, tests and
// suites name must exist in the same tree, and every run that a monitor or
// a suite would start must find its parameters. Nothing runs: runs are
// expanded and resolved as a runner would, and the refusals reported.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-spec/check/diagnostics.hpp"
#include "td-spec/file/validate.hpp"
#include "td-spec/objects/monitor.hpp"
#include "td-spec/objects/suite.hpp"
#include "td-spec/objects/test.hpp"
#include "td-spec/objects/tree.hpp"

namespace td::spec {

// The outcome of looking up the environment a monitor or suite names.
struct NamedEnvironment {
  enum class State { none, found, missing };
  State state = State::none;
  const Environment* environment = nullptr;  // set when found
};

// Looks the name up as an Environment; a missing one appends
// "{kind}.unknown_environment" at "spec.environment".
NamedEnvironment resolve_named_environment(TreeRuleContext& context,
                                           const std::optional<std::string>& name,
                                           std::string_view kind_word, std::string_view file);

// Appends the refusals of a run's parameter resolution on `file`, their
// "param.*" codes turned into "{kind}.*" codes; messages, key paths and
// severities are kept.
void rewrite_run_param_codes(TreeRuleContext& context, Diagnostics diagnostics,
                             std::string_view kind_word, std::string_view file);

// A Monitor: its test, timeout, desktop selector, environment and the
// parameters of its runs.
void check_monitor_tree_rules(TreeRuleContext& context, const SpecObjectFile& file);

// An Environment: every value against the tests that declare its name.
void check_environment_tree_rules(TreeRuleContext& context, const SpecObjectFile& file);

// A Test: its secrets, environment patterns, desktop selector and the
// modules it imports (by `imports` and by import statements).
void check_test_references(TreeRuleContext& context, const SpecObjectFile& file);

// A Suite's tests: each `tests` pattern must match a test.
void check_suite_test_patterns(TreeRuleContext& context, const SpecObjectFile& file);

// A test a suite runs, with the name the suite selects it by.
struct SuiteTest {
  std::string_view name;
  const Test* test = nullptr;
};

// A setup or teardown test: the kind word ("setup" or "teardown"), its
// name and the test.
struct SuiteHookTest {
  std::string_view kind;
  std::string_view name;
  const Test* test = nullptr;
};

// What the reference rules of a suite hand on to its later rules.
struct SuiteReferences {
  bool go_on = true;                         // false after an unknown environment
  const Environment* environment = nullptr;  // the suite's environment, when named and found
  std::vector<SuiteTest> selected;           // its test selection, in byte order of the names
  std::vector<SuiteHookTest> hooks;          // setup, then teardown, when they exist
};

// A Suite's test selector, setup, teardown, quarantine, notification
// secrets and environment.
SuiteReferences check_suite_references(TreeRuleContext& context, const SpecObjectFile& file);

// A Suite's params, matrix and cases against the tests it runs.
void check_suite_parameters(TreeRuleContext& context, const SpecObjectFile& file,
                            const SuiteReferences& references);

// Every run of the suite in its environment must find its parameters, and
// its setup and teardown tests must run in that environment.
void check_suite_run_parameters(TreeRuleContext& context, const SpecObjectFile& file,
                                const SuiteReferences& references);

// Every tree rule of a Suite, in order: test patterns, references, then,
// unless the environment is unknown, parameters and run parameters.
void check_suite_tree_rules(TreeRuleContext& context, const SpecObjectFile& file);

}  // namespace td::spec
