#pragma once
// How the host agent's endpoints appear in the API description: the
// component schemas of the records they carry and one operation per route.

#include "td-api/http/operation.hpp"
#include "td-api/openapi/model.hpp"

namespace td::api::agent::taldrin_agent {

// A runner's run result (registered as TaldrinAgentRunResult), and the
// schemas it refers to: TestResult, TestStep, StepResult, Evidence,
// EvidenceKind, MediaType and SoftFailure.
openapi::ObjectSchema build_run_result_schema();
void register_run_result_schemas(openapi::NamedSchemas& out);

// What each route registers, in order.
void add_enroll_schemas(openapi::NamedSchemas& out);
void add_checkin_schemas(openapi::NamedSchemas& out);
void add_config_schemas(openapi::NamedSchemas& out);
void add_case_poll_schemas(openapi::NamedSchemas& out);
void add_unpair_schemas(openapi::NamedSchemas& out);
void add_explore_answer_schemas(openapi::NamedSchemas& out);
void add_results_schemas(openapi::NamedSchemas& out);
void add_explore_poll_schemas(openapi::NamedSchemas& out);
void add_live_post_schemas(openapi::NamedSchemas& out);

void describe_enroll(http::Operation& operation);
void describe_checkin(http::Operation& operation);
void describe_get_config(http::Operation& operation);
void describe_case_poll(http::Operation& operation);
void describe_unpair(http::Operation& operation);
void describe_explore_answer(http::Operation& operation);
void describe_results(http::Operation& operation);
void describe_explore_poll(http::Operation& operation);
void describe_live_post(http::Operation& operation);

}  // namespace td::api::agent::taldrin_agent
