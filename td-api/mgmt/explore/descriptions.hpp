/*
 * Declares, for each exploration route, a describe function that returns the operation and a
 * collect function that appends the schemas the operation names. The two belong together:
 * publishing an operation without running its collector leaves references that lead nowhere.
 * Collectors only append, so one list can gather several routes.
 */
#pragma once
// The OpenAPI operations of the exploration routes and the component
// schemas they refer to.

#include "td-api/openapi/model.hpp"

namespace td::api::mgmt::explore {

openapi::Operation describe_list_explore_sessions_operation();
openapi::Operation describe_open_explore_session_operation();
openapi::Operation describe_close_explore_session_operation();
openapi::Operation describe_list_explore_runners_operation();
openapi::Operation describe_create_explore_pairing_operation();
openapi::Operation describe_explore_do_operation();
openapi::Operation describe_try_test_operation();

void collect_list_explore_sessions_schemas(openapi::NamedSchemas& out);
void collect_open_explore_session_schemas(openapi::NamedSchemas& out);
void collect_close_explore_session_schemas(openapi::NamedSchemas& out);
void collect_list_explore_runners_schemas(openapi::NamedSchemas& out);
void collect_create_explore_pairing_schemas(openapi::NamedSchemas& out);
void collect_explore_do_schemas(openapi::NamedSchemas& out);
void collect_try_test_schemas(openapi::NamedSchemas& out);

}  // namespace td::api::mgmt::explore
