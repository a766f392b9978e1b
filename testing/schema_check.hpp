#pragma once
// Checks a JSON value against a component schema of the API document, with
// the project's own JSON Schema checker, for tests of route descriptions.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "td-api/openapi/document.hpp"
#include "td-spec/check/json_schema.hpp"

namespace td::testing {

// The component schemas a route's collector gathers, as JSON; a name
// registered twice keeps its first schema, as the document does.
inline boost::json::object collected_schemas(void (*collect)(td::api::openapi::NamedSchemas&)) {
  td::api::openapi::NamedSchemas collected;
  collect(collected);
  boost::json::object schemas;
  for (const auto& [component, schema] : collected)
    if (!schemas.contains(component)) schemas[component] = td::api::openapi::to_json(schema);
  return schemas;
}

// The violations of `instance` against the schema `name` among `schemas`,
// as texts; empty when it agrees.
// The checker reads draft 7, whose tuple is `items` as a list: the
// document's `prefixItems` are given to it so.
inline void tuples_as_items(boost::json::value& node) {
  if (auto* object = node.if_object()) {
    if (auto* tuple = object->if_contains("prefixItems")) {
      boost::json::value elements = std::move(*tuple);
      object->erase("prefixItems");
      (*object)["items"] = std::move(elements);
    }
    for (auto& [key, child] : *object) tuples_as_items(child);
  } else if (auto* array = node.if_array()) {
    for (auto& child : *array) tuples_as_items(child);
  }
}

inline std::vector<std::string> schema_violations(const boost::json::value& schemas,
                                                  std::string_view name,
                                                  const boost::json::value& instance) {
  boost::json::value components = schemas;
  tuples_as_items(components);
  boost::json::object root;
  root["$ref"] = "#/components/schemas/" + std::string(name);
  root["components"] = boost::json::object{{"schemas", std::move(components)}};
  auto schema = td::spec::compile_json_schema(root);
  if (!schema) return {"does not compile: " + schema.error().message};
  std::vector<std::string> out;
  for (const auto& v : td::spec::validate_json_schema(**schema, instance)) out.push_back(v.text);
  return out;
}

// The same against the schemas a route's collector gathers.
inline std::vector<std::string> schema_violations(void (*collect)(td::api::openapi::NamedSchemas&),
                                                  std::string_view name,
                                                  const boost::json::value& instance) {
  return schema_violations(collected_schemas(collect), name, instance);
}

}  // namespace td::testing
