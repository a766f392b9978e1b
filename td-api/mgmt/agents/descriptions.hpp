/*
 * Declares what the API document needs for a route on agents: a describe function that returns its
 * operation, and a collect function that appends named schemas to a list owned by the caller.
 * Operations refer to schemas by name, so a document that includes an operation must also take in
 * the schemas it names. The read routes pair up one to one, while the operator's routes partly go
 * without a collector of their own.
 */
#pragma once
// The API descriptions of the agent fleet's read routes and the component
// schemas each registers: its answer's schema first, then those it refers
// to.

#include "td-api/openapi/model.hpp"

namespace td::api::mgmt::agents {

openapi::Operation describe_list_agents_operation();
openapi::Operation describe_agent_summary_operation();
openapi::Operation describe_agent_history_operation();
openapi::Operation describe_agent_facets_operation();
openapi::Operation describe_get_agent_operation();
openapi::Operation describe_list_agent_events_operation();
openapi::Operation describe_list_agent_logs_operation();
openapi::Operation describe_list_agent_components_operation();
openapi::Operation describe_get_agent_config_operation();

// The results come through `out`, not as a return value, so that one list can gather the schemas
// of several routes in turn.
void collect_list_agents_schemas(openapi::NamedSchemas& out);
void collect_agent_summary_schemas(openapi::NamedSchemas& out);
void collect_agent_history_schemas(openapi::NamedSchemas& out);
void collect_agent_facets_schemas(openapi::NamedSchemas& out);
void collect_get_agent_schemas(openapi::NamedSchemas& out);
void collect_list_agent_events_schemas(openapi::NamedSchemas& out);
void collect_list_agent_logs_schemas(openapi::NamedSchemas& out);
void collect_list_agent_components_schemas(openapi::NamedSchemas& out);
void collect_get_agent_config_schemas(openapi::NamedSchemas& out);

// The operator's routes on agents.
openapi::Operation describe_forget_agent_operation();
openapi::Operation describe_list_agent_actions_operation();
openapi::Operation describe_create_agent_action_operation();
openapi::Operation describe_quarantine_agent_operation();
openapi::Operation describe_release_agent_operation();
openapi::Operation describe_drain_agent_operation();
openapi::Operation describe_resume_agent_operation();
openapi::Operation describe_approve_agent_operation();
openapi::Operation describe_bulk_agents_operation();
openapi::Operation describe_revoke_agent_credential_operation();

// Forget, release, resume and revoke have no collector named after them, so a new operator route
// needs one only if it brings schemas of its own.
void collect_problem_schemas(openapi::NamedSchemas& out);
void collect_list_agent_actions_schemas(openapi::NamedSchemas& out);
void collect_create_agent_action_schemas(openapi::NamedSchemas& out);
void collect_quarantine_agent_schemas(openapi::NamedSchemas& out);
void collect_drain_agent_schemas(openapi::NamedSchemas& out);
void collect_approve_agent_schemas(openapi::NamedSchemas& out);
void collect_bulk_agents_schemas(openapi::NamedSchemas& out);

}  // namespace td::api::mgmt::agents
