/*
 * Builds the named JSON schemas for secrets, change set secrets, audit events, audit sinks and
 * diagnostics bundles. Each public collector appends name and schema pairs to the caller's list,
 * then calls the collectors or helpers for the records its own schemas point to. Records point to
 * each other by name alone, so a misspelt name still compiles and shows up only as a reference
 * that does not resolve. The collectors share no state but the list passed in, and the order of
 * entries does not affect how references are written. Records used by several collectors come from
 * one builder, which keeps entries of the same name equal.
 */
#include "td-api/mgmt/secrets/schemas.hpp"

#include <string>
#include <utility>

#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-core/api/audit_sinks.hpp"
#include "td-core/api/diagnostics.hpp"
#include "td-core/api/secrets.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/types/assurance.hpp"

namespace td::api::mgmt::schemas {

namespace {

using namespace openapi;

// Takes the schema by value, so a freshly built one can be annotated inside an expression. It
// accepts only an object form; references get their text through `described_ref` or
// `nullable_described`.
ObjectSchema described(ObjectSchema schema, std::string description) {
  schema.description = std::move(description);
  return schema;
}

// A nullable record with a description of the member: one-of the record
// and null.
Schema nullable_described(std::string name, std::string description) {
  // The text belongs to the one-of, not to the referenced record, so two members can point to the
  // same record and still describe themselves differently.
  return OneOfSchema{{schema_ref(std::move(name)), typed(Type::null)}, std::move(description)};
}

// The values keep the order given here in the emitted `enum` array, and the tests compare that
// array as text, so reordering a call is a visible change.
ObjectSchema string_enum(std::initializer_list<const char*> values) {
  ObjectSchema schema = typed(Type::string);
  for (const char* v : values) schema.enumeration.emplace_back(v);
  return schema;
}

// Wraps a whole list in an object whose only declared member is `items`. It is required, so an
// empty list is written as an empty array and not left out.
ObjectSchema items_of(Schema item, std::string description) {
  ObjectSchema list;
  list.description = std::move(description);
  list.properties.set("items", ArraySchema{std::move(item), std::nullopt});
  list.required = {"items"};
  return list;
}

// Selector, labels and requirement are added together, and the last call brings whatever the
// requirement schema itself refers to.
void selector(NamedSchemas& out) {
  out.emplace_back("Selector", selector_schema());
  out.emplace_back("Labels", labels_schema());
  out.emplace_back("SelectorRequirement", selector_requirement_schema());
  add_selector_requirement_dependencies(out);
}

// Members outside `required` here are also nullable, so a reader must accept both an absent member
// and null. No member carries the secret's value.
ObjectSchema secret_version_schema() {
  ObjectSchema v;
  v.properties.set("version", typed(Type::integer, "int32"));
  v.properties.set("state", schema_ref("VersionState"));
  v.properties.set("comment", or_null(Type::string));
  v.properties.set("created_by", nullable(schema_ref("ActorRef")));
  v.properties.set("created_at", typed(Type::string, "date-time"));
  v.properties.set("source_version",
                   described(or_null(Type::string), "Synced: the version at the source."));
  v.required = {"version", "state", "created_at"};
  return v;
}

// Adds the version record with both schemas it points to: the `VersionState` enum and the actor
// record. Changing a reference in the builder means changing this list too.
void secret_version(NamedSchemas& out) {
  out.emplace_back("SecretVersion", secret_version_schema());
  out.push_back(named_enum_schema<VersionState>());
  actor_ref(out);
}

// The one body shared by writing a version and staging a value. Closed means a misspelt member is
// refused instead of ignored: `{"value": "x", "coment": "y"}` does not match.
void write_value(NamedSchemas& out) {
  ObjectSchema body;
  body.properties.set("value", typed(Type::string, "password"));
  body.properties.set("comment", or_null(Type::string));
  body.required = {"value"};
  body.closed = true;
  out.emplace_back("WriteValue", std::move(body));
}

// Only name and owner are required. A secret with nothing staged may carry `staged` as null or
// leave it out, and both forms match.
ObjectSchema change_set_secret_schema() {
  ObjectSchema s;
  s.description =
      "A Secret an open change set adds; its merge writes the first value from the value "
      "staged here.";
  s.properties.set("name", typed(Type::string));
  s.properties.set("owner", typed(Type::string));
  s.properties.set("staged", nullable_described("StagedValueView",
                                                 "Null until a value is staged; never the value."));
  s.required = {"name", "owner"};
  return s;
}

void change_set_secret(NamedSchemas& out) {
  out.emplace_back("ChangeSetSecret", change_set_secret_schema());
  // The staged view tells who staged a value and when, with the comment, but has no member for the
  // value itself.
  ObjectSchema staged;
  staged.properties.set("comment", or_null(Type::string));
  staged.properties.set("created_by", nullable(schema_ref("ActorRef")));
  staged.properties.set("created_at", typed(Type::string, "date-time"));
  staged.required = {"created_at"};
  out.emplace_back("StagedValueView", std::move(staged));
  actor_ref(out);
}

// Whether a credential exists is told by the boolean `credential_set`; the credential has no
// member in this record. The attempt members are optional and nullable, which covers a sink that
// has not tried to export.
ObjectSchema audit_sink_schema() {
  ObjectSchema s;
  s.properties.set("id", typed(Type::string, "uuid"));
  s.properties.set("kind", schema_ref("AuditSinkKind"));
  s.properties.set("config", schema_ref("AuditSinkConfig"));
  s.properties.set("credential_set", typed(Type::boolean));
  s.properties.set("cursor_seq",
                   described(typed(Type::integer, "int64"), "The last exported `seq`."));
  s.properties.set("lag", described(typed(Type::integer, "int64"), "Events not exported yet."));
  s.properties.set("last_attempt_at", or_null(Type::string, "date-time"));
  s.properties.set("last_error", described(or_null(Type::string),
                                           "Error of the last attempt; null after a success."));
  s.properties.set("created_at", typed(Type::string, "date-time"));
  s.required = {"id", "kind", "config", "credential_set", "cursor_seq", "lag", "created_at"};
  return s;
}

// Brings the sink record, its kind enum and the target. The create and update bodies point to the
// same `AuditSinkConfig`, so a change to a target shape reaches the answers and both bodies.
void audit_sink(NamedSchemas& out) {
  out.emplace_back("AuditSink", audit_sink_schema());
  out.push_back(named_enum_schema<AuditSinkKind>());
  // The target check refuses every other member, so that an object holding
  // both `url` and `address` is neither.
  ObjectSchema webhook;
  webhook.title = "webhook";
  webhook.properties.set("url", typed(Type::string));
  webhook.required = {"url"};
  webhook.closed = true;
  // Only the address is required: `{"address": "a"}` matches this shape, while `{"tls": true}`
  // alone matches neither.
  ObjectSchema syslog;
  syslog.title = "syslog";
  syslog.properties.set("address", typed(Type::string));
  syslog.properties.set("tls", typed(Type::boolean));
  syslog.required = {"address"};
  syslog.closed = true;
  out.emplace_back("AuditSinkConfig", OneOfSchema{{std::move(webhook), std::move(syslog)},
                                                  "The target, never credentials."});
}

// Common start of the credential's description. It ends in "; " because the create and update
// bodies each append their own closing words about null.
const char* const credential_text =
    "Webhook only; sent as the `Authorization` header value. Stored\nencrypted, never returned; ";

}  // namespace

// The collectors above can call this before its definition because the header declares it. It
// stays outside the unnamed namespace for callers elsewhere.
void actor_ref(NamedSchemas& out) { add_actor_ref_schemas(out); }

// Adds the full secret record and everything reachable from it: assurance, selector, versions,
// references and source. A new `schema_ref` member here needs its schema added below as well.
void secret(NamedSchemas& out) {
  ObjectSchema s;
  s.properties.set("name", typed(Type::string));
  s.properties.set("owner", typed(Type::string));
  s.properties.set("description", or_null(Type::string));
  s.properties.set("min_assurance", schema_ref("Assurance"));
  s.properties.set("grant", schema_ref("Selector"));
  s.properties.set("current_version", or_null(Type::integer, "int32"));
  s.properties.set("versions", ArraySchema{schema_ref("SecretVersion"), std::nullopt});
  s.properties.set("referenced_by", schema_ref("SecretRefs"));
  s.properties.set("source", nullable_described("SecretSourceView",
                                                 "The connection the values are synced from."));
  s.properties.set("allow_in_unreviewed",
                   described(typed(Type::boolean),
                             "Opt-in: deliver values to exploration sessions, trial "
                             "runs and unreviewed suite runs."));
  // `description`, `current_version` and `source` are left out, and each of them also admits null.
  s.required = {"name",     "owner",         "min_assurance",      "grant",
                "versions", "referenced_by", "allow_in_unreviewed"};
  out.emplace_back("Secret", std::move(s));
  out.push_back(named_enum_schema<core::Assurance>());
  selector(out);
  out.emplace_back("SecretVersion", secret_version_schema());
  // Both members are required, so a secret nothing refers to is written with an empty
  // `spec_objects` array and an `agents` count of 0.
  ObjectSchema refs;
  refs.properties.set("spec_objects",
                      ArraySchema{typed(Type::string), "Spec files that reference the secret."});
  refs.properties.set("agents", described(typed(Type::integer, "int64"),
                                          "Agents whose served config references it."));
  refs.required = {"spec_objects", "agents"};
  out.emplace_back("SecretRefs", std::move(refs));
  ObjectSchema source;
  source.properties.set("connection", typed(Type::string));
  source.properties.set("path", typed(Type::string));
  source.properties.set("key", or_null(Type::string));
  source.required = {"connection", "path"};
  out.emplace_back("SecretSourceView", std::move(source));
  secret_version(out);
}

// The list holds references to `Secret`, so the call to `secret` is what makes them resolve.
void secret_list(NamedSchemas& out) {
  out.emplace_back("Items_Secret", items_of(schema_ref("Secret"),
                                            "An unpaginated list (bounded by configuration)."));
  secret(out);
}

// Covers body, answer and error of a write: the value goes in through `WriteValue`, the answer is
// the version record without it, and failures use the problem schemas.
void secret_version_write(NamedSchemas& out) {
  write_value(out);
  secret_version(out);
  add_problem_schemas(out);
}

// One entry per delivery of a version to an agent. The page refers to `SecretDelivery` by name, so
// the name passed to `page_of` must match the one the record is added under.
void secret_delivery_page(NamedSchemas& out) {
  out.emplace_back("SecretDeliveryPage", page_of("SecretDelivery"));
  ObjectSchema d;
  d.properties.set("version", typed(Type::integer, "int32"));
  d.properties.set("agent_id", typed(Type::string, "uuid"));
  d.properties.set("host", or_null(Type::string));
  // The reference name is taken from the enum type instead of being spelled out. The enum's own
  // schema is added further down; without it this reference would dangle.
  d.properties.set("agent_kind", nullable_described(std::string(core::enum_schema_name<core::AgentKind>()),
                                                    "The agent's kind, while the agent exists."));
  d.properties.set("channel", schema_ref("DeliveryChannel"));
  d.properties.set("assurance", schema_ref("Assurance"));
  d.properties.set("identity_subject", or_null(Type::string));
  d.properties.set("user", nullable_described(
                               "ActorRef", "`diagnostics`: who downloaded the agent's diagnostics bundle."));
  d.properties.set("ts", typed(Type::string, "date-time"));
  d.required = {"version", "agent_id", "channel", "assurance", "ts"};
  out.emplace_back("SecretDelivery", std::move(d));
  out.push_back(named_enum_schema<core::AgentKind>());
  // These values are written by hand, not derived from an enum type, so a new delivery channel has
  // to be added here and in the test that compares the list.
  out.emplace_back("DeliveryChannel",
                   described(string_enum({"secretstore", "policy", "config", "diagnostics", "case"}),
                             "How the value reached the agent."));
  out.push_back(named_enum_schema<core::Assurance>());
  actor_ref(out);
}

void change_set_secret_list(NamedSchemas& out) {
  out.emplace_back(
      "Items_ChangeSetSecret",
      items_of(schema_ref("ChangeSetSecret"), "An unpaginated list (bounded by configuration)."));
  change_set_secret(out);
}

// Staging takes the same closed body as writing a version but answers with the change set's
// secret, so it brings that record instead of `SecretVersion`.
void change_set_secret_write(NamedSchemas& out) {
  write_value(out);
  change_set_secret(out);
  add_problem_schemas(out);
}

// Actors appear here as plain kind, id and name members, not as an `ActorRef`, so the only schema
// needed beside the page and the event is `ActorKind`.
void audit_event_page(NamedSchemas& out) {
  out.emplace_back("AuditEventPage", page_of("AuditEvent"));
  ObjectSchema e;
  e.properties.set(
      "seq", described(typed(Type::integer, "int64"), "Position in the tenant's hash chain."));
  e.properties.set("ts", typed(Type::string, "date-time"));
  e.properties.set("actor_kind",
                   described_ref("ActorKind", "`user` includes service accounts."));
  e.properties.set("actor_id", or_null(Type::string));
  // Unlike `actor_id`, this is a plain string that is not required: when there is no name to show
  // the member is absent, since null would not match. `object_label` follows the same rule.
  e.properties.set("actor_name",
                   described(typed(Type::string),
                             "The display name of the acting user, or of the user the assistant "
                             "or an MCP client\nacted for, while the user exists; listed events "
                             "only."));
  e.properties.set("on_behalf_of", or_null(Type::string));
  e.properties.set("action", typed(Type::string));
  e.properties.set("object_kind", typed(Type::string));
  e.properties.set("object_id", typed(Type::string));
  e.properties.set(
      "object_label",
      described(typed(Type::string),
                "The object's display name while it exists (`CS-418`, `RO-17`, a host name, "
                "`host · kind` of an agent, a team slug); listed events only."));
  e.properties.set("request_id", or_null(Type::string));
  e.properties.set("source_ip", or_null(Type::string));
  // An object with no declared members that is not closed, so its content may differ from action
  // to action. It is required, so an event without details still carries an object.
  e.properties.set("details", ObjectSchema{});
  e.properties.set("hash", typed(Type::string));
  e.properties.set("prev_hash", described(or_null(Type::string),
                                          "The hash of the event before it; null for the first."));
  e.properties.set("hashed_form",
                   described(or_null(Type::string),
                             "Base64 of the exact bytes hashed after `prev_hash`, so that the "
                             "chain can be checked from the list alone."));
  // `prev_hash` is not listed because the first event of a chain has no predecessor, while `hash`
  // is present on every event.
  e.required = {"seq", "ts", "actor_kind", "action", "object_kind", "object_id", "details", "hash"};
  out.emplace_back("AuditEvent", std::move(e));
  out.emplace_back("ActorKind", string_enum({"user", "agent", "system", "assistant", "mcp"}));
}

void audit_sink_list(NamedSchemas& out) {
  out.emplace_back("Items_AuditSink", items_of(schema_ref("AuditSink"),
                                               "An unpaginated list (bounded by configuration)."));
  audit_sink(out);
}

// Kind and target must both be given. The one-of checks only that the target fits one of the two
// shapes; this schema does not tie the shape to `kind`.
void audit_sink_create(NamedSchemas& out) {
  ObjectSchema create;
  create.properties.set("kind", schema_ref("AuditSinkKind"));
  create.properties.set("config", schema_ref("AuditSinkConfig"));
  // The conversion to `std::string` is needed because two C strings cannot be joined with `+`.
  create.properties.set(
      "credential", described(or_null(Type::string),
                              std::string(credential_text) + "`null` in an update removes it."));
  // Exists only at creation; the update body has no such member and, being closed, refuses it.
  create.properties.set("start_after_seq",
                        described(or_null(Type::integer, "int64"),
                                  "Export starts after this `seq`; default the current end of "
                                  "the chain."));
  create.required = {"kind", "config"};
  create.closed = true;
  out.emplace_back("AuditSinkCreate", std::move(create));
  audit_sink(out);
  add_problem_schemas(out);
}

// Nothing is required, so an empty object is a valid update. There is no `kind` member either, and
// since the body is closed a sink's kind cannot be changed through it.
void audit_sink_update(NamedSchemas& out) {
  ObjectSchema update;
  update.description = "A sink update.";
  // Null leaves the target as it is, as absence does.
  update.properties.set("config", nullable_described("AuditSinkConfig",
                                                     "Checked against the sink's kind."));
  // Null means something else here than for `config`: it removes the stored credential, while
  // leaving the member out keeps it.
  update.properties.set(
      "credential",
      described(or_null(Type::string), std::string(credential_text) + "`null` removes it."));
  // Its reader refuses members it does not know.
  update.closed = true;
  out.emplace_back("AuditSinkUpdate", std::move(update));
  audit_sink(out);
  add_problem_schemas(out);
}

// One record covers the request and its outcome. Only the action, state and request time are
// required; file name, size, completion time and error may be null or absent, as for a request
// still waiting.
void diagnostics_list(NamedSchemas& out) {
  ObjectSchema bundle;
  bundle.description = "A diagnostics request and the bundle the agent uploaded for it.";
  bundle.properties.set("action_id",
                        described(typed(Type::string, "uuid"), "The REQUEST_DIAGNOSTICS action."));
  bundle.properties.set("state", schema_ref("DiagnosticsState"));
  bundle.properties.set("requested_by", nullable(schema_ref("ActorRef")));
  bundle.properties.set("requested_at", typed(Type::string, "date-time"));
  bundle.properties.set("file_name", or_null(Type::string));
  bundle.properties.set("size", or_null(Type::integer, "int64"));
  bundle.properties.set("completed_at", or_null(Type::string, "date-time"));
  bundle.properties.set("error",
                        described(or_null(Type::string), "Why the collection or upload failed."));
  bundle.required = {"action_id", "state", "requested_at"};
  // The list embeds a copy of the record instead of a reference. This has to come before the next
  // statement, which moves `bundle` away; swapped, the list would describe a moved-from record.
  out.emplace_back("Items_DiagnosticsBundle",
                   items_of(bundle, "An unpaginated list (bounded by configuration)."));
  out.emplace_back("DiagnosticsBundle", std::move(bundle));
  out.push_back(named_enum_schema<DiagnosticsState>());
  actor_ref(out);
}

}  // namespace td::api::mgmt::schemas
