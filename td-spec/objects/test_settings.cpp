/*
 * Converts the two settings bodies between JSON and structs, driven by the describe() table of
 * each struct. Reading reports problems as core::ReadError; writing leaves out empty lists and
 * absent counts, so a default struct comes out as {}.
 */
#include "td-spec/objects/test_settings.hpp"

#include "td-core/record/core.hpp"
#include "td-core/result.hpp"

namespace td::spec {

td::Result<TestSettings, core::ReadError> deserialize_test_settings(
    const boost::json::value& spec) {
  return core::from_json<TestSettings>(spec, {.empty_table_is_unit = true});
}
td::Result<AlertingSettings, core::ReadError> deserialize_alerting_settings(
    const boost::json::value& spec) {
  return core::from_json<AlertingSettings>(spec, {.empty_table_is_unit = true});
}
boost::json::value serialize_test_settings(const TestSettings& settings) {
  return core::to_json_value(settings);
}
boost::json::value serialize_alerting_settings(const AlertingSettings& settings) {
  return core::to_json_value(settings);
}

}  // namespace td::spec
