#pragma once
// The OpenAPI descriptions of the change-set operations and the component
// schemas each refers to (the request body first, then the answer, each
// followed by what it refers to).

#include "td-api/openapi/model.hpp"

namespace td::api::mgmt::change_sets {

openapi::Operation describe_list_change_sets_operation();
openapi::Operation describe_create_change_set_operation();
openapi::Operation describe_get_change_set_operation();
openapi::Operation describe_update_change_set_operation();
openapi::Operation describe_list_change_set_files_operation();
openapi::Operation describe_update_change_set_files_operation();
openapi::Operation describe_diff_change_set_operation();
openapi::Operation describe_submit_change_set_operation();
openapi::Operation describe_list_reviews_operation();
openapi::Operation describe_create_review_operation();
openapi::Operation describe_rebase_change_set_operation();
openapi::Operation describe_close_change_set_operation();

void collect_list_change_sets_schemas(openapi::NamedSchemas& out);
void collect_create_change_set_schemas(openapi::NamedSchemas& out);
void collect_get_change_set_schemas(openapi::NamedSchemas& out);
void collect_update_change_set_schemas(openapi::NamedSchemas& out);
void collect_list_change_set_files_schemas(openapi::NamedSchemas& out);
void collect_update_change_set_files_schemas(openapi::NamedSchemas& out);
void collect_diff_change_set_schemas(openapi::NamedSchemas& out);
void collect_submit_change_set_schemas(openapi::NamedSchemas& out);
void collect_list_reviews_schemas(openapi::NamedSchemas& out);
void collect_create_review_schemas(openapi::NamedSchemas& out);
void collect_rebase_change_set_schemas(openapi::NamedSchemas& out);

// Records other areas answer with, each appended with what it refers to.
void add_file_change_schema(openapi::NamedSchemas& out);            // FileChange
void add_validation_result_schemas(openapi::NamedSchemas& out);     // + Checked, Diagnostic
void add_impact_summary_schemas(openapi::NamedSchemas& out);        // + ImpactGroup
void add_approval_requirement_schemas(openapi::NamedSchemas& out);  // + RequirementKind

}  // namespace td::api::mgmt::change_sets
