/*
 * Builds the API description of the connection routes: the describe_ functions return one
 * operation each, and the add_ and collect_ functions append the component schemas those
 * operations name. An operation refers to a schema only by its text name, so the collect_ function
 * registered with a route has to append every name its operation uses, directly or through another
 * schema; otherwise the reference points at nothing. Groups shared by several routes sit in the
 * add_ functions, which call each other. Nothing here keeps state: every call builds fresh values,
 * and the appended order is the order of the list.
 */
#include "td-api/mgmt/connections/descriptions.hpp"

#include <optional>
#include <string>
#include <utility>

#include "td-api/mgmt/connections/records.hpp"
#include "td-api/mgmt/connections/settings_schemas.hpp"
#include "td-api/mgmt/events/routes.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/openapi/record_forms.hpp"
#include "td-core/api/request_reading.hpp"
#include "td-api/views/connection_runs.hpp"
#include "td-core/types/connection.hpp"
#include "td-store/connections.hpp"

namespace td::api::mgmt::connections {

namespace {

using namespace openapi;

constexpr std::string_view IDEMPOTENCY_KEY_TEXT =
    "Kept 24 h per principal and tenant (see the API conventions).";
// Shared by the run and its dry run, so both describe `exceeded` in the same words.
constexpr std::string_view EXCEEDED_TEXT =
    "The limits the effect exceeds (`agents_changed`, `hosts_losing_labels`).";

// Takes the schema by value and hands it back, so a description can be added inside an expression
// such as `described(typed(Type::boolean), "...")` without a named local.
ObjectSchema described(ObjectSchema schema, std::string text) {
  schema.description = std::move(text);
  return schema;
}

// A reference that may be null, with the description on the one-of.
OneOfSchema ref_or_null(std::string_view component, std::optional<std::string> text = {}) {
  // A reference has no type list of its own that null could join, so null becomes a second branch.
  // Inline schemas use `or_null` or a two-entry `types` instead.
  return OneOfSchema{{schema_ref(component), typed(Type::null)}, std::move(text)};
}

// The values come from the texts of `core::EnumText<E>`, not from a list kept here, so a text
// added there shows up in the description by itself. E needs such a specialisation.
template <class E>
ObjectSchema text_enum_schema() {
  ObjectSchema s = typed(Type::string);
  for (auto text : core::EnumText<E>::texts) s.enumeration.emplace_back(text);
  return s;
}

// Only names the component. The route's collect_ function must append a schema under exactly this
// name.
Response json_answer(std::string text, std::string_view component) {
  return response_with(std::move(text), "application/json", schema_ref(component));
}

// For lists answered whole, in one object with the single member `items`. Runs are paged instead
// and go through `page_of`.
ObjectSchema items_schema(std::string_view item) {
  return object_of({{"items", ArraySchema{schema_ref(item), std::nullopt}}},
                   "An unpaginated list (bounded by configuration).");
}

// The form in which limits are answered; the form a request takes is derived from it below. The
// integer members are tied to `LimitsView` by member pointer, so renaming a field there breaks the
// build here instead of leaving a stale description. The percentage may be null because JSON has
// no way to write infinity or NaN.
ObjectSchema limits_schema() {
  return object_of(
      {{"agents_changed_percent",
        or_null(Type::number, "double", "Null when the stored value is no finite number.")},
       {"agents_changed_min", integer_schema(&LimitsView::agents_changed_min)},
       {"hosts_losing_labels", integer_schema(&LimitsView::hosts_losing_labels)},
       {"members_removed", integer_schema(&LimitsView::members_removed,
                                          "Directory connections: team members removed in one "
                                          "run.")}},
      "The limits of a connection (docs/schema.md `connection.limits`).");
}

// The limits a create or an update gives: any of them, a percentage from
// 0 to 100 and counts; the others take their defaults.
ObjectSchema limits_given_schema() {
  // Starts from the answered form so that a limit added there is accepted here as well. Clearing
  // `required` is what allows any subset, for example `{"agents_changed_min": 5}` alone.
  ObjectSchema s = limits_schema();
  s.required.clear();
  s.closed = true;
  ObjectSchema percent = typed(Type::number, "double");
  percent.minimum = 0;
  percent.maximum = 100;
  // Takes the place of the nullable percentage of the answered form: a request gives a number or
  // leaves the member out, but not null. Both bounds are included, so 0 and 100 pass and 100.5
  // does not.
  s.properties.set("agents_changed_percent", std::move(percent));
  s.description = "Omitted limits take their defaults.";
  return s;
}

// `revision` and `commit` are optional as well as nullable, while `lag` is required: a connection
// that has exported nothing yet can still say how far behind it is.
ObjectSchema git_export_schema() {
  return object_of({{"revision", or_null(Type::integer, "int64"), false},
                    {"commit", or_null(Type::string), false},
                    {"lag", typed(Type::integer, "int64")}});
}

// The record of one kind: `kind` and `config` stand where each kind's
// object puts its own.
ObjectSchema connection_schema() {
  // Not published as it stands: `add_connection_schemas` passes it to `add_connection_by_kind`,
  // which makes the per-kind objects from it. A member added here therefore appears in each kind's
  // object.
  ObjectSchema s;
  s.properties.set("id", typed(Type::string, "uuid"));
  s.properties.set("name", typed(Type::string));
  s.properties.set("kind", typed(Type::string));
  s.properties.set("config", ObjectSchema{});
  s.properties.set("credential_set",
                   described(typed(Type::boolean), "A credential is set (it is never returned)."));
  s.properties.set("label_keys",
                   ArraySchema{typed(Type::string),
                               "The label keys the connection owns: its runs write only these."});
  // The references set from here on (Limits, ConnectionRun, GitExport) are appended by
  // `add_connection_schemas`; a new one needs its schema added there too.
  s.properties.set("limits", schema_ref("Limits"));
  s.properties.set("enabled", typed(Type::boolean));
  s.properties.set("created_at", typed(Type::string, "date-time"));
  s.properties.set("updated_at", typed(Type::string, "date-time"));
  s.properties.set("last_run", ref_or_null("ConnectionRun"));
  s.properties.set("held_run",
                   ref_or_null("ConnectionRun", "The run waiting for a decision, if any."));
  s.properties.set("export",
                   ref_or_null("GitExport",
                               "Git connections: the revision exported up to, its commit and the\n"
                               "revisions not exported yet."));
  // `last_run`, `held_run` and `export` are left out on purpose: a connection may have no run,
  // none waiting, or be of a kind that exports nothing. A property set above but not named here is
  // described as optional.
  s.required = {"id",         "name",   "kind",    "config",     "credential_set",
                "label_keys", "limits", "enabled", "created_at", "updated_at"};
  return s;
}

// The common part of the create body, before the kinds are split. Only `name` and `kind` are
// required, so `{"name": "cmdb", "kind": ...}` with a known kind is a complete body and the rest
// takes defaults.
ObjectSchema connection_create_schema() {
  ObjectSchema s;
  s.properties.set("name", described(typed(Type::string), "Lowercase letters, digits and dashes."));
  s.properties.set("kind", typed(Type::string));
  s.properties.set("config", ObjectSchema{});
  s.properties.set("credential",
                   or_null(Type::string, std::nullopt, "Stored encrypted, never returned."));
  s.properties.set("label_keys", ArraySchema{typed(Type::string), std::nullopt});
  // Written inline and not as a reference to `Limits`, because that component is the answered
  // form, where the members are required and the percentage may be null.
  s.properties.set("limits", limits_given_schema());
  s.required = {"name", "kind"};
  s.closed = true;
  return s;
}

// Publishes the create body once per kind under names built from `ConnectionCreate`. The last
// argument is worked out from `CreateBody` and the request reader's own `array_end` setting, so
// the description follows the type that is really read and not a second list kept here.
void add_connection_create_schemas(NamedSchemas& out) {
  add_connection_by_kind(out, "ConnectionCreate", connection_create_schema(),
                         "The settings of its kind (docs/how-it-works.md §6); omitted, every "
                         "default.",
                         "A connection to create, chosen by its `kind`: each kind's object "
                         "takes that kind's\nsettings as its `config`.",
                         record_forms_detail::needed_elements<CreateBody>(
                             REQUEST_READING.array_end));
}

// Paged, unlike connections and inventory records, because a connection gathers runs over time.
ObjectSchema connection_run_page_schema() { return page_of("ConnectionRun"); }

// Mirrors what `build_inventory_record` fills in. A record without a host carries no `host_id`,
// `host` or `last_seen_at`, but still has `agents`, which is 0 then; that is why those three are
// optional and `agents` is required.
ObjectSchema inventory_record_schema() {
  ObjectSchema labels;
  // Label keys are free, so no property is named: `additional_properties` gives the type of the
  // values and `property_names` that of the keys. `text_labels` keeps to this by never answering a
  // value that is not text.
  labels.additional_properties = Schema(typed(Type::string));
  labels.property_names = Schema(typed(Type::string));
  return object_of(
      {{"key", typed(Type::string)},
       {"name", or_null(Type::string), false},
       {"labels", std::move(labels)},
       {"owner",
        or_null(Type::string, std::nullopt,
                "The owner team it assigns (connections that set owners)."),
        false},
       {"host_id", or_null(Type::string, "uuid"), false},
       {"host", or_null(Type::string), false},
       {"agents",
        with_text(typed(Type::integer, "int64"), "Agents on the host; 0 for an expected host.")},
       {"last_seen_at",
        or_null(Type::string, "date-time", "The last time one of its agents reported."), false}},
      "A record of the last applied run, with the host it matched.");
}

}  // namespace

// The schema is a plain string without the `uuid` format because a name is accepted in the same
// place. With the format set, a client that validates would refuse names.
Parameter connection_id_param() {
  return {.name = "id",
          .location = ParameterLocation::path,
          .required = true,
          .description = "Connection uuid or name.",
          .schema = typed(Type::string)};
}

// Members that only some runs have are optional and nullable: the approver of a held run, the
// error, the two decision members and the target set. `trigger`, `state`, `effect` and the actors
// are references, so this schema is only complete together with the rest of
// `add_connection_run_schemas`.
ObjectSchema describe_connection_run_schema() {
  return object_of({
      {"id", typed(Type::string, "uuid")},
      {"trigger", schema_ref("RunTrigger")},
      {"state", schema_ref("RunState")},
      {"effect", schema_ref("Effect")},
      {"exceeded", ArraySchema{typed(Type::string), std::string(EXCEEDED_TEXT)}},
      {"approver",
       or_null(Type::string, std::nullopt,
               "Held runs: who decides, `operator` (tenant scope) or `admin`."),
       false},
      {"error", or_null(Type::string), false},
      {"created_by", ref_or_null("ActorRef"), false},
      {"created_at", typed(Type::string, "date-time")},
      {"decided_by", ref_or_null("ActorRef"), false},
      {"decided_at", or_null(Type::string, "date-time"), false},
      {"target_set",
       or_null(Type::string, std::nullopt,
               "Target set runs: the Targets object (docs/spec-format.md §3.10)."),
       false},
  });
}

// Has no id, state or timestamps, since a dry run records nothing. `approver` is required here but
// optional on a run: the preview names who would decide even when no limit is exceeded.
ObjectSchema describe_run_preview_schema() {
  return object_of({{"effect", schema_ref("Effect")},
                    {"exceeded", ArraySchema{typed(Type::string), std::string(EXCEEDED_TEXT)}},
                    {"approver", with_text(typed(Type::string),
                                           "`operator` or `admin`, should the run be held.")}},
                   "A dry run: the effect, the limits it exceeds and who would decide.");
}

// Any route that answers a ConnectionRun has to bring this whole group, because the run refers to
// each of the others. A reference added to the run schema belongs here too, and every such route
// then gets it.
void add_connection_run_schemas(NamedSchemas& out) {
  out.emplace_back("ConnectionRun", describe_connection_run_schema());
  out.emplace_back("RunTrigger", text_enum_schema<store::RunTrigger>());
  out.emplace_back("RunState", text_enum_schema<store::RunState>());
  views::add_effect_schemas(out);
  add_actor_ref_schemas(out);
}

// Leaves the run schemas out, so a route that answers both a preview and a run calls this and
// `add_connection_run_schemas`. Both add the effect schemas to the same list.
void add_run_preview_schemas(NamedSchemas& out) {
  out.emplace_back("RunPreview", describe_run_preview_schema());
  views::add_effect_schemas(out);
}

// Everything a Connection answer refers to, including its runs, since `last_run` and `held_run`
// are embedded. List, create, get and update all build on this one group, so their answers cannot
// drift apart.
void add_connection_schemas(NamedSchemas& out) {
  add_connection_by_kind(out, "Connection", connection_schema(),
                         "The settings of its kind, never credentials: "
                         "InventoryConnectionConfig,\nDirectoryConfig, VaultConfig, "
                         "CyberArkConfig, GitConfig,\nGrafanaConfig, GrafanaCloudConfig or "
                         "InfobloxConfig.",
                         "A connection, chosen by its `kind`: each kind's object holds that "
                         "kind's settings\nas its `config`.");
  out.push_back(named_enum_schema<core::ConnectionKind>());
  out.emplace_back("Limits", limits_schema());
  add_connection_run_schemas(out);
  out.emplace_back("GitExport", git_export_schema());
  add_connection_settings_schemas(out);
}

// The wrapper's name is spelled out again in `describe_list_connections_operation`; the two texts
// have to stay equal.
void collect_list_connections_schemas(NamedSchemas& out) {
  out.emplace_back("Items_Connection", items_schema("Connection"));
  add_connection_schemas(out);
}

// The request and the answer are separate families: the create body may omit most members and
// carries a credential, while the answer only says whether one is set.
void collect_create_connection_schemas(NamedSchemas& out) {
  add_connection_create_schemas(out);
  add_connection_schemas(out);
}

void collect_get_connection_schemas(NamedSchemas& out) { add_connection_schemas(out); }

void collect_list_connection_runs_schemas(NamedSchemas& out) {
  out.emplace_back("ConnectionRunPage", connection_run_page_schema());
  add_connection_run_schemas(out);
}

// These two are enough: an inventory record is made of plain values and refers to no other
// component.
void collect_list_inventory_records_schemas(NamedSchemas& out) {
  out.emplace_back("Items_InventoryRecord", items_schema("InventoryRecord"));
  out.emplace_back("InventoryRecord", inventory_record_schema());
}

http::Operation describe_list_connections_operation() {
  return {.id = "listConnections",
          .responses = {{"200", json_answer("Connections with their last and held runs.",
                                            "Items_Connection")}}};
}

http::Operation describe_create_connection_operation() {
  http::Operation op{.id = "createConnection"};
  // Optional: a create without it is simply not replayed.
  op.parameters = {{.name = "Idempotency-Key",
                    .location = ParameterLocation::header,
                    .required = false,
                    .description = std::string(IDEMPOTENCY_KEY_TEXT),
                    .schema = or_null(Type::string)}};
  op.request_body = json_body("ConnectionCreate");
  // `conflict_response()` and its siblings yield a pair whose first part is the component name.
  // Using only that name refers to the shared answer instead of copying it into each route.
  op.responses = {{"201", json_answer("Created.", "Connection")},
                  {"409", response_ref(conflict_response().first)},
                  {"422", response_ref(validation_failed_response().first)}};
  return op;
}

http::Operation describe_get_connection_operation() {
  http::Operation op{.id = "getConnection"};
  op.parameters = {connection_id_param()};
  op.responses = {{"200", json_answer("The connection.", "Connection")},
                  {"404", response_ref(not_found_response().first)}};
  return op;
}

http::Operation describe_list_connection_runs_operation() {
  http::Operation op{.id = "listConnectionRuns"};
  op.parameters = {connection_id_param()};
  op.responses = {{"200", json_answer("Runs, newest first (`limit` default 50, at most 200); kept "
                                      "90 days, held runs until decided.",
                                      "ConnectionRunPage")},
                  {"404", response_ref(not_found_response().first)}};
  return op;
}

http::Operation describe_list_inventory_records_operation() {
  http::Operation op{.id = "listInventoryRecords",
                     .summary =
                         "The coverage of an inventory: its records and whether their "
                         "hosts report."};
  // Leaving out `missing` means false: `list_inventory_records` reads it with `value_or(false)`
  // and then answers every record.
  op.parameters = {connection_id_param(),
                   {.name = "missing",
                    .location = ParameterLocation::query,
                    .required = false,
                    .description = "Only records whose host has never reported: unmatched "
                                   "records and\nexpected hosts.",
                    .schema = typed(Type::boolean)}};
  op.responses = {{"200", json_answer("The records with their hosts.", "Items_InventoryRecord")},
                  {"404", response_ref(not_found_response().first)}};
  return op;
}

namespace {

// Only `key` is required, so `{"key": "web-1"}` is a full record. Nothing about the host is
// accepted here, since which host a record belongs to is found by matching and shown only in the
// answered InventoryRecord.
ObjectSchema describe_input_record_schema() {
  ObjectSchema labels;
  labels.additional_properties = Schema(typed(Type::string));
  return object_of(
      {{"key",
        with_text(typed(Type::string), "Matched against hosts as the connection's `match` says.")},
       {"name",
        or_null(Type::string, std::nullopt,
                "The name of the host a record without a match creates; default the key\n"
                "(matching by `name` only)."),
        false},
       {"labels", labels, false},
       {"owner",
        or_null(Type::string, std::nullopt,
                "Team slug of the host's owner, for a connection that sets owners."),
        false}},
      "A record as pushed: the match key, an optional host name for the host\nit creates, and "
      "labels.");
}

}  // namespace

// Brings both the preview and the run schemas, because the same route answers one or the other
// depending on `dry_run`.
void collect_push_inventory_schemas(NamedSchemas& out) {
  ObjectSchema records =
      object_of({{"records", ArraySchema{schema_ref("InputRecord"), std::nullopt}}},
                "The pushed records of an inventory connection.");
  // Set on the outer object only; InputRecord is described without it.
  records.closed = true;
  out.emplace_back("InventoryRecords", std::move(records));
  out.emplace_back("InputRecord", describe_input_record_schema());
  add_run_preview_schemas(out);
  add_connection_run_schemas(out);
}

http::Operation describe_push_inventory_operation() {
  http::Operation op{.id = "pushInventory",
                     .summary =
                         "Replace an inventory connection's records: a run that applies "
                         "them within the limits and holds them above."};
  op.parameters = {connection_id_param(),
                   {.name = "dry_run",
                    .location = ParameterLocation::query,
                    .required = false,
                    .description = "Compute the effect only; nothing is written.",
                    .schema = typed(Type::boolean)}};
  // Put together by hand and not with `json_body`, because the route takes two media types.
  RequestBody body;
  body.required = true;
  body.description =
      "JSON records, or CSV with a header row `key,<label key>,…` (an optional `name` column "
      "names the host a record creates).";
  body.content.set("application/json", Content{schema_ref("InventoryRecords")});
  // The columns after `key` are the caller's own label keys, so no fixed schema could name them.
  // CSV is described as one string and its layout is told in the text above.
  body.content.set("text/csv", Content{typed(Type::string)});
  op.request_body = std::move(body);
  // The status tells the two modes apart: 200 means nothing was written, 201 means a run was
  // recorded. A held run is a 201 as well, so a caller has to read `state` to know whether its
  // records took effect.
  op.responses = {{"200", json_answer("Dry run: the effect.", "RunPreview")},
                  {"201", json_answer("The run: applied or held.", "ConnectionRun")},
                  {"409", response_ref(conflict_response().first)},
                  {"422", response_ref(validation_failed_response().first)}};
  return op;
}

namespace {

// A merge patch: no member is required, and an absent one changes nothing. What null means differs
// by member: it removes the credential, but leaves `config` and `limits` as they are. `name` and
// `kind` are not offered, and the object is closed, so an update cannot change either.
// `label_keys` is replaced as a whole: sending `["b"]` to a connection that owns a and b gives up
// a.
ObjectSchema connection_update_schema() {
  ArraySchema labels{typed(Type::string),
                     "Replaces the keys; a removed key's labels leave the hosts.", true};
  // Null, as an absent member, leaves the settings and the limits as they are.
  OneOfSchema config = connection_config_schema();
  config.members.emplace_back(typed(Type::null));
  // Extends the text that came with the schema, so `connection_config_schema()` must return one
  // with a description; dereferencing an empty optional would be undefined behaviour.
  config.description = *config.description + "\n`null` leaves them as they are.";
  // Limits are not merged one by one: once the object is given, a limit left out goes back to its
  // default and does not keep its current value. To change one limit, a caller sends all those it
  // wants to keep.
  ObjectSchema limits = limits_given_schema();
  // This is an inline object, so null can join its type list; `config` is a one-of and needed an
  // extra branch for the same effect.
  limits.types = {Type::object, Type::null};
  limits.description = "Omitted limits take their defaults; `null` leaves them as they are.";
  ObjectSchema s;
  s.properties.set("config", std::move(config));
  s.properties.set("credential", or_null(Type::string, std::nullopt, "`null` removes it."));
  s.properties.set("label_keys", std::move(labels));
  s.properties.set("limits", std::move(limits));
  s.properties.set("enabled", or_null(Type::boolean));
  s.closed = true;
  return s;
}

// Runs have no name, so unlike the connection's parameter this one carries the `uuid` format.
Parameter run_id_param() {
  return {.name = "run",
          .location = ParameterLocation::path,
          .required = true,
          .schema = typed(Type::string, "uuid")};
}

// The columns of a target depend on the `attrs` of its set, which a fixed schema cannot know. A
// record is therefore an open object, and the members it must have are told in the text only.
ObjectSchema target_records_schema() {
  ObjectSchema any_value;
  // A schema that lists no type accepts any value. The narrower rule, strings, numbers or
  // booleans, stands in the description.
  any_value.types.clear();
  ObjectSchema record = typed(Type::object);
  record.property_names = Schema(typed(Type::string));
  record.additional_properties = Schema(std::move(any_value));
  return object_of({{"records", ArraySchema{record,
                                            "Each with `address`, optionally `name`, and the "
                                            "columns the set's\n`attrs` name (strings, numbers "
                                            "or booleans)."}}},
                   "Pushed targets.");
}

}  // namespace

http::Operation describe_update_connection_operation() {
  http::Operation op{.id = "updateConnection"};
  op.parameters = {connection_id_param()};
  RequestBody body;
  body.required = true;
  // The media type of JSON merge patch, which is what gives absent members and nulls their
  // separate meanings in `connection_update_schema`.
  body.content.set("application/merge-patch+json", Content{schema_ref("ConnectionUpdate")});
  op.request_body = std::move(body);
  // The 409 is written out here instead of referring to the shared one, because the caller's next
  // step depends on the code: `connection.changed` calls for a retry, while `connection.key_taken`
  // will come back until the other connection gives up the key.
  op.responses = {{"200", json_answer("Updated.", "Connection")},
                  {"404", response_ref(not_found_response().first)},
                  {"409", problem_response(
                              "Conflict: `connection.changed` when a Grafana Cloud connection "
                              "changed while Grafana Cloud checked the change (retry), "
                              "`grafana.busy` while a Cloud provider operation runs, "
                              "`grafana.target_fixed` when the change moves a Grafana Cloud "
                              "connection whose provider resources fix its target to another "
                              "stack, or `connection.key_taken` when another connection owns "
                              "a label key.")},
                  {"422", response_ref(validation_failed_response().first)}};
  return op;
}

// The problem schemas go with the 409 this route describes in place; the other connection routes
// only refer to shared responses.
void collect_update_connection_schemas(NamedSchemas& out) {
  out.emplace_back("ConnectionUpdate", connection_update_schema());
  add_problem_schemas(out);
  add_connection_schemas(out);
}

// Answers 204 without a body, so there is no collect_ function to go with it.
http::Operation describe_delete_connection_operation() {
  http::Operation op{.id = "deleteConnection",
                     .summary =
                         "Delete a connection with its labels, records and runs; the hosts "
                         "it created that never got an agent go too."};
  op.parameters = {connection_id_param()};
  op.responses = {{"204", Response{.description = "Deleted."}},
                  {"404", response_ref(not_found_response().first)},
                  {"409", response_ref(conflict_response().first)}};
  return op;
}

// Answers 202 and not a ConnectionRun: the request only starts the work, and the run appears in
// the connection's list of runs.
http::Operation describe_run_connection_operation() {
  http::Operation op{.id = "runConnection",
                     .summary =
                         "Run a pulled connection now (directory: a team sync); scheduled "
                         "runs follow its interval."};
  op.parameters = {connection_id_param()};
  op.responses = {{"202", response_ref(accepted_response().first)},
                  {"404", response_ref(not_found_response().first)},
                  {"409", response_ref(conflict_response().first)},
                  {"422", response_ref(validation_failed_response().first)}};
  return op;
}

// The accepted answer is described by the events routes, so the schemas come from there and no run
// schema is needed.
void collect_run_connection_schemas(NamedSchemas& out) { events::operation_schemas(out); }

// The effect in the answer can differ from the one shown while the run was held, because it is
// worked out again at this point. Limits no longer stop it: the decision to apply stands in for
// them. The 403 covers a caller who is not the run's `approver`, for example an operator where an
// admin decides.
http::Operation describe_apply_connection_run_operation() {
  http::Operation op{.id = "applyConnectionRun",
                     .summary =
                         "Apply a held run: its effect is recomputed against the current "
                         "state and applied whatever the limits."};
  op.parameters = {connection_id_param(), run_id_param()};
  op.responses = {{"200", json_answer("Applied, with the effect it had.", "ConnectionRun")},
                  {"403", response_ref(forbidden_response().first)},
                  {"404", response_ref(not_found_response().first)},
                  {"409", response_ref(conflict_response().first)}};
  return op;
}

// Takes the same two parameters and lists the same refusals as applying; the two differ only in
// what happens to the held effect.
http::Operation describe_discard_connection_run_operation() {
  http::Operation op{.id = "discardConnectionRun"};
  op.parameters = {connection_id_param(), run_id_param()};
  op.responses = {{"200", json_answer("Discarded; nothing was written.", "ConnectionRun")},
                  {"403", response_ref(forbidden_response().first)},
                  {"404", response_ref(not_found_response().first)},
                  {"409", response_ref(conflict_response().first)}};
  return op;
}

// Serves both decision routes, since applying and discarding each answer the run.
void collect_connection_run_decision_schemas(NamedSchemas& out) { add_connection_run_schemas(out); }

http::Operation describe_push_targets_operation() {
  http::Operation op{.id = "pushTargets",
                     .description =
                         "Replace a pushed target set's targets: a run of its connection "
                         "that writes the next version within the limits and holds it "
                         "above."};
  // The same text serves as summary and description, so this copy has to follow the initialiser
  // that sets the description.
  op.summary = op.description;
  // The path names the target set, not its connection, so `connection_id_param` does not fit here.
  op.parameters = {{.name = "name",
                    .location = ParameterLocation::path,
                    .required = true,
                    .schema = typed(Type::string)},
                   {.name = "dry_run",
                    .location = ParameterLocation::query,
                    .required = false,
                    .description = "Compute the effect only; nothing is written.",
                    .schema = typed(Type::boolean)}};
  RequestBody body;
  body.required = true;
  body.description =
      "JSON records, or CSV with a header row naming `address`, optionally `name`, and the "
      "columns the set's attrs read.";
  // Both media types point at the same component, so a change to `target_records_schema` changes
  // the description of the JSON and the CSV form together.
  body.content.set("application/json", Content{schema_ref("TargetRecords")});
  body.content.set("text/csv", Content{schema_ref("TargetRecords")});
  op.request_body = std::move(body);
  // A 201 does not mean the targets changed: the run may be applied, held or failed, and `state`
  // tells which. A push whose records are all dropped fails and leaves the old targets, so a
  // broken export cannot empty a set. The dry run of that same push still answers 200.
  op.responses = {
      {"200", json_answer("Dry run: the effect, the one the run records; when every record\n"
                          "is dropped, the set keeps its targets and nothing changes.",
                          "RunPreview")},
      {"201", json_answer("The run: applied or held; failed, with no version written and\n"
                          "the set's targets kept, when every record was dropped.",
                          "ConnectionRun")},
      {"404", response_ref(not_found_response().first)},
      {"409", response_ref(conflict_response().first)},
      {"422", response_ref(validation_failed_response().first)}};
  return op;
}

// Like the inventory push, brings the preview for the dry run and the run for the real one.
void collect_push_targets_schemas(NamedSchemas& out) {
  out.emplace_back("TargetRecords", target_records_schema());
  add_run_preview_schemas(out);
  add_connection_run_schemas(out);
}

}  // namespace td::api::mgmt::connections
