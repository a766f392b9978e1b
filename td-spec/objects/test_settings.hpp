#pragma once
// The bodies of the Settings objects named "tests" and "alerting".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/record/describe.hpp"
#include "td-core/result.hpp"
#include "td-spec/objects/read_record.hpp"

namespace td::spec {

// Monitor metric labels and how many runs are kept; absent counts leave the
// retention's own defaults in force.
struct TestSettings {
  std::vector<std::string> metric_labels;
  std::optional<std::uint32_t> failed_runs_kept;
  std::optional<std::uint32_t> passed_runs_kept;
  std::optional<std::uint32_t> suite_runs_kept;

  static constexpr auto describe() {
    using core::field;
    return core::record<TestSettings>(
        "TestSettings", {.strict = true},
        field("metricLabels", &TestSettings::metric_labels).defaulted().omit_empty(),
        field("failedRunsKept", &TestSettings::failed_runs_kept).defaulted().omit_absent(),
        field("passedRunsKept", &TestSettings::passed_runs_kept).defaulted().omit_absent(),
        field("suiteRunsKept", &TestSettings::suite_runs_kept).defaulted().omit_absent());
  }
};

// Label names of the alerting, and the tags and alert labels that uses of
// templates with alerts must or must not carry.
struct AlertingSettings {
  std::vector<std::string> labels;
  std::vector<std::string> required_tags;
  std::vector<std::string> required_any_tags;
  std::vector<std::string> forbidden_tags;
  std::vector<std::string> forbidden_alert_labels;

  static constexpr auto describe() {
    using core::field;
    return core::record<AlertingSettings>(
        "AlertingSettings", {.strict = true},
        field("labels", &AlertingSettings::labels).defaulted().omit_empty(),
        field("requiredTags", &AlertingSettings::required_tags).defaulted().omit_empty(),
        field("requiredAnyTags", &AlertingSettings::required_any_tags).defaulted().omit_empty(),
        field("forbiddenTags", &AlertingSettings::forbidden_tags).defaulted().omit_empty(),
        field("forbiddenAlertLabels", &AlertingSettings::forbidden_alert_labels)
            .defaulted()
            .omit_empty());
  }
};

// Compiled once, in test_settings_read.cpp.
extern template Result<TestSettings> read_record_with_path<TestSettings>(const boost::json::value&);
extern template Result<AlertingSettings> read_record_with_path<AlertingSettings>(
    const boost::json::value&);

}  // namespace td::spec
