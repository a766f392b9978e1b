/*
 * Turns a stored operation row into the API's operation and builds the 202 answer whose Location
 * points at it.
 */
#include "td-api/mgmt/events/operation_view.hpp"

#include <charconv>
#include <cstdlib>

#include "td-api/common/page.hpp"
#include "td-core/record/core.hpp"

namespace td::api::mgmt::events {

namespace {

// The stored real as the number its shortest text shows (0.3, not
// 0.30000001192092896).
double shortest_double(float value) {
  char text[32];
  // to_chars writes no terminator, so the last byte is kept for one. The shortest text of a float
  // is far below 31 characters, so the error code is not looked at.
  auto end = std::to_chars(text, text + sizeof text - 1, value).ptr;
  *end = '\0';
  return std::strtod(text, nullptr);
}

}  // namespace

Operation operation_from_record(const store::OperationRecord& row) {
  Operation op;
  op.id = row.id;
  op.kind = row.kind;
  op.object_id = row.object_id;
  op.state = row.state;
  // A row without progress leaves the field unset.
  if (row.progress) op.progress = shortest_double(*row.progress);
  op.result = row.result;
  op.error = row.error;
  op.created_at = row.created_at;
  op.finished_at = row.finished_at;
  return op;
}

http::Response accepted_operation_response(const Operation& operation) {
  http::Response response = common::json_record_response(operation, 202);
  response.headers.set("location", "/api/v1/operations/" + operation.id.to_string());
  return response;
}

}  // namespace td::api::mgmt::events
