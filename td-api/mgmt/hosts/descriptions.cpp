/*
 * Builds the OpenAPI description of the host, label, network zone and placement endpoints. Each
 * operation comes from a describe function that refers to its request and response schemas by
 * name, and the matching collect function adds the schemas behind those names to a list. The two
 * halves are tied only by these strings, so a renamed schema has to change in both. Small builders
 * at the top keep parameters, label maps and error responses uniform. The schemas restate rules
 * that the handlers enforce on their own, so a change there needs one here too.
 */
#include "td-api/mgmt/hosts/descriptions.hpp"

#include <string>
#include <utility>

#include "td-api/mgmt/published/agent_instance_schema.hpp"
#include "td-api/mgmt/published/descriptions.hpp"
#include "td-api/mgmt/spec/spec_schema.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/openapi/record_schemas.hpp"
#include "td-core/api/hosts.hpp"
#include "td-core/types/host.hpp"

namespace td::api::mgmt::hosts {

namespace {

using namespace openapi;

// Shared by the host list and the label value list, so both describe the selector in the same
// words.
constexpr const char* SELECTOR_TEXT =
    "Label selector, short form (e.g. `stage in (prod),zone~=dmz-*,!decommissioned`).";
constexpr const char* LABELS_OF_ZONE = "Labels of source `zone`, e.g. `{\"zone\": \"dmz-1\"}`.";

// The schema is a plain string without the uuid format, because a host name is accepted in the
// same place.
Parameter host_id_parameter() {
  Parameter p;
  p.name = "id";
  p.location = ParameterLocation::path;
  p.required = true;
  p.description = "Host id (uuid) or host name.";
  p.schema = typed(Type::string);
  return p;
}

// Whether the parameter is required has no default, so each call states it; the description may be
// left out.
Parameter query_parameter(std::string name, bool required,
                          std::optional<std::string> description = std::nullopt) {
  Parameter p;
  p.name = std::move(name);
  p.location = ParameterLocation::query;
  p.required = required;
  p.description = std::move(description);
  p.schema = typed(Type::string);
  return p;
}

// Sets no required flag, and the schema admits null, so the header can be absent.
Parameter header_parameter(std::string name, std::optional<std::string> description = {}) {
  Parameter p;
  p.name = std::move(name);
  p.location = ParameterLocation::header;
  p.description = std::move(description);
  p.schema = or_null(Type::string);
  return p;
}

// A label map whose values are texts, or texts and null (removal).
ObjectSchema label_map(bool nulls, std::optional<std::string> text = std::nullopt) {
  // Callers pass nulls as true for edits, where null removes a label, and false for a new network
  // zone, where each label must have a text.
  ObjectSchema s;
  s.description = std::move(text);
  s.property_names = typed(Type::string);
  s.additional_properties = nulls ? Schema(or_null(Type::string)) : Schema(typed(Type::string));
  return s;
}

// The cursor is nullable and not in the required list, so a client must cope with a page that has
// none.
ObjectSchema host_page_schema() {
  ObjectSchema s;
  s.properties.set("total", typed(Type::integer, "int64"));
  s.properties.set("items", ArraySchema{schema_ref("Host"), std::nullopt});
  s.properties.set("next_cursor", or_null(Type::string));
  s.required = {"total", "items"};
  return s;
}

// Combines the Host schema with the extra fields of the detail view, so a field added to Host
// shows up here without a change. owner_source is left out of the required list.
AllOfSchema host_detail_schema() {
  ObjectSchema more;
  more.properties.set("owner_source", ref_or_null("OwnerSource",
                                                  "Who set the owner: `admin`, `inventory` or "
                                                  "`enrollment`."));
  more.properties.set("label_sources", ArraySchema{schema_ref("LabelSourceRow"), std::nullopt});
  more.properties.set("agents", ArraySchema{schema_ref("AgentInstance"), std::nullopt});
  more.required = {"label_sources", "agents"};
  return AllOfSchema{{schema_ref("Host"), std::move(more)}, std::nullopt};
}

// The same key can appear in several rows, one per source; effective tells which of them counts.
ObjectSchema label_source_row_schema() {
  ObjectSchema s =
      with_text(ObjectSchema{},
                "One label of a host from one source; `effective` marks the value the\n"
                "host has (the highest-precedence source).");
  s.properties.set("key", typed(Type::string));
  s.properties.set("value", typed(Type::string));
  s.properties.set("source", schema_ref("LabelSource"));
  s.properties.set("effective", typed(Type::boolean));
  s.required = {"key", "value", "source", "effective"};
  return s;
}

// Closed, so unknown properties do not match, and without a required list, since each field may be
// left out to keep its present state. For owner, null differs from absence: apply_host_patch
// clears the owner on null.
ObjectSchema host_patch_schema() {
  ObjectSchema s;
  s.closed = true;
  s.properties.set("kind", ref_or_null("HostKind"));
  s.properties.set("availability", ref_or_null("HostAvailability"));
  s.properties.set("owner", or_null(Type::string, std::nullopt, "Team slug."));
  s.properties.set("manual_labels",
                   label_map(true, "Label key to value; null removes the manual label."));
  return s;
}

// Adds what HostDetail refers to, directly or through LabelSourceRow, for both the read and the
// update of a host. A new reference in the detail schema needs its named schema added here.
void add_host_detail_schemas(NamedSchemas& out) {
  out.emplace_back("HostDetail", host_detail_schema());
  published::collect_host_schemas(out);
  // These texts are listed by hand, unlike LabelSource below, which is taken from its C++ enum.
  // set_host_owners compares the stored source with the text admin, so the spelling matters.
  ObjectSchema owner_source = typed(Type::string);
  for (auto text : {"admin", "inventory", "enrollment"})
    owner_source.enumeration.emplace_back(text);
  out.emplace_back("OwnerSource", std::move(owner_source));
  out.emplace_back("LabelSourceRow", label_source_row_schema());
  out.push_back(named_enum_schema<core::LabelSource>());
  out.emplace_back("AgentInstance", published::describe_agent_instance_schema());
  // AgentInstance refers to further schemas of its own, which have to be in the list as well.
  for (auto& pair : published::collect_agent_instance_schemas()) out.push_back(std::move(pair));
}

// Adds a shared error response to an operation for each function passed in. Only a reference goes
// into the operation, under the status chosen from the response's name.
Operation with_errors(Operation op, std::initializer_list<NamedResponse (*)()> errors) {
  for (auto error : errors) {
    auto [name, response] = error();
    // NotFound gives 404, PreconditionFailed 412, and any other name falls through to 422. An
    // error with a different status needs its own case here or, like the 409 of createNetworkZone,
    // an entry written directly in the operation.
    const std::string status = name == "NotFound"             ? "404"
                               : name == "PreconditionFailed" ? "412"
                                                              : "422";
    op.responses.emplace(status, response_ref(name));
  }
  return op;
}

}  // namespace

// HostPage is defined by collect_list_hosts_schemas, so the two functions belong together.
Operation describe_list_hosts_operation() {
  return {.id = "listHosts",
          .parameters = {query_parameter("selector", false, SELECTOR_TEXT),
                         query_parameter("kind", false, "Kinds (`HostKind`), comma-separated."),
                         query_parameter("sort", false,
                                         "Order (see Conventions): `name`, `kind`, `owner` (team "
                                         "slug) or `last_seen_at`; default `name`.")},
          .responses = {{"200", response_with("Hosts visible to the caller.", "application/json",
                                              schema_ref("HostPage"))}}};
}

Operation describe_get_host_operation() {
  Response ok = response_with("Host with labels by source and its agent instances.",
                              "application/json", schema_ref("HostDetail"));
  // Documents the header whose value updateHost takes in If-Match.
  ok.headers.emplace("ETag", Header{typed(Type::string)});
  return with_errors(
      {.id = "getHost", .parameters = {host_id_parameter()}, .responses = {{"200", ok}}},
      {not_found_response});
}

// 404 stands for an unknown host, 412 for an If-Match that no longer fits, and 422 for refused
// labels or an unknown team slug.
Operation describe_update_host_operation() {
  return with_errors(
      {.id = "updateHost",
       .summary = "Set or remove manual labels, change kind, availability or owner.",
       .parameters = {host_id_parameter(), header_parameter("If-Match")},
       .request_body = json_body("HostPatch"),
       .responses = {{"200",
                      response_with("Updated.", "application/json", schema_ref("HostDetail"))}}},
      {not_found_response, precondition_failed_response, validation_failed_response});
}

// Success is a 204 without a body, so this operation needs no response schema.
Operation describe_delete_host_operation() {
  return {.id = "deleteHost",
          .summary = "Forget a host and revoke its agent credentials.",
          .parameters = {host_id_parameter()},
          .responses = {{"204", bare_response("Forgotten.")}}};
}

// The 422 covers both a selector that does not parse and a slug that names no team.
Operation describe_set_host_owners_operation() {
  return with_errors(
      {.id = "setHostOwners",
       .summary = "Set or clear the owner team of every host a selector matches, as an admin's "
                  "assignment; audited per host.",
       .request_body = json_body("HostOwnerChange"),
       .responses = {{"200", response_with("The hosts whose owner changed.", "application/json",
                                           schema_ref("OwnersChanged"))}}},
      {validation_failed_response});
}

// The 200 does not mean that every host succeeded: failures of single hosts are reported inside
// BulkResults.
Operation describe_bulk_hosts_operation() {
  return {.id = "bulkHosts",
          .summary =
              "Change the manual labels of many hosts or forget them, each as its own "
              "operation (authorization, audit, effects); a failure for one does not stop "
              "the others.",
          .request_body = json_body("HostBulk"),
          .responses = {{"200", response_with("The result per host.", "application/json",
                                              schema_ref("BulkResults"))}}};
}

// The Items_ prefix marks a list wrapper made by items_of around the schema named after it.
Operation describe_list_label_keys_operation() {
  return {.id = "listLabelKeys",
          .responses = {{"200", response_with("Label keys with host counts.", "application/json",
                                              schema_ref("Items_LabelKey"))}}};
}

// The key is required, since the values listed are those of one label; the selector is optional.
Operation describe_list_label_values_operation() {
  return {.id = "listLabelValues",
          .parameters = {query_parameter("key", true),
                         query_parameter("selector", false, SELECTOR_TEXT)},
          .responses = {{"200", response_with("Values with host counts.", "application/json",
                                              schema_ref("Items_LabelValue"))}}};
}

Operation describe_list_network_zones_operation() {
  return {.id = "listNetworkZones",
          .responses = {{"200", response_with("CIDR to zone mapping.", "application/json",
                                              schema_ref("Items_NetworkZone"))}}};
}

// The 409 is written out here because with_errors covers only 404, 412 and 422; the shared 422 is
// then added to the finished operation.
Operation describe_create_network_zone_operation() {
  return with_errors(
      {.id = "createNetworkZone",
       .parameters = {header_parameter("Idempotency-Key",
                                       "Kept 24 h per principal and tenant (see the API "
                                       "conventions).")},
       .request_body = json_body("NetworkZoneWrite"),
       .responses = {{"201",
                      response_with("Created.", "application/json", schema_ref("NetworkZone"))},
                     {"409", problem_response("`network_zone.exists`: a network zone with this "
                                              "CIDR exists.")}}},
      {validation_failed_response});
}

// Takes the common id parameter, not host_id_parameter, whose text also allows a host name.
Operation describe_delete_network_zone_operation() {
  return {.id = "deleteNetworkZone",
          .parameters = {id_parameter()},
          .responses = {{"204", bare_response("Deleted.")}}};
}

Operation describe_list_placements_operation() {
  return {.id = "listPlacements",
          .responses = {
              {"200", response_with("Placements at the latest revision with their "
                                    "current picks (spec-format.md §3.8).",
                                    "application/json", schema_ref("Items_PlacementStatus"))}}};
}

// The page refers to Host by name, so the host schemas must be added along with it.
void collect_list_hosts_schemas(NamedSchemas& out) {
  out.emplace_back("HostPage", host_page_schema());
  published::collect_host_schemas(out);
}

// The problem schemas are added here because getHost documents an error response; the other
// collectors whose operations use with_errors do the same.
void collect_get_host_schemas(NamedSchemas& out) {
  add_host_detail_schemas(out);
  add_problem_schemas(out);
}

// An update answers with the same detail as a read, so only the request body is new here.
void collect_update_host_schemas(NamedSchemas& out) {
  out.emplace_back("HostPatch", host_patch_schema());
  add_host_detail_schemas(out);
  add_problem_schemas(out);
}

// Only the selector is required. An owner without a value makes set_host_owners clear the team of
// the matched hosts.
void collect_set_host_owners_schemas(NamedSchemas& out) {
  ObjectSchema change;
  change.closed = true;
  change.properties.set("selector", with_text(typed(Type::string), "The hosts, short form."));
  change.properties.set("owner",
                        or_null(Type::string, std::nullopt, "Team slug; null clears the owner."));
  change.required = {"selector"};
  out.emplace_back("HostOwnerChange", std::move(change));
  ObjectSchema changed = with_text(ObjectSchema{}, "The hosts whose owner changed.");
  // These are host names, not ids; the handler returns them sorted and leaves out hosts it did not
  // need to change.
  changed.properties.set("hosts", ArraySchema{typed(Type::string), std::nullopt});
  changed.required = {"hosts"};
  out.emplace_back("OwnersChanged", std::move(changed));
  add_problem_schemas(out);
}

void collect_bulk_hosts_schemas(NamedSchemas& out) {
  ObjectSchema bulk = with_text(ObjectSchema{}, "A bulk action on hosts.");
  bulk.closed = true;
  bulk.properties.set("action", schema_ref("HostBulkAction"));
  // The range in this text repeats MAX_BULK_IDS of the handler, so the two have to change
  // together.
  bulk.properties.set("ids", bulk_ids_schema("The hosts, 1 to 1000."));
  bulk.properties.set("manual_labels",
                      label_map(true,
                                "For `labels`: label key to value; null removes the manual "
                                "label."));
  // manual_labels is not required because only the labels action uses it. For that action
  // bulk_hosts itself refuses an empty map, a condition this schema does not express.
  bulk.required = {"action", "ids"};
  out.emplace_back("HostBulk", std::move(bulk));
  out.push_back(named_enum_schema<api::HostBulkAction>());
  out.emplace_back("BulkResults", bulk_results_schema());
  add_bulk_result_schemas(out);
}

// One row per label key with the number of hosts; the count is int64, like the total of a host
// page.
void collect_list_label_keys_schemas(NamedSchemas& out) {
  ObjectSchema key;
  key.properties.set("key", typed(Type::string));
  key.properties.set("hosts", typed(Type::integer, "int64"));
  key.required = {"key", "hosts"};
  out.emplace_back("LabelKey", std::move(key));
  out.emplace_back("Items_LabelKey", items_of("LabelKey"));
}

void collect_list_label_values_schemas(NamedSchemas& out) {
  ObjectSchema value;
  value.properties.set("value", typed(Type::string));
  value.properties.set("hosts", typed(Type::integer, "int64"));
  value.required = {"value", "hosts"};
  out.emplace_back("LabelValue", std::move(value));
  out.emplace_back("Items_LabelValue", items_of("LabelValue"));
}

namespace {

// Used by both the list and the create collectors, so the NetworkZone they each add cannot differ.
// The description beside the Labels reference tells what the labels mean for a zone.
ObjectSchema network_zone_schema() {
  ObjectSchema s;
  s.properties.set("id", typed(Type::string, "uuid"));
  s.properties.set("cidr", typed(Type::string));
  s.properties.set("labels", described_ref("Labels", LABELS_OF_ZONE));
  s.required = {"id", "cidr", "labels"};
  return s;
}

}  // namespace

// Labels is added because NetworkZone refers to it; the wrapper refers to NetworkZone in turn.
void collect_list_network_zones_schemas(NamedSchemas& out) {
  out.emplace_back("NetworkZone", network_zone_schema());
  out.emplace_back("Labels", spec::describe_labels_schema());
  out.emplace_back("Items_NetworkZone", items_of("NetworkZone"));
}

// The request body has its own schema, separate from NetworkZone, because it is closed and treats
// id differently.
void collect_create_network_zone_schemas(NamedSchemas& out) {
  ObjectSchema write;
  write.closed = true;
  // A closed schema matches only properties it lists, so id appears here to let a body that
  // carries one match. Read-only marks it as set by the server, and it is not required.
  ObjectSchema id = or_null(Type::string, "uuid");
  id.read_only = true;
  write.properties.set("id", std::move(id));
  write.properties.set("cidr", typed(Type::string));
  // Written inline with plain text values, so a null label does not match: a new zone has nothing
  // to remove.
  write.properties.set("labels", label_map(false, LABELS_OF_ZONE));
  write.required = {"cidr", "labels"};
  out.emplace_back("NetworkZoneWrite", std::move(write));
  out.emplace_back("NetworkZone", network_zone_schema());
  out.emplace_back("Labels", spec::describe_labels_schema());
  add_problem_schemas(out);
}

// References go by name, so PlacementStatus can enter the list before the PlacementGroup it uses.
void collect_list_placements_schemas(NamedSchemas& out) {
  ObjectSchema status;
  status.properties.set("name", typed(Type::string));
  status.properties.set(
      "owner", with_text(typed(Type::string), "Slug of the team the placement belongs to."));
  status.properties.set("label", schema_ref("Labels"));
  status.properties.set("groups", ArraySchema{schema_ref("PlacementGroup"),
                                              "One group per value of `spread`, or a single group "
                                              "without it."});
  status.required = {"name", "owner", "label", "groups"};
  out.emplace_back("PlacementStatus", std::move(status));
  out.emplace_back("Labels", spec::describe_labels_schema());
  ObjectSchema group;
  // Nullable and not required, since the single group of a placement without spread has no value
  // to show.
  group.properties.set("spread_value", or_null(Type::string));
  group.properties.set("count", with_text(typed(Type::integer, "int64"), "Wanted."));
  // Holds only hosts the caller may read, so its length can be below count without a pick being
  // absent.
  group.properties.set("hosts",
                       ArraySchema{typed(Type::string), "Picked hosts the caller may read."});
  group.properties.set("candidates", typed(Type::integer, "int64"));
  group.required = {"count", "hosts", "candidates"};
  out.emplace_back("PlacementGroup", std::move(group));
  out.emplace_back("Items_PlacementStatus", items_of("PlacementStatus"));
}

}  // namespace td::api::mgmt::hosts
