/*
 * Converts case rows and notify entries between JSON and their records, and answers two small
 * questions about a suite: whether a test name is quarantined and how a run is labelled.
 */
#include "td-spec/objects/suite.hpp"

#include "td-core/record/core.hpp"
#include "td-core/result.hpp"
#include "td-spec/objects/selection.hpp"

namespace td::spec {

td::Result<SuiteCaseRow, core::ReadError> deserialize_suite_case_row(
    const boost::json::value& value) {
  return core::from_json<SuiteCaseRow>(value, {.empty_table_is_unit = true});
}
td::Result<SuiteNotify, core::ReadError> deserialize_suite_notify(const boost::json::value& value) {
  // The option lets an empty table stand in for null, so a kind can be written as {"github":{}}.
  return core::from_json<SuiteNotify>(value, {.empty_table_is_unit = true});
}
boost::json::value serialize_suite_case_row(const SuiteCaseRow& row) {
  return core::to_json_value(row);
}
boost::json::value serialize_suite_notify(const SuiteNotify& notify) {
  return core::to_json_value(notify);
}

bool suite_quarantines_test(const Suite& suite, std::string_view test_name) {
  // One matching pattern is enough; an empty list quarantines nothing.
  for (const auto& pattern : suite.quarantine) {
    if (match_star_pattern(pattern, test_name)) return true;
  }
  return false;
}

std::string format_suite_case_label(std::string_view test_name,
                                    std::optional<std::string_view> variant) {
  std::string out(test_name);
  // A present but empty variant still gets brackets, as in "login []".
  if (variant) {
    out += " [";
    out += *variant;
    out += ']';
  }
  return out;
}

}  // namespace td::spec
