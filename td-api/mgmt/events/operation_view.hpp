#pragma once
// An operation row as the API shows it, and the 202 answer of a request
// that queued one.

#include "td-api/http/message.hpp"
#include "td-core/api/operations.hpp"
#include "td-store/operations.hpp"

namespace td::api::mgmt::events {

Operation operation_from_record(const store::OperationRecord& row);

// 202 with the operation and Location "/api/v1/operations/{id}".
http::Response accepted_operation_response(const Operation& operation);

}  // namespace td::api::mgmt::events
