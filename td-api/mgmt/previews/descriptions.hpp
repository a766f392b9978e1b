#pragma once
// The OpenAPI descriptions of the four previews and the component schemas
// each registers: the request body's first, then the answer's.

#include "td-api/openapi/model.hpp"

namespace td::api::mgmt::previews {

openapi::Operation describe_preview_render_operation();
openapi::Operation describe_preview_impact_operation();
openapi::Operation describe_preview_validate_operation();
openapi::Operation describe_preview_explain_operation();

void collect_preview_render_schemas(openapi::NamedSchemas& out);
void collect_preview_impact_schemas(openapi::NamedSchemas& out);
void collect_preview_validate_schemas(openapi::NamedSchemas& out);
void collect_preview_explain_schemas(openapi::NamedSchemas& out);

// RenderedArtifact and what it refers to, for every answer that shows a
// rendered configuration.
void collect_rendered_artifact_schemas(openapi::NamedSchemas& out);

}  // namespace td::api::mgmt::previews
