#pragma once
// The API description of the tap routes.

#include "td-api/openapi/model.hpp"

namespace td::api::mgmt::taps {

openapi::Operation describe_start_agent_tap_operation();
openapi::Operation describe_get_agent_tap_operation();
openapi::ObjectSchema describe_tap_request_schema();
// TapRequest, TapStarted, and Problem for the error answers.
void collect_start_tap_schemas(openapi::NamedSchemas& out);
// Tap, SessionState, TapSummary, TapEvent, TapParameters, TapRecord.
void collect_get_tap_schemas(openapi::NamedSchemas& out);

}  // namespace td::api::mgmt::taps
