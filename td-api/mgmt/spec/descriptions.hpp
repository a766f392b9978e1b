#pragma once
// The OpenAPI operations of the spec read routes and the collectors of the
// component schemas each one refers to, so that the description of every
// route that is mounted is whole on its own.

#include "td-api/openapi/model.hpp"

namespace td::api::mgmt::spec {

openapi::Operation list_revisions_operation();
openapi::Operation get_revision_operation();
openapi::Operation list_revision_files_operation();
openapi::Operation get_revision_archive_operation();
openapi::Operation diff_revisions_operation();
openapi::Operation spec_history_operation();
openapi::Operation get_spec_schema_operation();

void collect_revision_page_schemas(openapi::NamedSchemas& out);
void collect_revision_schemas(openapi::NamedSchemas& out);
void collect_revision_files_schemas(openapi::NamedSchemas& out);
void collect_revision_archive_schemas(openapi::NamedSchemas& out);
void collect_spec_diff_schemas(openapi::NamedSchemas& out);
void collect_spec_history_page_schemas(openapi::NamedSchemas& out);
void collect_any_object_schema(openapi::NamedSchemas& out);

}  // namespace td::api::mgmt::spec
