/*
 * Builds the schemas of a Grafana Cloud connection's configuration and appends the three it points
 * at to a caller's list. The configuration names its target, metrics and logs by reference only,
 * so a document that holds it also needs those components, under exactly the names used in the
 * registration below.
 */
#include "td-api/openapi/grafana_cloud_schemas.hpp"

#include <initializer_list>
#include <string>

#include "td-api/openapi/helpers.hpp"

namespace td::api::openapi {

namespace {

// A closed object of required strings.
ObjectSchema strings_schema(std::initializer_list<const char*> names) {
  ObjectSchema s;
  for (const char* name : names) {
    // Each name goes into both lists, so for {"org", "region"} the properties and the required
    // names come out in that same order.
    s.properties.set(name, typed(Type::string));
    s.required.emplace_back(name);
  }
  s.closed = true;
  return s;
}

}  // namespace

ObjectSchema grafana_cloud_config_schema() {
  ObjectSchema s;
  s.properties.set("grafana_url", typed(Type::string));
  // A reference cannot carry a type list, so nullable wraps it in a one-of with null. As the name
  // is also missing from required, a value may leave the member out or send null.
  s.properties.set("management", nullable(schema_ref("CloudTarget")));
  s.properties.set("owner", typed(Type::string));
  s.properties.set("usable_by", ArraySchema{typed(Type::string),
                                            "Teams allowed to create exports; empty means the "
                                            "connection owner only."});
  s.properties.set("metrics", nullable(schema_ref("CloudMetrics")));
  s.properties.set("logs", nullable(schema_ref("CloudLogs")));
  s.required = {"grafana_url", "owner"};
  s.closed = true;
  return s;
}

ObjectSchema cloud_target_schema() {
  return strings_schema({"org", "org_id", "stack_id", "region"});
}

ObjectSchema cloud_metrics_schema() { return strings_schema({"write_url", "username"}); }

ObjectSchema cloud_logs_schema() { return strings_schema({"push_url", "username"}); }

void register_grafana_cloud_config_schemas(NamedSchemas& out) {
  out.emplace_back("CloudTarget", cloud_target_schema());
  out.emplace_back("CloudMetrics", cloud_metrics_schema());
  out.emplace_back("CloudLogs", cloud_logs_schema());
}

}  // namespace td::api::openapi
