#pragma once
// What a route is, described: an OpenAPI-style operation, registered with
// its route and kept in memory for the API description.

#include <string>
#include <vector>

namespace td::api::http {

struct OperationResponse {
  std::string status;  // "200", "404", "default"
  std::string description;
  std::string content_type;  // empty: no body
  std::string schema;        // component name of the body; empty for none or a plain string
};

struct Operation {
  std::string id;  // operationId, unique in a document
  std::string summary;
  std::vector<std::string> tags;
  std::vector<OperationResponse> responses;
};

}  // namespace td::api::http
