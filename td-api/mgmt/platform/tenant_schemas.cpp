/*
 * Appends the schemas that describe a tenant in the API document to the caller's list, each under
 * the name by which other schemas refer to it. The full record is composed from the short
 * reference plus its own members, and points by name at the state, limits and usage schemas that
 * are appended after it. The problem schemas come last.
 */
#include "td-api/mgmt/platform/tenant_schemas.hpp"

#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-core/types/tenant.hpp"

namespace td::api::mgmt::platform {

void tenant_schemas(openapi::NamedSchemas& out) {
  using namespace openapi;
  ObjectSchema ref;
  ref.properties.set("id", typed(Type::string, "uuid"));
  ref.properties.set("slug", typed(Type::string));
  ref.properties.set("display_name", typed(Type::string));
  ref.required = {"id", "slug", "display_name"};
  out.emplace_back("TenantRef", std::move(ref));
  ObjectSchema more;
  more.properties.set("state", schema_ref("TenantState"));
  more.properties.set("limits", schema_ref("TenantLimits"));
  more.properties.set("usage", schema_ref("TenantUsage"));
  more.properties.set("created_at", typed(Type::string, "date-time"));
  more.required = {"state", "limits", "usage", "created_at"};
  // allOf: a Tenant has to satisfy TenantRef and this part together, so id, slug and display_name
  // are required here too without being repeated.
  out.emplace_back("Tenant", AllOfSchema{{schema_ref("TenantRef"), std::move(more)}, {}});
  out.push_back(named_enum_schema<core::TenantState>());
  // No `required` list, unlike the usage below: a limit that neither the tenant nor the defaults
  // set has no value, so a client can't count on its key.
  ObjectSchema limits;
  limits.description = "The tenant's limits, its own or the installation's defaults.";
  for (const char* key : {"agents", "object_bytes", "chat_bytes"})
    limits.properties.set(key, typed(Type::integer, "int64"));
  ObjectSchema api_rate = typed(Type::integer, "int64");
  api_rate.description = "Management requests per second.";
  limits.properties.set("api_rate", std::move(api_rate));
  out.emplace_back("TenantLimits", std::move(limits));
  ObjectSchema usage;
  for (const char* key : {"agents", "object_bytes", "chat_bytes"})
    usage.properties.set(key, typed(Type::integer, "int64"));
  usage.required = {"agents", "object_bytes", "chat_bytes"};
  out.emplace_back("TenantUsage", std::move(usage));
  add_problem_schemas(out);
}

}  // namespace td::api::mgmt::platform
