#pragma once
// Suite objects: tests that run together, how a run of them expands into
// cases, and whom to notify when a run finishes.
//
// Reading is structural; ranges, name patterns and references are checked
// by the spec-file rules.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-core/record/describe.hpp"
#include "td-core/record/selector_form.hpp"
#include "td-core/result.hpp"
#include "td-spec/objects/read_record.hpp"
#include "td-spec/objects/test_values.hpp"

namespace td::spec {

enum class SuiteNotifyKind { webhook, github, gitlab };

}  // namespace td::spec

template <>
struct td::core::EnumText<td::spec::SuiteNotifyKind> {
  static constexpr std::string_view name = "SuiteNotifyKind";
  static constexpr std::array<std::string_view, 3> texts = {"webhook", "github", "gitlab"};
};

namespace td::spec {

// Parameter name to plain value, keys in byte order.
using PlainValueMap = std::map<std::string, boost::json::value>;

// A named row of parameter values, run as its own case.
struct SuiteCaseRow {
  std::string name;
  PlainValueMap params;

  static constexpr auto describe() {
    using core::field;
    return core::record<SuiteCaseRow>(
        "SuiteCaseRow", {.strict = true}, field("name", &SuiteCaseRow::name),
        field("params", &SuiteCaseRow::params).defaulted().omit_empty());
  }
};

struct SuiteNotify {
  SuiteNotifyKind kind = SuiteNotifyKind::webhook;
  std::string url;
  std::vector<std::string> on;  // run results to notify on; empty: every result
  std::optional<std::string> secret_ref;
  std::optional<std::string> repo;
  std::optional<std::string> context;

  static constexpr auto describe() {
    using core::field;
    return core::record<SuiteNotify>(
        "SuiteNotify", {.strict = true}, field("kind", &SuiteNotify::kind),
        field("url", &SuiteNotify::url), field("on", &SuiteNotify::on).defaulted().omit_empty(),
        field("secretRef", &SuiteNotify::secret_ref).defaulted().omit_absent(),
        field("repo", &SuiteNotify::repo).defaulted().omit_absent(),
        field("context", &SuiteNotify::context).defaulted().omit_absent());
  }
};

struct Suite {
  std::vector<std::string> tests;  // star patterns of test names
  std::optional<core::Selector> test_selector;
  std::optional<std::string> setup;
  std::optional<std::string> teardown;
  std::optional<core::Selector> selector;  // runners that may run the cases
  std::optional<std::string> environment;
  boost::json::object params;  // keeps the order read (byte order from a file)
  std::map<std::string, std::vector<boost::json::value>> matrix;
  std::vector<PlainValueMap> matrix_exclude;
  std::vector<SuiteCaseRow> cases;
  std::vector<std::string> quarantine;  // star patterns of test names
  std::uint32_t retries = 0;
  std::optional<std::uint32_t> max_parallel;
  bool fail_fast = false;
  std::optional<std::string> schedule;  // five-field cron
  std::optional<std::string> timezone;
  std::vector<SuiteNotify> notify;

  static constexpr auto describe() {
    using core::field;
    return core::record<Suite>(
        "Suite", {.strict = true}, field("tests", &Suite::tests).defaulted().omit_empty(),
        field("testSelector", &Suite::test_selector).defaulted().omit_absent(),
        field("setup", &Suite::setup).defaulted().omit_absent(),
        field("teardown", &Suite::teardown).defaulted().omit_absent(),
        field("selector", &Suite::selector).defaulted().omit_absent(),
        field("environment", &Suite::environment).defaulted().omit_absent(),
        field("params", &Suite::params).defaulted().omit_empty(),
        field("matrix", &Suite::matrix).defaulted().omit_empty(),
        field("matrixExclude", &Suite::matrix_exclude).defaulted().omit_empty(),
        field("cases", &Suite::cases).defaulted().omit_empty(),
        field("quarantine", &Suite::quarantine).defaulted().omit_empty(),
        field("retries", &Suite::retries).defaulted().omit_default(),
        field("maxParallel", &Suite::max_parallel).defaulted().omit_absent(),
        field("failFast", &Suite::fail_fast).defaulted().omit_default(),
        field("schedule", &Suite::schedule).defaulted().omit_absent(),
        field("timezone", &Suite::timezone).defaulted().omit_absent(),
        field("notify", &Suite::notify).defaulted().omit_empty());
  }
};

td::Result<SuiteCaseRow, core::ReadError> deserialize_suite_case_row(
    const boost::json::value& value);
td::Result<SuiteNotify, core::ReadError> deserialize_suite_notify(const boost::json::value& value);
boost::json::value serialize_suite_case_row(const SuiteCaseRow& row);
boost::json::value serialize_suite_notify(const SuiteNotify& notify);

// Whether a quarantine pattern of the suite matches the test name.
bool suite_quarantines_test(const Suite& suite, std::string_view test_name);

// "checkout" without a variant, "checkout [locale=de,tier=free]" with one.
std::string format_suite_case_label(std::string_view test_name,
                                    std::optional<std::string_view> variant);

// Compiled once, in suite_read.cpp.
extern template Result<Suite> read_record_with_path<Suite>(const boost::json::value&);

}  // namespace td::spec
