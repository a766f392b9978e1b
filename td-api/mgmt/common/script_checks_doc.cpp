/*
 * Describes, for the OpenAPI document, the 503 answer of operations that check scripts; the
 * waiting time in the text comes from SCRIPT_CHECK_WAIT, so the two cannot drift apart.
 */
#include "td-api/mgmt/common/script_checks_doc.hpp"

#include <fmt/format.h>

#include "td-api/openapi/helpers.hpp"
#include "td-api/state/script_checks.hpp"

namespace td::api::mgmt {

openapi::Response script_checks_busy_response() {
  openapi::Response r = openapi::problem_response(fmt::format(
      "`overloaded`: the script checks are busy (the caller's or its tenant's share of their "
      "queue is full, or no worker was free within {} s); `Retry-After` says when to try again.",
      state::SCRIPT_CHECK_WAIT.count()));
  openapi::ObjectSchema seconds = openapi::typed(openapi::Type::integer, "int64");
  seconds.minimum = 0;
  r.headers["Retry-After"] = openapi::Header{std::move(seconds)};
  return r;
}

// Assigns by status, so a 503 the operation already describes is replaced, not extended.
void add_script_checks_busy_response(openapi::Operation& operation) {
  operation.responses["503"] = script_checks_busy_response();
}

}  // namespace td::api::mgmt
