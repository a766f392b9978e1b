#pragma once
// The API description of the agent instance record: the AgentInstance
// component schema, the companions it refers to, the page of agents and
// the list of connection runs. Every builder returns a fresh schema.

#include "td-api/openapi/model.hpp"

namespace td::api::mgmt::published {

openapi::ObjectSchema describe_agent_instance_schema();

// The (name, schema) pairs AgentInstance needs, in the order it refers to
// them, then those its companions need; a name may come more than once.
openapi::NamedSchemas collect_agent_instance_schemas();

openapi::ObjectSchema describe_artifact_ref_schema();
openapi::ObjectSchema describe_agent_statistics_schema();
openapi::ObjectSchema describe_runner_facts_schema();
openapi::ObjectSchema describe_agent_upgrade_schema();
openapi::ObjectSchema describe_agent_connector_schema();
openapi::ObjectSchema describe_agent_flag_schema();
openapi::ObjectSchema describe_agent_drain_schema();  // refers to AgentDrainState
openapi::ObjectSchema describe_agent_drain_state_schema();

// The runner's engines and usage: TaldrinAgentBrowser, TaldrinAgentDesktop,
// TaldrinAgentUsage, TaldrinAgentExplore, TaldrinAgentLoad, then what they
// refer to.
openapi::NamedSchemas collect_runner_facts_schemas();

// Items_ConnectionRun: the unpaginated list of ConnectionRun.
openapi::ObjectSchema describe_connection_run_items_schema();

// AgentPage: `total`, `items` (AgentInstance), `next_cursor`.
openapi::ObjectSchema describe_agent_page_schema();
// AgentPage, AgentInstance and what AgentInstance needs.
void add_agent_page_schemas(openapi::NamedSchemas& out);

}  // namespace td::api::mgmt::published
