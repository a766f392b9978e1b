/*
 * Describes the change set endpoints for the OpenAPI document. For an operation, a describe
 * function builds the parameters, request body and responses, and a matching collect function
 * appends the named schemas these point at. Schemas refer to one another by component name, so a
 * reference resolves only if that name is also put on the list. The small `add_` groups keep a
 * record together with the components its fields need, so that several collect functions can share
 * them. Nothing here handles a request or keeps state between calls.
 */
#include "td-api/mgmt/change_sets/descriptions.hpp"

#include <string>
#include <utility>

#include "td-api/mgmt/common/script_checks_doc.hpp"
#include "td-api/mgmt/change_sets/records.hpp"
#include "td-api/mgmt/spec/descriptions.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/openapi/page_parameters.hpp"
#include "td-core/api/change_set_records.hpp"
#include "td-core/api/change_sets.hpp"
#include "td-core/types/change_set.hpp"

namespace td::api::mgmt::change_sets {

namespace {

using namespace openapi;

// Shared by `validation` and `impact`, so that both explain their null in the same words.
constexpr const char* NULL_UNTIL_VALIDATED = "Null until a validation result is stored.";

// Takes and returns the schema by value, so it can wrap one in the middle of an expression:
// `described(typed(Type::boolean), "...")` is the boolean schema with its text set. A description
// already there is replaced.
ObjectSchema described(ObjectSchema schema, std::string text) {
  schema.description = std::move(text);
  return schema;
}

// Without a text the description stays unset instead of turning into an empty string.
ArraySchema array_of(Schema items, std::optional<std::string> text = {}) {
  return ArraySchema{std::move(items), std::move(text)};
}

// Typed as a plain string with no `uuid` format, because a number such as `42` must pass as well
// as a uuid.
Parameter id_param() {
  return {.name = "id",
          .location = ParameterLocation::path,
          .required = true,
          .description = "Change set uuid or number.",
          .schema = typed(Type::string)};
}

// An optional header whose schema also admits null. It serves both `Idempotency-Key` and
// `If-Match`.
Parameter header_param(std::string name, std::optional<std::string> text = {}) {
  return {.name = std::move(name),
          .location = ParameterLocation::header,
          .required = false,
          .description = std::move(text),
          .schema = or_null(Type::string)};
}

std::vector<Parameter> page_params() { return page_query_parameters(); }

// Appends to the schema's required list without looking at its properties, so a name must be
// spelled exactly as in `properties.set`. Required and nullable are independent: `content` of
// `FileChange` is both, so its key must be present while its value may be null.
ObjectSchema required_all(ObjectSchema schema, std::initializer_list<const char*> names) {
  for (const char* name : names) schema.required.emplace_back(name);
  return schema;
}

ObjectSchema change_set_schema() {
  ObjectSchema s;
  s.properties.set("id", typed(Type::string, "uuid"));
  // Either this or `id` fits the `id` path parameter of the operations on a single change set.
  s.properties.set("number", typed(Type::integer, "int64"));
  s.properties.set("title", typed(Type::string));
  s.properties.set("description", typed(Type::string));
  s.properties.set("external_ref",
                   or_null(Type::string, std::nullopt,
                           "A change ticket or other outside reference; an ApprovalPolicy may "
                           "require it."));
  s.properties.set("state", schema_ref("ChangeSetState"));
  s.properties.set("author", schema_ref("ActorRef"));
  s.properties.set("assistant_chat_id", or_null(Type::string, "uuid"));
  s.properties.set("base_revision", typed(Type::integer, "int64"));
  s.properties.set("digest", typed(Type::string));
  // Bound to the digest, as is `approved`: a file write changes the digest, so an earlier
  // validation or approval no longer counts.
  s.properties.set("validated", described(typed(Type::boolean),
                                          "A successful validation of the current digest."));
  s.properties.set("approved", described(typed(Type::boolean),
                                         "In review and approved: requirements met at "
                                         "the current digest, no current reject."));
  // Given the record's member instead of a written-out type, so renaming `files_changed` in the
  // record breaks the build here rather than leaving the document behind.
  s.properties.set("files_changed", integer_schema(&api::ChangeSet::files_changed));
  // `or_null` takes a plain type. A reference to a component has to be joined with the null type
  // in a one-of instead, here and for `impact`.
  s.properties.set("validation", OneOfSchema{{schema_ref("ValidationResult"), typed(Type::null)},
                                             NULL_UNTIL_VALIDATED});
  s.properties.set("impact", OneOfSchema{{schema_ref("ImpactSummary"), typed(Type::null)},
                                         NULL_UNTIL_VALIDATED});
  s.properties.set("requirements", array_of(schema_ref("ApprovalRequirement")));
  s.properties.set("merged_revision", or_null(Type::integer, "int64"));
  s.properties.set("reverts_revision", or_null(Type::integer, "int64"));
  s.properties.set("created_at", typed(Type::string, "date-time"));
  s.properties.set("updated_at", typed(Type::string, "date-time"));
  s.properties.set(
      "diagnostics",
      array_of(schema_ref("Diagnostic"), "Create only: the diagnostics of the initial `changes`."));
  // Left out are the six fields that may be null and `diagnostics`, which belongs to the answer of
  // a create only. A field listed here must be present in every `ChangeSet` answer.
  return required_all(std::move(s), {"id", "number", "title", "description", "state", "author",
                                     "base_revision", "digest", "validated", "approved",
                                     "files_changed", "requirements", "created_at", "updated_at"});
}

// One flat record for all kinds of requirement. `kind` decides which fields carry meaning:
// `pattern` goes with `external_ref`, the host fields with `team`, and `files` with `team` or
// `admin`.
ObjectSchema approval_requirement_schema() {
  ObjectSchema s = described(ObjectSchema{}, "One approval a change set needs.");
  s.properties.set("kind", schema_ref("RequirementKind"));
  s.properties.set("rule", typed(Type::string));
  s.properties.set("team", or_null(Type::string));
  s.properties.set("pattern",
                   or_null(Type::string, std::nullopt,
                           "`external_ref`: the pattern the whole reference must match, if any."));
  s.properties.set("count", typed(Type::integer, "int64"));
  s.properties.set("four_eyes", typed(Type::boolean));
  s.properties.set("reason",
                   described(typed(Type::string),
                             "Why it is needed, in words: the hosts and files below, or the "
                             "ApprovalPolicies asking for an external reference."));
  // The list is cut at 50 names while `host_count` is not: a team owning 120 affected hosts gives
  // 50 entries here and a count of 120. Readers must take the total from `host_count`, not from
  // the length of the list.
  s.properties.set("hosts", array_of(typed(Type::string),
                                     "`team`: the affected hosts the team owns, the first 50 by "
                                     "name."));
  s.properties.set("host_count", described(typed(Type::integer, "int64"),
                                           "`team`: how many affected hosts the team owns."));
  s.properties.set("files", array_of(typed(Type::string),
                                     "`team`: the changed files the team owns; `admin`: the "
                                     "changed files under `policies/` and `settings/`."));
  s.properties.set("satisfied", typed(Type::boolean));
  s.properties.set("satisfied_by",
                   array_of(typed(Type::string), "Display names of the approvers."));
  // `team` and `pattern` are optional since they do not concern every kind. The arrays are
  // required all the same, so a kind without hosts or files has to carry them empty.
  return required_all(std::move(s), {"kind", "rule", "count", "four_eyes", "reason", "hosts",
                                     "host_count", "files", "satisfied", "satisfied_by"});
}

ObjectSchema requirement_kind_schema() {
  ObjectSchema s = described(typed(Type::string), "What satisfies a requirement.");
  // These values are written out by hand, unlike the enums that come from `named_enum_schema`, so
  // a new kind must be added here as well.
  for (const char* value : {"team", "admin", "external_ref"}) s.enumeration.emplace_back(value);
  return s;
}

// Used inside `ChangeSet` and also offered on its own through `add_validation_result_schemas`,
// which is why the text speaks of previews too.
ObjectSchema validation_result_schema() {
  ObjectSchema s =
      described(ObjectSchema{},
                "The result of validating a change set or a preview, as stored on the\nchange set "
                "(docs/schema.md `change_set`).");
  s.properties.set("ok", typed(Type::boolean));
  s.properties.set("diagnostics", array_of(schema_ref("Diagnostic")));
  s.properties.set("checked", schema_ref("Checked"));
  // `checked` is optional, so a reader must cope with a result that does not say what it covered.
  return required_all(std::move(s), {"ok", "diagnostics"});
}

// No field is required, so an empty object is still a valid `Checked`.
ObjectSchema checked_schema() {
  ObjectSchema s = described(ObjectSchema{}, "What a validation covered.");
  s.properties.set("files", integer_schema(&api::Checked::files));
  s.properties.set("artifacts", integer_schema(&api::Checked::artifacts));
  s.properties.set("agent_versions", array_of(typed(Type::string)));
  return s;
}

ObjectSchema impact_summary_schema() {
  ObjectSchema s =
      described(ObjectSchema{},
                "How many agents a change set or preview changes, as stored on the\nchange set.");
  s.properties.set("agents_changed",
                   integer_schema(&api::ImpactSummary::agents_changed,
                                  "Agents in the impact set (spec-format.md §6)."));
  s.properties.set("agents_render_error",
                   integer_schema(&api::ImpactSummary::agents_render_error));
  s.properties.set("distinct_artifacts",
                   integer_schema(&api::ImpactSummary::distinct_artifacts));
  // An open map rather than a fixed set of fields: any string may be a key, and its value is an
  // int64 count. A new kind therefore needs no change to the schema.
  ObjectSchema by_kind;
  by_kind.property_names = Schema(typed(Type::string));
  by_kind.additional_properties = Schema(typed(Type::integer, "int64"));
  s.properties.set("by_kind", std::move(by_kind));
  s.properties.set("groups", array_of(schema_ref("ImpactGroup")));
  // Only the total is guaranteed; the error count, the artifact count and both breakdowns may be
  // missing.
  return required_all(std::move(s), {"agents_changed"});
}

ObjectSchema impact_group_schema() {
  ObjectSchema s = described(ObjectSchema{}, "Agents with these values of the `group_by` keys.");
  // Also an open map, since the caller's `group_by` decides which keys appear. Grouping by two
  // keys `a` and `b` could give `{"a": "x", "b": "y"}` with a `count` of 12, meaning 12 agents
  // share that pair of values.
  ObjectSchema key;
  key.property_names = Schema(typed(Type::string));
  key.additional_properties = Schema(typed(Type::string));
  s.properties.set("key", std::move(key));
  s.properties.set("count", typed(Type::integer, "int64"));
  return required_all(std::move(s), {"key", "count"});
}

// The item type is passed by name, so whoever adds this page must add `ChangeSet` too, as
// `collect_list_change_sets_schemas` does.
ObjectSchema change_set_page_schema() { return page_of("ChangeSet"); }

// No field is required, so `{}` is a valid body. By the texts below it yields a change set titled
// `Untitled change` on the latest revision.
ObjectSchema change_set_create_schema() {
  ObjectSchema s;
  s.properties.set("title",
                   or_null(Type::string, std::nullopt,
                           "Default: `Revert r<N>` for a revert, else `Untitled change`."));
  s.properties.set("description", typed(Type::string));
  s.properties.set("external_ref",
                   or_null(Type::string, std::nullopt,
                           "A change ticket or other outside reference, 1 to 200 characters."));
  s.properties.set("base_revision", or_null(Type::integer, "int64", "Default = latest."));
  s.properties.set(
      "assistant_chat_id",
      or_null(Type::string, "uuid", "Set by the assistant for change sets it creates."));
  // Null is allowed here so that a client may send the key beside `revert_revision`. The exclusion
  // further down matches an array only.
  s.properties.set("changes",
                   ArraySchema{.items = schema_ref("FileChange"), .or_null = true});
  s.properties.set("revert_revision", or_null(Type::integer, "int64"));
  // One or the other: `changes` and `revert_revision` are not both given
  // (other than as null).
  ObjectSchema both = any_value();
  // Describes the body that must not be accepted: an array and an integer together. `{"changes":
  // [], "revert_revision": 7}` matches and is refused, even though the array is empty.
  // `{"changes": null, "revert_revision": 7}` does not match, because null is no array, and so
  // passes.
  both.properties.set("changes", typed(Type::array));
  both.properties.set("revert_revision", typed(Type::integer));
  // Without this list the two properties would be optional, and a body giving just one of them, or
  // neither, would match and be refused too.
  both.required = {"changes", "revert_revision"};
  s.refused = std::move(both);
  return s;
}

ObjectSchema file_change_schema() {
  ObjectSchema s = described(
      ObjectSchema{},
      "A file write (`FileChange` in docs/openapi.yaml): `content` is required,\nnull deletes "
      "the file; `base_hash` absent skips the check, null means the\nfile must not exist, a hash "
      "must equal the current one.");
  s.properties.set("path", typed(Type::string));
  s.properties.set("content",
                   or_null(Type::string, std::nullopt, "New TOML content; null deletes the file."));
  s.properties.set("base_hash",
                   or_null(Type::string, std::nullopt,
                           "Expected current hash (overlay or base), checked when present; null = "
                           "the file must not\nexist (409 otherwise)."));
  // `content` is required although it may be null: a delete has to be asked for with an explicit
  // null, and a body that merely forgot the key is refused instead of deleting the file.
  // `base_hash` stays optional because its absence has a meaning of its own.
  return required_all(std::move(s), {"path", "content"});
}

// A client may send just the fields it wants to change, since none is required. Null in
// `external_ref` is an instruction, so it must not be sent to mean "not given".
ObjectSchema update_body_schema() {
  ObjectSchema s;
  s.properties.set("title", or_null(Type::string));
  s.properties.set("description", or_null(Type::string));
  s.properties.set("external_ref", or_null(Type::string, std::nullopt, "Null clears it."));
  return s;
}

// Unlike in `ChangeSetCreate`, `changes` is required and may not be null. The entries are the same
// `FileChange`, so both ways of writing files follow one set of rules.
ObjectSchema files_body_schema() {
  ObjectSchema s;
  s.properties.set("changes", array_of(schema_ref("FileChange")));
  return required_all(std::move(s), {"changes"});
}

// Only the path and the kind of change are certain. The hashes and the content may each be null or
// absent, so a listing without file contents still fits.
ObjectSchema change_set_file_schema() {
  ObjectSchema s;
  s.properties.set("path", typed(Type::string));
  s.properties.set("change", schema_ref("FileChangeKind"));
  s.properties.set("hash", or_null(Type::string));
  s.properties.set("base_hash", or_null(Type::string));
  s.properties.set("content", or_null(Type::string));
  return required_all(std::move(s), {"path", "change"});
}

ObjectSchema change_set_files_schema() {
  ObjectSchema s;
  s.properties.set("base_revision", typed(Type::integer, "int64"));
  s.properties.set("items", array_of(schema_ref("ChangeSetFile")));
  return required_all(std::move(s), {"base_revision", "items"});
}

// Carries the same file records as `ChangeSetFiles`, but with the diagnostics of the write in
// place of the base revision. `diagnostics` is required, so a write without findings answers an
// empty array.
ObjectSchema files_written_schema() {
  ObjectSchema s;
  s.properties.set("items", array_of(schema_ref("ChangeSetFile")));
  s.properties.set("diagnostics", array_of(schema_ref("Diagnostic")));
  return required_all(std::move(s), {"items", "diagnostics"});
}

// Adds `ChangeSet` with everything it refers to, directly or through another record:
// `RequirementKind` is here for `ApprovalRequirement`, `Checked` for `ValidationResult`,
// `ImpactGroup` for `ImpactSummary`. A new reference in any of these schemas needs its component
// added here. It already brings the problem schemas, so a collect function that calls it does not
// add them again.
void add_change_set(NamedSchemas& out) {
  out.emplace_back("ChangeSet", change_set_schema());
  out.push_back(named_enum_schema<core::ChangeSetState>());
  add_actor_ref_schemas(out);
  out.emplace_back("ValidationResult", validation_result_schema());
  out.emplace_back("Checked", checked_schema());
  add_problem_schemas(out);  // Diagnostic with what it refers to
  out.emplace_back("ImpactSummary", impact_summary_schema());
  out.emplace_back("ImpactGroup", impact_group_schema());
  out.emplace_back("ApprovalRequirement", approval_requirement_schema());
  out.emplace_back("RequirementKind", requirement_kind_schema());
}

// The file record and the enum behind its `change` field. Both the read and the write of the
// overlay need the pair.
void add_file_records(NamedSchemas& out) {
  out.emplace_back("ChangeSetFile", change_set_file_schema());
  out.push_back(named_enum_schema<FileChangeKind>());
}

// Refers to the component by name only. The collect function of the same operation has to supply
// it.
Response json_answer(std::string text, std::string_view component) {
  return response_with(std::move(text), "application/json", schema_ref(component));
}

// The digest guards against submitting unseen content. If the author saw digest A and a file write
// has since made it B, a submit carrying A is rejected.
ObjectSchema submit_body_schema() {
  ObjectSchema s;
  s.properties.set("digest",
                   described(typed(Type::string),
                             "Digest the author saw; rejected if the change set changed since."));
  return required_all(std::move(s), {"digest"});
}

ObjectSchema review_body_schema() {
  ObjectSchema s;
  s.properties.set("decision", schema_ref("ReviewDecision"));
  s.properties.set("digest",
                   described(typed(Type::string), "Must equal the current change set digest."));
  // Leaving this out and sending null both fit the schema, and the default is then all eligible
  // teams. Naming teams narrows what the approval counts for.
  s.properties.set("acting_teams",
                   ArraySchema{.items = typed(Type::string),
                               .description = "Teams whose requirement this approval should "
                                              "satisfy (default all eligible).",
                               .or_null = true});
  s.properties.set("comment", or_null(Type::string));
  // `digest` is required for every decision, a comment included, so a review is tied to the
  // content the reviewer saw.
  return required_all(std::move(s), {"decision", "digest"});
}

ObjectSchema review_schema() {
  ObjectSchema s;
  s.properties.set("id", typed(Type::string, "uuid"));
  s.properties.set("reviewer", schema_ref("ActorRef"));
  s.properties.set("decision", schema_ref("ReviewDecision"));
  s.properties.set("digest", typed(Type::string));
  // Tells whether the review's own `digest` is still that of the change set. A review given at
  // digest A turns to false here once a file write makes the digest B.
  s.properties.set("current",
                   described(typed(Type::boolean), "Given at the change set's current digest."));
  s.properties.set("acting_teams", array_of(typed(Type::string)));
  s.properties.set("comment", or_null(Type::string));
  s.properties.set("created_at", typed(Type::string, "date-time"));
  return required_all(std::move(s), {"id", "reviewer", "decision", "digest", "current",
                                     "acting_teams", "created_at"});
}

// `Review` with the components for its reviewer and its decision.
void add_review(NamedSchemas& out) {
  out.emplace_back("Review", review_schema());
  add_actor_ref_schemas(out);
  out.push_back(named_enum_schema<Decision>());
}

// `onto` may be left out, so an empty object asks for a rebase onto the latest revision.
ObjectSchema rebase_body_schema() {
  ObjectSchema s;
  s.properties.set("onto", or_null(Type::integer, "int64", "Default = latest revision."));
  return s;
}

// `conflicts` is required, so a rebase without conflicts answers an empty array and a client need
// not test for the key.
ObjectSchema rebased_schema() {
  ObjectSchema s;
  s.properties.set("change_set", schema_ref("ChangeSet"));
  s.properties.set("conflicts", array_of(typed(Type::string)));
  return required_all(std::move(s), {"change_set", "conflicts"});
}

}  // namespace

// Visible outside this namespace block, so another schema list can take `FileChange` without the
// whole change set group.
void add_file_change_schema(NamedSchemas& out) {
  out.emplace_back("FileChange", file_change_schema());
}

// The same three steps stand in `add_change_set`. A component newly referred to by
// `ValidationResult` must be added in both places.
void add_validation_result_schemas(NamedSchemas& out) {
  out.emplace_back("ValidationResult", validation_result_schema());
  out.emplace_back("Checked", checked_schema());
  add_problem_schemas(out);  // Diagnostic with what it refers to
}

// For lists that need the impact summary alone. `ImpactGroup` comes along because the `groups`
// field refers to it.
void add_impact_summary_schemas(NamedSchemas& out) {
  out.emplace_back("ImpactSummary", impact_summary_schema());
  out.emplace_back("ImpactGroup", impact_group_schema());
}

// For lists that need the requirements alone. `RequirementKind` comes along because the `kind`
// field refers to it.
void add_approval_requirement_schemas(NamedSchemas& out) {
  out.emplace_back("ApprovalRequirement", approval_requirement_schema());
  out.emplace_back("RequirementKind", requirement_kind_schema());
}

// Describes the filters and the paging of the list; its answer is a `ChangeSetPage`.
Operation describe_list_change_sets_operation() {
  Operation op{.id = "listChangeSets"};
  op.parameters = {
      query_parameter("state", typed(Type::string), "States (`ChangeSetState`), comma-separated."),
      query_parameter("author", typed(Type::string, "uuid")),
      query_parameter("needs_review_by_me", typed(Type::boolean),
                  "In review, not authored by the caller, with a requirement the caller may "
                  "approve that no current approval satisfies, and no current approve or reject "
                  "by the caller.")};
  // Appended after the assignment above, which would otherwise replace the paging parameters. The
  // returned vector is a temporary that lives for the whole loop, so its elements can be moved
  // out.
  for (auto& p : page_params()) op.parameters.push_back(std::move(p));
  op.responses = {{"200", json_answer("Change sets.", "ChangeSetPage")}};
  return op;
}

// One operation covers both ways to start a change set, from `changes` or as a revert, so the 400
// text lists the codes of both along with the one for giving both.
Operation describe_create_change_set_operation() {
  Operation op{.id = "createChangeSet"};
  op.parameters = {header_param("Idempotency-Key",
                                "Kept 24 h per principal and tenant (see the API conventions).")};
  op.request_body = json_body("ChangeSetCreate");
  // The 400 text belongs to this operation, while 422 points at a response shared with others;
  // `.first` is the name under which that response is referred to.
  op.responses = {
      {"201", json_answer("Draft created.", "ChangeSet")},
      {"400", problem_response(
                  "`change_set.base`: `base_revision` names no revision;\n"
                  "`change_set.revert`: `revert_revision` is below 2, so there is nothing "
                  "before it to put back;\n"
                  "`change_set.external_ref`: `external_ref` is empty, longer than 200 "
                  "characters or holds control characters;\n"
                  "`invalid_body`: both `changes` and `revert_revision` are given;\n"
                  "`spec.invalid_path`: a change's `path` is no spec file path.")},
      {"422", response_ref(validation_failed_response().first)}};
  return op;
}

Operation describe_get_change_set_operation() {
  Operation op{.id = "getChangeSet"};
  op.parameters = {id_param()};
  Response ok = json_answer("Change set.", "ChangeSet");
  // The client sends this value back as `If-Match` when it updates the change set, and a value
  // that no longer matches answers 412. `json_answer` sets no headers, so the response is built
  // first and the header added.
  ok.headers.emplace("ETag", Header{typed(Type::string)});
  op.responses = {{"200", std::move(ok)}, {"404", response_ref(not_found_response().first)}};
  return op;
}

// `If-Match` is optional, so 412 concerns only callers that send it. 409 is separate: it reports a
// change set that can no longer be edited, whatever the header says.
Operation describe_update_change_set_operation() {
  Operation op{.id = "updateChangeSet"};
  op.parameters = {id_param(), header_param("If-Match")};
  op.request_body = json_body("UpdateBody");
  op.responses = {{"200", json_answer("Updated.", "ChangeSet")},
                  {"400", problem_response("`change_set.external_ref`: `external_ref` is empty, "
                                           "longer than 200 characters or holds control "
                                           "characters.")},
                  {"404", response_ref(not_found_response().first)},
                  {"409", problem_response("`change_set.state`: the change set is closed or "
                                           "merged.")},
                  {"412", response_ref(precondition_failed_response().first)}};
  return op;
}

Operation describe_list_change_set_files_operation() {
  Operation op{.id = "listChangeSetFiles"};
  op.parameters = {id_param(), query_parameter("include_content", typed(Type::boolean))};
  op.responses = {{"200", json_answer("The overlay.", "ChangeSetFiles")},
                  {"404", response_ref(not_found_response().first)}};
  return op;
}

// The batch is atomic: with three changes of which one has a stale `base_hash`, none is written
// and the answer is 409. A successful write costs the change set its validation and approvals, so
// it must be validated and submitted again.
Operation describe_update_change_set_files_operation() {
  Operation op{.id = "updateChangeSetFiles",
               .summary = "Write, replace or delete files in the overlay (atomic batch).",
               .description =
                   "Moves the change set back to `draft` and invalidates its validation\n"
                   "and approvals (the digest changes). Each change may carry `base_hash`; if "
                   "the file in the\n"
                   "overlay (or at the base revision) has a different hash, the batch fails\n"
                   "with 409."};
  op.parameters = {id_param()};
  op.request_body = json_body("FilesBody");
  op.responses = {{"200", json_answer("Updated overlay and L0/L1 diagnostics.", "FilesWritten")},
                  {"400", problem_response("`spec.invalid_path`: a change's `path` is no spec "
                                           "file path.")},
                  {"409", problem_response(
                              "Conflict (state, base hash, digest).\n"
                              "`change_set.state`: the change set is closed or merged;\n"
                              "`change_set.base_hash`: a change's `base_hash` is not the hash of "
                              "the file in the overlay, or at the base revision.")}};
  return op;
}

Operation describe_diff_change_set_operation() {
  Operation op{.id = "diffChangeSet"};
  op.parameters = {id_param(), query_parameter("format", schema_ref("DiffFormat")),
                   query_parameter("rendered", typed(Type::boolean),
                               "Also include rendered-artifact diffs for a sample of impacted "
                               "agents.")};
  // Built by hand because `json_answer` knows a single media type, while this answer is either a
  // `SpecDiff` document or plain diff text.
  Response ok;
  ok.description = "Diff against the base revision.";
  ok.content.set("application/json", Content{schema_ref("SpecDiff")});
  ok.content.set("text/x-diff", Content{typed(Type::string)});
  op.responses = {{"200", std::move(ok)}, {"404", response_ref(not_found_response().first)}};
  return op;
}

// `ChangeSetPage` refers to `ChangeSet`, so the whole group has to follow it.
void collect_list_change_sets_schemas(NamedSchemas& out) {
  out.emplace_back("ChangeSetPage", change_set_page_schema());
  add_change_set(out);
}

// `FileChange` is added on its own because the request body uses it and `add_change_set` does not
// bring it.
void collect_create_change_set_schemas(NamedSchemas& out) {
  out.emplace_back("ChangeSetCreate", change_set_create_schema());
  out.emplace_back("FileChange", file_change_schema());
  add_change_set(out);
}

void collect_get_change_set_schemas(NamedSchemas& out) { add_change_set(out); }

void collect_update_change_set_schemas(NamedSchemas& out) {
  out.emplace_back("UpdateBody", update_body_schema());
  add_change_set(out);
}

// The problem schemas are added separately here, since the file records do not bring them as
// `add_change_set` would.
void collect_list_change_set_files_schemas(NamedSchemas& out) {
  out.emplace_back("ChangeSetFiles", change_set_files_schema());
  add_file_records(out);
  add_problem_schemas(out);
}

// Covers both directions: `FilesBody` with its `FileChange` entries for the request,
// `FilesWritten` with its file records and diagnostics for the answer.
void collect_update_change_set_files_schemas(NamedSchemas& out) {
  out.emplace_back("FilesBody", files_body_schema());
  out.emplace_back("FileChange", file_change_schema());
  out.emplace_back("FilesWritten", files_written_schema());
  add_file_records(out);
  add_problem_schemas(out);
}

// The revision diff's records; its list also names the format's values.
void collect_diff_change_set_schemas(NamedSchemas& out) {
  // The diff operation has no record of its own in this namespace; `SpecDiff` and `DiffFormat`
  // come from the revision diff's list.
  spec::collect_spec_diff_schemas(out);
  add_problem_schemas(out);
}

Operation describe_submit_change_set_operation() {
  Operation op{.id = "submitChangeSet"};
  op.parameters = {id_param()};
  op.request_body = json_body("SubmitBody");
  op.responses = {{"200", json_answer("In review (`approved` at once if no approval policy "
                                      "matches). Requires a successful validation of the current "
                                      "digest (422 otherwise).",
                                      "ChangeSet")},
                  {"409", response_ref(conflict_response().first)},
                  {"422", response_ref(validation_failed_response().first)}};
  // Must come after the assignment to `op.responses`, which would drop whatever this call had
  // added.
  add_script_checks_busy_response(op);
  return op;
}

Operation describe_list_reviews_operation() {
  Operation op{.id = "listReviews"};
  op.parameters = {id_param()};
  op.responses = {{"200", json_answer("Reviews.", "Items_Review")},
                  {"404", response_ref(not_found_response().first)}};
  return op;
}

// The 403 answer goes with the rule in the text: an approve or reject needs a requirement the
// caller may approve, a comment does not.
Operation describe_create_review_operation() {
  Operation op{.id = "createReview",
               .description =
                   "Human users only (how-it-works.md §3); approve and reject need a requirement "
                   "the caller may approve, comments do not. How reviews count is in schema.md "
                   "(`change_set_state`)."};
  op.parameters = {id_param(),
                   header_param("Idempotency-Key",
                                "Kept 24 h per principal and tenant (see the API conventions).")};
  op.request_body = json_body("ReviewBody");
  op.responses = {{"201", json_answer("Recorded.", "Review")},
                  {"403", response_ref(forbidden_response().first)},
                  {"409", response_ref(conflict_response().first)}};
  return op;
}

// A rebase counts as a write of every overlay file, hence the draft state and new digest in the
// 200 text. Conflicts are listed in that successful answer; 409 is kept for a change set that
// cannot be edited and for a repeated request still running.
Operation describe_rebase_change_set_operation() {
  Operation op{.id = "rebaseChangeSet",
               .description =
                   "Rewrites every file of the overlay, so it needs what writing them "
                   "needs (`updateChangeSetFiles`)."};
  op.parameters = {id_param()};
  op.request_body = json_body("RebaseBody");
  op.responses = {{"200", json_answer("Rebased (draft, new digest, to be validated and reviewed "
                                      "again); conflicting files listed.",
                                      "Rebased")},
                  // The frame adds its own reasons and the problem content.
                  {"400", Response{.description = "`change_set.rebase`: `onto` is older than "
                                                  "the change set's base or names no revision."}},
                  {"404", response_ref(not_found_response().first)},
                  {"409", problem_response("`change_set.state`: the change set is closed or "
                                           "merged.\n`idempotency.in_progress`: a request with "
                                           "the same `Idempotency-Key` is still running.")}};
  return op;
}

Operation describe_close_change_set_operation() {
  Operation op{.id = "closeChangeSet"};
  op.parameters = {id_param()};
  // A 204 answer has no body, so only the description is set and no content type or schema is
  // given.
  Response closed;
  closed.description = "Closed without merge.";
  op.responses = {{"204", std::move(closed)},
                  {"404", response_ref(not_found_response().first)},
                  {"409", problem_response("Conflict (state, base hash, digest).\n"
                                           "`change_set.state`: the change set is merged.")}};
  return op;
}

// `SubmitBody` is the request and the `ChangeSet` group the answer.
void collect_submit_change_set_schemas(NamedSchemas& out) {
  out.emplace_back("SubmitBody", submit_body_schema());
  add_change_set(out);
}

void collect_list_reviews_schemas(NamedSchemas& out) {
  add_review(out);
  // The wrapper is built in place because only this operation uses it. The name `Items_Review`
  // below must stay equal to the one in `describe_list_reviews_operation`.
  ObjectSchema items = described(ObjectSchema{}, "An unpaginated list (bounded by configuration).");
  items.properties.set("items", array_of(schema_ref("Review")));
  out.emplace_back("Items_Review", required_all(std::move(items), {"items"}));
  add_problem_schemas(out);
}

// `ReviewBody` and `Review` both refer to the decision enum, one for the request and one for the
// answer.
void collect_create_review_schemas(NamedSchemas& out) {
  out.emplace_back("ReviewBody", review_body_schema());
  out.push_back(named_enum_schema<Decision>());
  add_review(out);
  add_problem_schemas(out);  // the refusals' documents
}

// `Rebased` embeds a full `ChangeSet`, so the whole group is needed beside the two rebase records.
void collect_rebase_change_set_schemas(NamedSchemas& out) {
  out.emplace_back("RebaseBody", rebase_body_schema());
  out.emplace_back("Rebased", rebased_schema());
  add_change_set(out);
}

}  // namespace td::api::mgmt::change_sets
