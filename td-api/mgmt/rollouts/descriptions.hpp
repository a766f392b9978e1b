#pragma once
// The API description of the rollout, pin and release routes: their
// operations and the component schemas each route adds (a record brings
// every schema it refers to).

#include "td-api/http/operation.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/model.hpp"

namespace td::api::mgmt::rollouts {

// The response component of the rollout actions' 200 answer.
openapi::NamedResponse describe_rollout_updated_response();

// Rollout, then what it refers to.
void add_rollout_schemas(openapi::NamedSchemas& out);
// Pin, then what it refers to.
void add_pin_schemas(openapi::NamedSchemas& out);
// The body of the hand actions on a rollout.
void add_reason_schemas(openapi::NamedSchemas& out);
// What a hand action refers to: its body, then the Rollout of the
// RolloutUpdated answer it brings along.
void collect_rollout_action_schemas(openapi::NamedSchemas& out);

void collect_list_releases_schemas(openapi::NamedSchemas& out);
void collect_list_rollouts_schemas(openapi::NamedSchemas& out);
void collect_create_rollout_schemas(openapi::NamedSchemas& out);
// AgentPage, then AgentInstance and what it refers to.
void collect_list_rollout_agents_schemas(openapi::NamedSchemas& out);
void collect_list_pins_schemas(openapi::NamedSchemas& out);
void collect_create_pin_schemas(openapi::NamedSchemas& out);
void collect_no_schemas(openapi::NamedSchemas& out);

http::Operation describe_list_releases_operation();
http::Operation describe_list_rollouts_operation();
http::Operation describe_create_rollout_operation();
http::Operation describe_get_rollout_operation();
http::Operation describe_list_rollout_agents_operation();
http::Operation describe_list_pins_operation();
http::Operation describe_create_pin_operation();
http::Operation describe_delete_pin_operation();

}  // namespace td::api::mgmt::rollouts
