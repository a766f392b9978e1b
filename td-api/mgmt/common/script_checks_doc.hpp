#pragma once
// The answer of a route whose script checks were busy, as the API
// document lists it.

#include "td-api/openapi/model.hpp"

namespace td::api::mgmt {

// 503 `overloaded` with Retry-After: the script checks are busy.
openapi::Response script_checks_busy_response();

// The operation with that answer as its 503.
void add_script_checks_busy_response(openapi::Operation& operation);

}  // namespace td::api::mgmt
