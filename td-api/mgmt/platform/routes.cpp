/*
 * Builds the router for platform administration: the installation's scrape, the tenants and the
 * platform audit log. Each route joins a method and path to its OpenAPI description and a handler;
 * the routes under /api/v1 also pass a function that appends the schemas their description refers
 * to. Those references go by name, so a name given to schema_ref must match one that is put into
 * the list, or the generated document points nowhere. Apart from the scrape, the handlers are made
 * elsewhere and just receive the shared state.
 */
#include "td-api/mgmt/events/routes.hpp"
#include "td-api/auth/platform.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/mgmt/platform/handlers.hpp"
#include "td-api/mgmt/platform/installation_metrics.hpp"
#include "td-api/mgmt/platform/tenant_schemas.hpp"
#include "td-api/mgmt/platform/tenants.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/openapi/page_parameters.hpp"

namespace td::api::mgmt::platform {

namespace {

using namespace openapi;

// A query parameter of type string. It is not marked as required, and a format such as uuid is
// added to the schema only when given.
Parameter query_text(std::string name, std::optional<std::string> description = {},
                     std::optional<std::string> format = {}) {
  return {.name = std::move(name),
          .location = ParameterLocation::query,
          .description = std::move(description),
          .schema = format ? typed(Type::string, *format) : typed(Type::string)};
}

ObjectSchema int64_schema() { return typed(Type::integer, "int64"); }

void tenant_page_schemas(NamedSchemas& out) {
  ObjectSchema page;
  page.properties.set("items", ArraySchema{schema_ref("Tenant"), {}});
  ObjectSchema next = typed(Type::string);
  // The cursor may be null and is not among the required fields either, so a client must take both
  // a null and a missing next_cursor.
  next.types.push_back(Type::null);
  page.properties.set("next_cursor", std::move(next));
  page.required = {"items"};
  out.emplace_back("TenantPage", std::move(page));
  // The page refers to Tenant by name, so the tenant schemas are added along with it.
  tenant_schemas(out);
}

// The body of the PATCH route. No property is listed as required, which suits a merge patch: a
// member that is left out keeps its present value.
void tenant_update_schemas(NamedSchemas& out) {
  ObjectSchema update;
  update.description = "A tenant update.";
  ObjectSchema slug = or_null(Type::string);
  // One to 32 characters: a first one, up to 30 in the middle and a last one. The hyphen is
  // allowed in the middle alone, so `a` and `a-b` match while `-a` and `a-` do not. The optional
  // group is what admits a single character.
  slug.pattern = "^[a-z0-9]([a-z0-9-]{0,30}[a-z0-9])?$";
  update.properties.set("slug", std::move(slug));
  update.properties.set("display_name", or_null(Type::string));
  update.properties.set("state",
                        nullable(described_ref("TenantStateChange", "Deletion is `DELETE`.")));
  update.properties.set("limits", nullable(described_ref("TenantLimitsPatch",
                                                         "A merge patch of the limits: `null` "
                                                         "removes a limit, so its default\napplies.")));
  update.closed = true;
  out.emplace_back("TenantUpdate", std::move(update));
  ObjectSchema change = typed(Type::string);
  // The state deleting is no choice here, as a patch cannot start a deletion.
  for (const char* text : {"active", "suspended"}) change.enumeration.emplace_back(text);
  out.emplace_back("TenantStateChange", std::move(change));
  // What the merge takes for a limit: a number, a text with a size suffix,
  // or null to remove it; the answer's TenantLimits holds numbers only.
  ObjectSchema patch;
  patch.description = "Limits to set, or to remove with `null`.";
  for (const char* key : {"agents", "object_bytes", "chat_bytes", "api_rate"}) {
    ObjectSchema value = typed(Type::integer, "int64");
    // Replaces the single type set by typed(), while the int64 format stays and applies to the
    // integer form.
    value.types = {Type::integer, Type::string, Type::null};
    constexpr std::string_view VALUE_TEXT =
        "a non-negative number, or a text such as `512 MiB` (suffix KiB, MiB, GiB or TiB); "
        "`null` removes the limit.";
    // The shared text begins with a small letter so that it can follow the prefix for api_rate.
    // For the other limits its first letter is cut off and replaced by a capital: "a non-negative
    // number" becomes "A non-negative number".
    value.description = std::string_view(key) == "api_rate"
                            ? "Management requests per second: " + std::string(VALUE_TEXT)
                            : "A" + std::string(VALUE_TEXT.substr(1));
    patch.properties.set(key, std::move(value));
  }
  out.emplace_back("TenantLimitsPatch", std::move(patch));
  tenant_schemas(out);
}

void audit_schemas(NamedSchemas& out) {
  // A text that may also be null, with a format if one is given. The type is extended after
  // typed() has set it, so string stays the first type.
  auto nullable_text = [](std::optional<std::string> format = {}) {
    ObjectSchema s = format ? typed(Type::string, *format) : typed(Type::string);
    s.types.push_back(Type::null);
    return s;
  };
  ObjectSchema event;
  event.properties.set("id", int64_schema());
  event.properties.set("ts", typed(Type::string, "date-time"));
  event.properties.set("actor_kind", schema_ref("PlatformActorKind"));
  event.properties.set("actor_id", nullable_text());
  // Unlike the other actor fields this is plain text without null, and it is not required: when
  // there is no name to show, the field is to be absent.
  ObjectSchema name = typed(Type::string);
  name.description = "The display name of a user actor while the user exists.";
  event.properties.set("actor_name", std::move(name));
  ObjectSchema action = typed(Type::string);
  action.example = boost::json::value("tenant.suspend");
  event.properties.set("action", std::move(action));
  event.properties.set("object_kind", typed(Type::string));
  event.properties.set("object_id", typed(Type::string));
  event.properties.set("tenant_id", nullable_text("uuid"));
  event.properties.set("request_id", nullable_text());
  event.properties.set("source_ip", nullable_text());
  // A schema without a type accepts any JSON value, so the details can differ in shape from one
  // action to the next.
  event.properties.set("details", ObjectSchema{});
  event.properties.set("hash", typed(Type::string));
  // The nullable fields and actor_name are missing from this list, so a client must not count on
  // their being present. A field added above is optional unless it is named here as well.
  event.required = {"id",          "ts",        "actor_kind", "action",
                    "object_kind", "object_id", "details",    "hash"};
  out.emplace_back("PlatformAuditEvent", std::move(event));

  ObjectSchema page;
  page.properties.set("items", ArraySchema{schema_ref("PlatformAuditEvent"), {}});
  page.properties.set("next_cursor", nullable_text());
  page.required = {"items"};
  out.emplace_back("PlatformAuditEventPage", std::move(page));

  // The event above already refers to this schema. The order in the list does not matter, because
  // references are resolved by name in the finished document.
  ObjectSchema kind = typed(Type::string);
  for (const char* text : {"user", "system", "idp"}) kind.enumeration.emplace_back(text);
  out.emplace_back("PlatformActorKind", std::move(kind));
  add_problem_schemas(out);
}

}  // namespace

// The shared pointer is handed on to the handlers, so the application state lives at least as long
// as a handler that holds it.
http::Router platform_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  // The installation's scrape on the management listener, beside the API
  // rather than under it; the metrics listener serves the same text
  // without credentials.
  router.route(
      "GET", "/metrics",
      {.id = "getInstallationMetrics",
       .summary =
           "Prometheus metrics of the installation (operations.md §5). Platform admins only.",
       .tags = {"system"},
       .responses = {{"200", response_with("Prometheus text exposition format.", "text/plain",
                                           typed(Type::string))},
                     {"401", response_ref(unauthorized_response().first)},
                     {"403", response_ref(forbidden_response().first)}}},
      common::handler_call<>(auth::platform_context_step(state), [state](auth::PlatformAuth) {
        // The authentication result has no name because its content is not used: reaching this
        // call means the step before it let the request through, and the text is the same for all
        // callers.
        return mgmt::platform::installation_metrics_answer(state);
      }));
  router.route("GET", "/api/v1/platform/tenants",
               {.id = "listTenants",
                .summary = "Tenants.",
                .parameters = {query_text("q"),
                               query_text("state", "States (`TenantState`), comma-separated.")},
                .responses = {{"200", response_with("Tenants.", "application/json",
                                                    schema_ref("TenantPage"))},
                              {"403", response_ref(forbidden_response().first)}}},
               "platform", tenant_page_schemas, list_tenants_handler(state));

  // Assembled by hand because the answer also declares the ETag header. A client sends that value
  // back in If-Match when it patches the tenant, and gets 412 if the tenant has changed since.
  Response read{.description = "Tenant."};
  read.headers["ETag"] = Header{typed(Type::string)};
  read.content.set("application/json", Content{schema_ref("Tenant")});
  router.route("GET", "/api/v1/platform/tenants/{id}",
               {.id = "getTenantById",
                .summary = "Tenant.",
                .parameters = {id_parameter()},
                .responses = {{"200", read},
                              {"404", response_with("Not found.", "application/problem+json",
                                                    schema_ref("Problem"))}}},
               "platform", tenant_schemas, get_tenant_handler(state));

  // The body is declared as a JSON merge patch and not as plain JSON, because null has a meaning
  // of its own there: inside limits it removes the entry, which is different from leaving it out.
  Response updated = response_with("Updated.", "application/json", schema_ref("Tenant"));
  RequestBody patch{.required = true};
  patch.content.set("application/merge-patch+json", Content{schema_ref("TenantUpdate")});
  router.route("PATCH", "/api/v1/platform/tenants/{id}",
               {.id = "updateTenant",
                .parameters = {id_parameter(),
                               {.name = "If-Match",
                                .location = ParameterLocation::header,
                                .schema = typed(Type::string)}},
                .request_body = std::move(patch),
                .responses = {{"200", updated},
                              {"404", response_ref(not_found_response().first)},
                              {"409", problem_response("`tenant.deleting`: the tenant is being "
                                                       "deleted.\n`tenant.exists`: another "
                                                       "tenant has the slug.")},
                              {"412", response_ref(precondition_failed_response().first)},
                              {"422", problem_response(
                                          "Validation errors.\n"
                                          "`tenant.invalid_slug`: `slug` is no tenant slug;\n"
                                          "`tenant.invalid_display_name`: `display_name` is "
                                          "empty;\n"
                                          "`tenant.invalid_state`: `state` is neither `active` "
                                          "nor `suspended`;\n"
                                          "`tenant.invalid_limits`: `limits` names an unknown "
                                          "limit, or one that is no non-negative integer.")}}},
               "platform", tenant_update_schemas, update_tenant_handler(state));

  // Answers 202 because the request only starts the deletion, which goes on after the answer. The
  // schemas therefore come from the events routes, which describe operations, and not from the
  // tenant ones.
  router.route("DELETE", "/api/v1/platform/tenants/{id}",
               {.id = "deleteTenant",
                .summary = "Start the deletion of a tenant (state `deleting`). Irreversible.",
                .parameters = {id_parameter()},
                .responses = {{"202", response_ref(accepted_response().first)},
                              {"404", response_ref(not_found_response().first)}}},
               "platform", events::operation_schemas, delete_tenant_handler(state));

  // Kept in a variable, unlike the descriptions written in place above, because the paging
  // parameters are appended to its list. That must happen before the operation is moved into the
  // route; afterwards the addition would be lost.
  http::Operation audit_events{
      .id = "listPlatformAuditEvents",
      .summary = "Platform audit events, newest first.",
      .parameters = {query_text("tenant_id", {}, "uuid"), query_text("action")},
      .responses = {{"200", response_with("Platform audit events, newest first.",
                                          "application/json",
                                          schema_ref("PlatformAuditEventPage"))}}};
  add_page_query_parameters(audit_events.parameters);
  router.route("GET", "/api/v1/platform/audit/events", std::move(audit_events), "platform",
               audit_schemas, list_platform_audit_handler(state));
  return router;
}

}  // namespace td::api::mgmt::platform
