#pragma once
// The JSON Schema (draft 2020-12) of spec objects that editors and the
// client check spec files with: a constant of the program, served as is
// and never consulted by the server's own validation. Also the component
// schemas of label maps and of the connector's pod and Route reports.

#include <string_view>

#include "td-api/http/message.hpp"
#include "td-api/openapi/model.hpp"

namespace td::api::mgmt::spec {

// The document's bytes, pretty-printed JSON.
extern const std::string_view SPEC_SCHEMA_DOCUMENT;

// GET /api/v1/spec/schema: reads nothing of the request (no caller, no
// tenant, no database); 200 application/schema+json with the document.
http::Response serve_spec_schema();

// Label key to value: the component `Labels`.
openapi::ObjectSchema describe_labels_schema();
// The component `ReportRoute` of the connector's report.
openapi::ObjectSchema build_report_route_schema();

}  // namespace td::api::mgmt::spec
