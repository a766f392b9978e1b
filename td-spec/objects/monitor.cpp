#include "td-spec/objects/monitor.hpp"

#include "td-core/record/core.hpp"
#include "td-core/result.hpp"

namespace td::spec {

td::Result<Monitor, core::ReadError> deserialize_monitor(const boost::json::value& spec) {
  return core::from_json<Monitor>(spec, {.empty_table_is_unit = true});
}
td::Result<Environment, core::ReadError> deserialize_environment(const boost::json::value& spec) {
  return core::from_json<Environment>(spec, {.empty_table_is_unit = true});
}
td::Result<Alert, core::ReadError> deserialize_alert(const boost::json::value& value) {
  return core::from_json<Alert>(value, {.empty_table_is_unit = true});
}
boost::json::value serialize_monitor(const Monitor& monitor) {
  return core::to_json_value(monitor);
}
boost::json::value serialize_environment(const Environment& environment) {
  return core::to_json_value(environment);
}
boost::json::value serialize_alert(const Alert& alert) { return core::to_json_value(alert); }

}  // namespace td::spec
