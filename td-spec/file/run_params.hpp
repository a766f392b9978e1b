#pragma once
// The parameters of one test run: which value each declared parameter
// takes (request, run, environment, default), which Secret stands behind
// each test secret, and the test's target with those values applied. Also
// the check of a suite run's parameter overrides against the run's tests.
//
// Pure functions of their arguments; failures are values.

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-core/result.hpp"
#include "td-spec/check/diagnostics.hpp"
#include "td-spec/objects/monitor.hpp"
#include "td-spec/objects/test.hpp"
#include "td-spec/objects/test_target.hpp"

namespace td::spec {

// What a runner needs to start one run of a test.
struct ResolvedTestRun {
  // Declared parameter name to its value, ascending name order; parameters
  // without a value (optional, or refused) are left out.
  boost::json::object params;
  // Test secret name to the Secret that supplies it.
  std::map<std::string, std::string> secrets;
  std::optional<Browser> browser;
  std::optional<Desktop> desktop;
};

// Resolves every parameter, secret and target field of one run. Values
// come, in this order of preference, from the request (never for a
// parameter the target uses), the run's params, the environment and the
// declared default. Either the resolved run or every reason it cannot
// start (errors at level "spec" with codes "param.*", no file or path).
td::Result<ResolvedTestRun, Diagnostics> resolve_test_run_params(
    const Test& test, const Environment* environment, const boost::json::object& run_params,
    const boost::json::object& request_params);

// The failures of a resolution placed on a file, each message prefixed
// "test {label}: " (one text) or "{kind} test {name}: " (two texts).
Diagnostics reword_test_run_diagnostics(Diagnostics diagnostics, std::string_view file,
                                        std::string_view label);
Diagnostics reword_test_run_diagnostics(Diagnostics diagnostics, std::string_view file,
                                        std::string_view kind, std::string_view name);

// Why a suite run may not override a parameter.
namespace run_param_error {
struct NotDeclared {
  friend bool operator==(const NotDeclared&, const NotDeclared&) = default;
};
// A secret of a test, or a parameter a test's target uses.
struct EnvironmentOnly {
  friend bool operator==(const EnvironmentOnly&, const EnvironmentOnly&) = default;
};
struct Invalid {
  std::string message;
  friend bool operator==(const Invalid&, const Invalid&) = default;
};
}  // namespace run_param_error

using RunParamError = std::variant<run_param_error::NotDeclared, run_param_error::EnvironmentOnly,
                                   run_param_error::Invalid>;

// The declaration that governs `name` for the run's tests (in run order):
// the first test's that declares it. A secret or target use in any test
// wins over everything; tests that declare it with different types are
// refused.
td::Result<const Param*, RunParamError> find_run_param_declaration(
    std::span<const Test* const> tests, std::string_view name);

// The override text converted to the governing declaration's type and
// checked against it.
td::Result<boost::json::value, RunParamError> parse_run_param_override(
    std::span<const Test* const> tests, std::string_view name, std::string_view text);

std::string run_param_error_message(const RunParamError& error, std::string_view name);

}  // namespace td::spec
