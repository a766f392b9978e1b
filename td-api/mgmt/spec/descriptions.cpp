/*
 * Describes the spec routes for the OpenAPI document. Operation functions return a route's
 * parameters and answers, and collect functions append the named schemas that these lead to. The
 * two sides meet only through text: a schema_ref names a component, and a collector has to add it
 * under exactly that name. A new reference in an operation or a nested schema therefore needs an
 * entry in the route's collector as well. Nothing is shared between calls; each builds its values
 * anew.
 */
#include "td-api/mgmt/spec/descriptions.hpp"

#include <optional>
#include <string>
#include <utility>

#include "td-api/mgmt/spec/records.hpp"
#include "td-api/mgmt/spec/spec_schema.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/openapi/page_parameters.hpp"
#include "td-api/views/spec_history.hpp"
#include "td-core/api/queries.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/types/spec_kind.hpp"
#include "td-spec/relations.hpp"

namespace td::api::mgmt::spec {

namespace {

using namespace openapi;

constexpr const char* REV_TEXT = "Revision number, or `latest`.";

// OpenAPI demands that a path parameter be required. The schema behind "Rev" is a string, not an
// integer, because `latest` and forms such as `r12` are accepted beside plain numbers.
Parameter rev_parameter() {
  return {.name = "rev",
          .location = ParameterLocation::path,
          .required = true,
          .description = REV_TEXT,
          .schema = schema_ref("Rev")};
}

// Returns a new vector on each call, so the history operation can move the elements out.
std::vector<Parameter> page_parameters() { return page_query_parameters(); }

// change_set and created_by are left out of the required list and also admit null, so a client has
// to cope with both forms of absence.
ObjectSchema revision_schema() {
  ObjectSchema schema;
  schema.properties.set("revision", typed(Type::integer));
  schema.properties.set("tree_hash", typed(Type::string));
  schema.properties.set("message", typed(Type::string));
  schema.properties.set(
      "change_set",
      or_null(Type::integer, std::nullopt, "Number of the change set merged into this revision."));
  schema.properties.set("created_by", ref_or_null("ActorRef"));
  schema.properties.set("created_at", typed(Type::string));
  schema.properties.set("files_changed", typed(Type::integer));
  schema.required = {"revision", "tree_hash", "message", "created_at", "files_changed"};
  return schema;
}

// The page refers to its entry by name only, so a collector that adds the page must add "Revision"
// too.
ObjectSchema revision_page_schema() { return page_of("Revision"); }

// A reference can point at an object that the revision does not hold. Kind and name still identify
// it then, which is why they are required and path is not.
ObjectSchema spec_reference_schema() {
  ObjectSchema schema;
  schema.properties.set("relation", schema_ref("SpecRelation"));
  schema.properties.set("kind", described_ref("SpecKind", "The other object."));
  schema.properties.set("name", typed(Type::string));
  schema.properties.set("path", or_null(Type::string, std::nullopt,
                                        "Its file; null when the revision holds no such object."));
  schema.required = {"relation", "kind", "name"};
  return schema;
}

// Both lists hold the same record, seen from opposite ends: when Layer a refers to secret TOKEN, a
// lists TOKEN under uses and TOKEN lists a under used_by. Both are required, so an object without
// links answers with empty lists instead of leaving them out.
ObjectSchema spec_references_schema() {
  ObjectSchema schema;
  schema.properties.set(
      "uses", ArraySchema{schema_ref("SpecReference"),
                          "What the object refers to: templates, routes, target sets, secrets, the "
                          "placements whose label its selectors select, a pipeline's layer, an "
                          "attachment's pipeline, the tests of a monitor or suite."});
  schema.properties.set("used_by",
                        ArraySchema{schema_ref("SpecReference"),
                                    "The objects that refer to this one in those ways."});
  schema.required = {"uses", "used_by"};
  return schema;
}

// The six required fields apply to a file of any kind. The others depend on the object's kind,
// such as precedence for layers, or on an include parameter of the request, such as content.
ObjectSchema spec_file_schema() {
  ObjectSchema schema;
  schema.properties.set("path", typed(Type::string));
  schema.properties.set("hash", typed(Type::string));
  // The member pointer hands the helper the field's C++ type, so the integer schema is tied to the
  // record instead of being written out here.
  schema.properties.set("size", integer_schema(&SpecFile::size));
  schema.properties.set("kind", schema_ref("SpecKind"));
  schema.properties.set("name", typed(Type::string));
  schema.properties.set("owner", typed(Type::string));
  schema.properties.set(
      "agent_kind",
      ref_or_null("AgentKind",
                  "Layer, Template, Route, Test, Monitor, Usage, Pipeline, Attachment."));
  schema.properties.set("agent_versions",
                        or_null(Type::string, std::nullopt, "Layers only; semver requirement."));
  schema.properties.set("precedence", or_null(Type::integer, std::nullopt, "Layers only."));
  schema.properties.set("selector", ref_or_null("Selector", "Null for kinds without a selector."));
  // Unlike the nullable fields above, matching_hosts and content are declared without null: when
  // they were not asked for they have to be absent, not null.
  schema.properties.set("matching_hosts",
                        with_text(typed(Type::integer), "Layers, with `include_host_counts`."));
  schema.properties.set("content",
                        with_text(typed(Type::string), "Canonical TOML, with `include_content`."));
  schema.properties.set(
      "references", described_ref("SpecReferences",
                                  "The objects this one refers to and those that refer to it, with "
                                  "`include_references`."));
  schema.required = {"path", "hash", "size", "kind", "name", "owner"};
  return schema;
}

// The request may say `latest`; the integer here tells the client which revision the items came
// from.
ObjectSchema revision_files_schema() {
  ObjectSchema schema;
  schema.properties.set("revision", typed(Type::integer));
  schema.properties.set("items", ArraySchema{schema_ref("SpecFile"), std::nullopt});
  schema.required = {"revision", "items"};
  return schema;
}

// A change can have no file on one side, as when a path is added or removed, so either hash may be
// null or missing while the unified text is required.
ObjectSchema diff_file_schema() {
  ObjectSchema schema;
  schema.properties.set("path", typed(Type::string));
  schema.properties.set("change", schema_ref("FileChangeKind"));
  schema.properties.set("old_hash", or_null(Type::string));
  schema.properties.set("new_hash", or_null(Type::string));
  schema.properties.set("unified", typed(Type::string));
  schema.required = {"path", "change", "unified"};
  return schema;
}

ObjectSchema rendered_diff_schema() {
  ObjectSchema schema;
  schema.description = "One rendered artifact diff, for every agent with the same diff.";
  schema.properties.set("host", typed(Type::string));
  // The empty text when the group's agent is gone, so no AgentKind reference.
  schema.properties.set("agent_kind", typed(Type::string));
  ObjectSchema count = typed(Type::integer);
  // Zero is a valid count, so a reader must not take the host's presence as proof of at least one
  // agent.
  count.minimum = 0;
  schema.properties.set("agents_with_same_diff", std::move(count));
  schema.properties.set("unified", typed(Type::string));
  schema.required = {"host", "agent_kind", "agents_with_same_diff", "unified"};
  return schema;
}

// Only the starting revision is required; `to` may be null, so a diff need not end at a revision.
// `rendered` is filled for change sets only but is still required, so a diff between two revisions
// carries an empty list.
ObjectSchema spec_diff_schema() {
  ObjectSchema schema;
  schema.properties.set("from", typed(Type::integer, "int64"));
  schema.properties.set("to", or_null(Type::integer, "int64"));
  schema.properties.set("files", ArraySchema{schema_ref("DiffFile"), std::nullopt});
  schema.properties.set(
      "rendered", ArraySchema{schema_ref("RenderedDiff"),
                              "Rendered-artifact diffs for sample agents (change sets only)."});
  schema.required = {"from", "files", "rendered"};
  return schema;
}

// path is required while old_path and hash may be null. old_path has its use in renames, which an
// object's history follows.
ObjectSchema history_entry_schema() {
  ObjectSchema schema;
  schema.properties.set("revision", typed(Type::integer, "int64"));
  schema.properties.set("change", schema_ref("HistoryChange"));
  schema.properties.set("path", typed(Type::string));
  schema.properties.set("old_path", or_null(Type::string));
  schema.properties.set("hash", or_null(Type::string));
  schema.properties.set("message", typed(Type::string));
  schema.properties.set("change_set", or_null(Type::integer, "int64"));
  schema.properties.set("created_by", ref_or_null("ActorRef"));
  schema.properties.set("created_at", typed(Type::string, "date-time"));
  schema.required = {"revision", "change", "path", "message", "created_at"};
  return schema;
}

ObjectSchema spec_history_page_schema() { return page_of("HistoryEntry"); }

// Keeps the selector group together: whoever refers to "Selector" also needs the labels, the
// requirement and what the requirement itself depends on.
void add_selector_schemas(NamedSchemas& out) {
  out.emplace_back("Selector", selector_schema());
  out.emplace_back("Labels", describe_labels_schema());
  out.emplace_back("SelectorRequirement", selector_requirement_schema());
  add_selector_requirement_dependencies(out);
}

// Adds one more media type to a response that already has its main one, so a single status can
// offer both. The response is taken and returned by value: callers move theirs in and must assign
// the result back, or the addition is lost.
Response text_content(Response response, std::string content_type, Schema schema) {
  response.content.set(content_type, Content{std::move(schema)});
  return response;
}

}  // namespace

// ---------------------------------------------------------------- operations

Operation list_revisions_operation() {
  // Takes no revision reference, so the 400 and 404 answers of the routes below do not appear.
  return {.id = "listRevisions",
          .parameters = page_parameters(),
          .responses = {{"200", response_with("Revisions, newest first.", "application/json",
                                              schema_ref("RevisionPage"))}}};
}

namespace {

// The refusal of a revision reference that does not read.
Response revision_refused(std::string_view where) {
  // `where` arrives with its own backquotes and starts the sentence: "`from` or `to`" lets one
  // text cover both parameters of the diff.
  return problem_response("`invalid_revision`: " + std::string(where) +
                          " is no revision reference (`latest`, a number or `r` and a number).");
}

}  // namespace

Operation get_revision_operation() {
  // The 404 refers to the shared not-found answer by its component name, the first half of the
  // pair, instead of repeating its text.
  return {.id = "getRevision",
          .parameters = {rev_parameter()},
          .responses = {{"200", response_with("Revision metadata.", "application/json",
                                              schema_ref("Revision"))},
                        {"400", revision_refused("`rev`")},
                        {"404", response_ref(not_found_response().first)}}};
}

Operation list_revision_files_operation() {
  Response files = response_with("Files.", "application/json", schema_ref("RevisionFiles"));
  // The bare file goes under the same 200 as the JSON list. Its schema is a plain string, since
  // the body is the file's text and not a RevisionFiles record.
  files = text_content(std::move(files), "application/toml", typed(Type::string));
  // The three include parameters match optional fields of SpecFile: content, matching_hosts and
  // references. Renaming or adding one means changing both this list and spec_file_schema, whose
  // descriptions name the parameters.
  return {
      .id = "listRevisionFiles",
      .summary = "Files of a revision with the object each holds (one object per file).",
      .parameters =
          {rev_parameter(), query_parameter("prefix", typed(Type::string)),
           query_parameter(
               "path", typed(Type::string),
               "Exactly this file. With `Accept: application/toml`, the response is the bare file."),
           query_parameter("kind", schema_ref("SpecKind")),
           query_parameter("owner", typed(Type::string)),
           query_parameter("agent_kind", schema_ref("AgentKind")),
           query_parameter("matches_host", typed(Type::string),
                           "Only objects with a selector that matches this host (layers, monitors, "
                           "…)."),
           query_parameter("include_content", typed(Type::boolean)),
           query_parameter("include_host_counts", typed(Type::boolean),
                           "Set `matching_hosts` on layers."),
           query_parameter("include_references", typed(Type::boolean), "Set `references`.")},
      .responses = {{"200", std::move(files)},
                    {"400", revision_refused("`rev`")},
                    {"404", response_ref(not_found_response().first)}}};
}

Operation get_revision_archive_operation() {
  // The media type has to agree with the content-type that get_revision_archive sets on its
  // response.
  return {
      .id = "getRevisionArchive",
      .summary = "The spec tree as tar.gz (what `taldctl spec pull` writes).",
      .parameters = {rev_parameter()},
      .responses = {{"200", response_with("Archive.", "application/gzip", schema_ref("Binary"))},
                    {"400", revision_refused("`rev`")},
                    {"404", response_ref(not_found_response().first)}}};
}

Operation diff_revisions_operation() {
  Response diff = response_with("File-level diff.", "application/json", schema_ref("SpecDiff"));
  // The JSON form splits the diff by file, while this form is one text for the whole diff.
  diff = text_content(std::move(diff), "text/x-diff", typed(Type::string));
  // The trailing true marks `from` and `to` as required; neither has a default to fall back on in
  // this description.
  return {.id = "diffRevisions",
          .parameters = {query_parameter("from", schema_ref("Rev"), std::nullopt, true),
                         query_parameter("to", schema_ref("Rev"), std::nullopt, true),
                         query_parameter("format", schema_ref("DiffFormat"))},
          .responses = {{"200", std::move(diff)}, {"400", revision_refused("`from` or `to`")}}};
}

Operation spec_history_operation() {
  // All three are left optional because the real rule is a choice between them, which a parameter
  // list cannot express. The description and the 400 answer carry it instead: `kind` alone is
  // refused, while `kind` with `name`, or `path` alone, will do.
  std::vector<Parameter> parameters = {query_parameter("path", typed(Type::string)),
                                       query_parameter("kind", schema_ref("SpecKind")),
                                       query_parameter("name", typed(Type::string))};
  // The temporary vector lives until the loop ends, so moving its elements out is valid. Paging
  // comes after the filters in the parameter list.
  for (auto& p : page_parameters()) parameters.push_back(std::move(p));
  return {.id = "specHistory",
          .summary = "Revisions that changed a file or an object, newest first.",
          .description =
              "Give either `path`, or `kind` and `name`. An object's history follows "
              "it across renames of its file.",
          .parameters = std::move(parameters),
          .responses = {
              {"200", response_with("History entries.", "application/json",
                                    schema_ref("SpecHistoryPage"))},
              // The frame adds the query reader's refusals.
              {"400", problem_response("`history.query`: neither `path` nor both `kind` and `name` "
                                       "are given.")}}};
}

Operation get_spec_schema_operation() {
  // Takes no parameters, because the schema describes the spec kinds and not a tenant's files. The
  // answer is itself a JSON Schema, so it is declared as a free-form object.
  return {.id = "getSpecSchema",
          .summary = "JSON Schema of all spec kinds (for editors and `taldctl`).",
          .responses = {{"200", response_with("JSON Schema 2020-12.", "application/schema+json",
                                              schema_ref("AnyObject"))}}};
}

// ---------------------------------------------------------------- schemas

void collect_revision_page_schemas(NamedSchemas& out) {
  // No "Rev" and no problem schemas here: the list operation takes no revision reference and
  // describes no refusal.
  out.emplace_back("RevisionPage", revision_page_schema());
  out.emplace_back("Revision", revision_schema());
  add_actor_ref_schemas(out);
}

void collect_revision_schemas(NamedSchemas& out) {
  // "Rev" serves the path parameter, not the answer; the problem schemas serve the 400 and 404.
  out.emplace_back("Rev", typed(Type::string));
  out.emplace_back("Revision", revision_schema());
  add_actor_ref_schemas(out);
  add_problem_schemas(out);
}

void collect_revision_files_schemas(NamedSchemas& out) {
  out.emplace_back("Rev", typed(Type::string));
  // The references run from RevisionFiles to SpecFile, from there to the kinds, the selector and
  // SpecReferences, then to SpecReference and at last SpecRelation. A new named type anywhere
  // along this chain has to be added here.
  out.emplace_back("RevisionFiles", revision_files_schema());
  out.emplace_back("SpecFile", spec_file_schema());
  out.push_back(named_enum_schema<core::SpecKind>());
  out.push_back(named_enum_schema<core::AgentKind>());
  add_selector_schemas(out);
  out.emplace_back("SpecReferences", spec_references_schema());
  out.emplace_back("SpecReference", spec_reference_schema());
  // The leading colons are needed: inside this namespace a plain `spec::` finds
  // td::api::mgmt::spec, not td::spec.
  out.emplace_back(openapi::named_enum_schema<::td::spec::SpecRelation>());
  // The shared not-found answer carries a problem document.
  add_problem_schemas(out);
}

void collect_revision_archive_schemas(NamedSchemas& out) {
  out.emplace_back("Rev", typed(Type::string));
  // Raw bytes are described as a string of format binary, the OpenAPI 3.0 way to declare a file
  // body.
  out.emplace_back("Binary", typed(Type::string, "binary"));
  add_problem_schemas(out);
}

void collect_spec_diff_schemas(NamedSchemas& out) {
  out.emplace_back("Rev", typed(Type::string));
  out.emplace_back("SpecDiff", spec_diff_schema());
  out.emplace_back("DiffFile", diff_file_schema());
  out.push_back(named_enum_schema<FileChangeKind>());
  out.emplace_back("RenderedDiff", rendered_diff_schema());
  out.push_back(named_enum_schema<core::AgentKind>());
  // Reached from the `format` query parameter, not from the SpecDiff answer, so following the
  // answer's fields alone would miss it.
  out.push_back(named_enum_schema<DiffFormat>());
  add_problem_schemas(out);
}

void collect_spec_history_page_schemas(NamedSchemas& out) {
  // The page names its entry, and the entry names HistoryChange and ActorRef, so all of them are
  // added together.
  out.emplace_back("SpecHistoryPage", spec_history_page_schema());
  out.emplace_back("HistoryEntry", history_entry_schema());
  out.push_back(named_enum_schema<views::HistoryChange>());
  add_actor_ref_schemas(out);
  // The `kind` parameter's names.
  out.push_back(named_enum_schema<core::SpecKind>());
  // The refusals' problem documents.
  add_problem_schemas(out);
}

void collect_any_object_schema(NamedSchemas& out) {
  // Declares no properties, so any JSON object satisfies it.
  out.emplace_back("AnyObject", typed(Type::object));
}

}  // namespace td::api::mgmt::spec
