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

void collect_list_agents_schemas(openapi::NamedSchemas& out);
void collect_agent_summary_schemas(openapi::NamedSchemas& out);
void collect_agent_history_schemas(openapi::NamedSchemas& out);
void collect_agent_facets_schemas(openapi::NamedSchemas& out);
void collect_get_agent_schemas(openapi::NamedSchemas& out);
void collect_list_agent_events_schemas(openapi::NamedSchemas& out);
void collect_list_agent_logs_schemas(openapi::NamedSchemas& out);
void collect_list_agent_components_schemas(openapi::NamedSchemas& out);
void collect_get_agent_config_schemas(openapi::NamedSchemas& out);

}  // namespace td::api::mgmt::agents
