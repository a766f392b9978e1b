/*
 * Fills in a route's OpenAPI security in place, keeping any that is already set.
 */
#include "td-api/app/management_security.hpp"

#include "td-api/common/endpoint_access.hpp"
#include "td-api/openapi/components.hpp"

namespace td::api::app {

void describe_management_security(http::RouteInfo& route) {
  openapi::Operation& op = route.operation;
  if (op.security) return;
  const auto* rule = common::endpoint_access_table(op.id.value_or(""));
  // An operation without a rule falls through and is described as needing credentials.
  if (rule != nullptr && rule->access == common::AccessClass::public_) {
    // In OpenAPI, an empty requirement object means a call without credentials is accepted.
    op.security = std::vector<openapi::SecurityRequirement>{openapi::SecurityRequirement{}};
    return;
  }
  op.security = openapi::management_security(route.method);
}

}  // namespace td::api::app
