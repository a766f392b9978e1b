/*
 * Builds the Fleet answers from server errors and serialized records, and formats the times and
 * policy ids that go into them.
 */
#include "td-api/agent/fleet/records.hpp"

#include "td-core/record/core.hpp"

namespace td::api::agent::fleet {

FleetError make_fleet_error(const ApiError& error) {
  FleetError out;
  out.status_code = error.status;
  out.error = std::string(status_title(error.status));
  out.message = error.detail.value_or("error");
  return out;
}

http::Response fleet_error_response(const ApiError& error) {
  // The HTTP status and the body's `statusCode` come from the same field, so they cannot disagree.
  return http::json_response(error.status, core::to_json(make_fleet_error(error)));
}

http::Response fleet_json_response(std::string json_text) {
  return http::json_response(200, std::move(json_text));
}

std::string format_fleet_time(core::Timestamp at) { return core::format_rfc3339(at); }

std::string fleet_policy_id(const core::Uuid& agent_instance_id) {
  return "td-" + agent_instance_id.to_string();
}

}  // namespace td::api::agent::fleet
