/*
 * Builds the OpenAPI operations of the four previews and the component schemas they refer to. Each
 * describe function starts from preview_operation, which fills in the request body, the 200 answer
 * and the usual 400 and 404 problems, and then adds or replaces the responses that differ. Schemas
 * refer to one another by name through schema_ref, so a collect function has to register whatever
 * its operation's body and answer reach. The collectors append to the caller's list without
 * looking for a name already there, so one list can receive AgentKind twice.
 */
#include "td-api/mgmt/previews/descriptions.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "td-api/mgmt/change_sets/descriptions.hpp"
#include "td-api/mgmt/common/script_checks_doc.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-core/api/previews.hpp"
#include "td-core/types/agent_kind.hpp"

namespace td::api::mgmt::previews {

namespace {

using namespace openapi;

// The text describes the array itself, not its string items; without it the array carries no
// description.
ArraySchema strings(std::optional<std::string> text = {}) {
  return ArraySchema{typed(Type::string), std::move(text)};
}

// Nothing goes into `required`, because one body serves all four previews. A missing target is
// refused by the render and explain handlers with `preview.target`, while the impact and validate
// handlers do not resolve one.
ObjectSchema preview_base_schema() {
  ObjectSchema s;
  s.properties.set("change_set_id", or_null(Type::string));
  s.properties.set("base_revision", or_null(Type::integer, "int64"));
  s.properties.set("changes", ArraySchema{schema_ref("FileChange"), std::nullopt});
  s.properties.set("target", nullable(schema_ref("RenderTarget")));
  // The explain handler treats null and an empty string alike: both list every instance.
  s.properties.set("path", or_null(Type::string, std::nullopt,
                                   "Instance key, optionally followed by an option path (e.g.\n"
                                   "`inputs.procstat.tomcat.options.namepass`). Empty for all "
                                   "instances."));
  // A comma-separated list in one string, which preview_group_keys splits for the impact preview.
  s.properties.set("group_by", or_null(Type::string));
  // Null selects all three levels in validation_of; an empty array is a selection of its own and
  // selects none.
  s.properties.set("levels", ArraySchema{.items = schema_ref("PreviewLevel"), .or_null = true});
  return s;
}

ObjectSchema render_target_schema() {
  ObjectSchema s;
  s.properties.set("agent_id", or_null(Type::string, "uuid"));
  s.properties.set("host", or_null(Type::string));
  // Nullable because the schema cannot tie it to `host`: a target named by host is refused with
  // 400 when the kind is missing.
  s.properties.set("agent_kind", nullable(schema_ref("AgentKind")));
  s.properties.set("agent_version", or_null(Type::string));
  return s;
}

// The request body and what it refers to, registered by every preview.
void add_preview_base(NamedSchemas& out) {
  // PreviewBase refers to FileChange, RenderTarget and PreviewLevel, and RenderTarget in turn to
  // AgentKind. A new reference in either schema needs its registration here, or the `$ref` points
  // at nothing.
  out.emplace_back("PreviewBase", preview_base_schema());
  change_sets::add_file_change_schema(out);
  out.emplace_back("RenderTarget", render_target_schema());
  out.push_back(named_enum_schema<PreviewLevel>());
  out.push_back(named_enum_schema<core::AgentKind>());
  // The refusals' problem documents.
  add_problem_schemas(out);
}

// This list is written by hand, while the render handler takes the format from the renderer's
// artifact_format(). A renderer that returns a new word needs it added here too.
ObjectSchema artifact_format_schema() {
  ObjectSchema s = typed(Type::string);
  for (const char* format : {"toml", "json", "lscl", "alloy"}) s.enumeration.emplace_back(format);
  return s;
}

ObjectSchema rendered_artifact_schema() {
  ObjectSchema s = with_text(ObjectSchema{},
                             "A rendered config with its source mapping; `diagnostics` of the "
                             "render.");
  // The render preview sets the hash only when rendering succeeded, and the revision only when the
  // request proposes no changes.
  s.properties.set("artifact_hash", or_null(Type::string));
  s.properties.set("revision", or_null(Type::integer, "int64"));
  s.properties.set("agent_kind", schema_ref("AgentKind"));
  s.properties.set("format", schema_ref("ArtifactFormat"));
  s.properties.set("content",
                   with_text(typed(Type::string), "Secrets shown as `<secret:name@vN>`."));
  s.properties.set("secret_refs", strings("`name@vN`: the secret versions rendered against."));
  s.properties.set("instances", ArraySchema{schema_ref("InstanceSources"),
                                            "Provenance per instance; previews only."});
  s.properties.set("diagnostics", ArraySchema{schema_ref("Diagnostic"), std::nullopt});
  // The hash, revision and instances stay out of `required` because an answer can lack them. After
  // a failed render the listed fields are still sent, and `diagnostics` tell why the content is
  // missing.
  s.required = {"agent_kind", "format", "content", "secret_refs", "diagnostics"};
  return s;
}

ObjectSchema instance_sources_schema() {
  ObjectSchema s =
      with_text(ObjectSchema{}, "The spec files a plugin instance of a render comes from.");
  s.properties.set("key", typed(Type::string));
  // `sources` and `files` are parallel: the entries at one index describe the same origin, so an
  // object read from two files appears twice in `sources`.
  s.properties.set("sources", strings());
  s.properties.set("files", strings("The spec files of `sources`, in the same order."));
  s.required = {"key", "sources", "files"};
  return s;
}

// The allOf keeps the summary's fields at the top level beside `requirements`, which is how the
// impact handler fills its record. The `required` set here covers the added part alone;
// ImpactSummary states its own.
AllOfSchema impact_preview_schema() {
  ObjectSchema requirements;
  requirements.properties.set("requirements",
                              ArraySchema{schema_ref("ApprovalRequirement"), std::nullopt});
  requirements.required = {"requirements"};
  return AllOfSchema{{schema_ref("ImpactSummary"), std::move(requirements)}, std::nullopt};
}

ObjectSchema explain_result_schema() {
  ObjectSchema s;
  s.properties.set("host", typed(Type::string));
  s.properties.set("agent_kind", schema_ref("AgentKind"));
  s.properties.set("revision", or_null(Type::integer, "int64"));
  s.properties.set("matched_layers", ArraySchema{schema_ref("MatchedLayer"), std::nullopt});
  s.properties.set("entries", ArraySchema{schema_ref("ExplainEntry"), std::nullopt});
  // `revision` is left out because the explain handler sets it only when no changes are proposed.
  s.required = {"host", "agent_kind", "matched_layers", "entries"};
  return s;
}

ObjectSchema matched_layer_schema() {
  ObjectSchema s;
  s.properties.set("name", typed(Type::string));
  // A layer has a precedence in each case, so this is not nullable, unlike the precedence of a
  // ProvenanceStep, which is null for a Route.
  s.properties.set("precedence", typed(Type::integer, "int64"));
  s.properties.set("path", typed(Type::string));
  s.required = {"name", "precedence", "path"};
  return s;
}

// Clearing the types drops the type constraint, so a composed value of any JSON kind fits, null
// included.
ObjectSchema any_value() {
  ObjectSchema s;
  s.types.clear();
  return s;
}

ObjectSchema explain_entry_schema() {
  ObjectSchema s;
  s.properties.set("path", typed(Type::string));
  s.properties.set("value", any_value());
  s.properties.set("winner", schema_ref("ProvenanceStep"));
  s.properties.set("overridden", ArraySchema{schema_ref("ProvenanceStep"), std::nullopt});
  // A key without steps has no winner, so `winner` is not required, while `overridden` is then an
  // empty array.
  s.required = {"path", "overridden"};
  return s;
}

ObjectSchema provenance_step_schema() {
  ObjectSchema s =
      with_text(ObjectSchema{}, "One contribution to a composed value, highest precedence first.");
  s.properties.set("object", with_text(typed(Type::string), "The layer or route (`Layer/web01`)."));
  s.properties.set(
      "template",
      with_text(typed(Type::string), "The template whose use in `object` generated the instance."));
  s.properties.set("template_file", typed(Type::string));
  s.properties.set("use", with_text(typed(Type::string), "The use's name in `object`."));
  s.properties.set("target_sets",
                   strings("The target sets the use read, as `name@vN` (docs/spec-format.md "
                           "§3.10)."));
  s.properties.set("file", typed(Type::string));
  s.properties.set("precedence", or_null(Type::integer, "int64", "Null for a Route."));
  s.properties.set("directive", schema_ref("Directive"));
  s.properties.set("value", any_value());
  // The template fields and `use` are missing for a step that no template generated. `directive`
  // can be required because provenance_step_of derives one when the step names none.
  s.required = {"object", "file", "directive"};
  return s;
}

// These are the words provenance_step_of writes. Where a step has no directive it picks `set` or
// `absent`, so `append` appears only when the step itself says so.
ObjectSchema directive_schema() {
  ObjectSchema s = typed(Type::string);
  for (const char* directive : {"set", "append", "absent"}) s.enumeration.emplace_back(directive);
  return s;
}

// What a preview's base, tree and target steps refuse: the base always, the
// target where the preview renders for one.
constexpr std::string_view BASE_REFUSED = "`preview.base`: the base revision does not exist";
// Has no closing full stop, like BASE_REFUSED, because preview_operation joins the two with a
// semicolon and ends the sentence itself.
constexpr std::string_view TARGET_REFUSED =
    "`preview.target`: no target, or a host without `agent_kind`";
// Both missing texts are noun phrases, so that they can be listed after `not_found` here and in
// the explain preview's own 404.
constexpr std::string_view CHANGE_SET_MISSING = "the change set of `change_set_id`";
constexpr std::string_view TARGET_MISSING = "the target's agent or host";

// `targeted` must match the handler: true for render and explain, which resolve a target, and
// false for impact and validate. With false the 404 reads "`not_found`: the change set of
// `change_set_id`."; with true ", or the target's agent or host" comes before the full stop.
Operation preview_operation(std::string id, std::string answer_text, std::string_view answer,
                            bool targeted) {
  Operation op{.id = std::move(id)};
  op.request_body = json_body("PreviewBase");
  const std::string refused = targeted ? fmt::format("{};\n{}.", TARGET_REFUSED, BASE_REFUSED)
                                       : fmt::format("{}.", BASE_REFUSED);
  const std::string missing =
      targeted ? fmt::format("`not_found`: {}, or {}.", CHANGE_SET_MISSING, TARGET_MISSING)
               : fmt::format("`not_found`: {}.", CHANGE_SET_MISSING);
  // Assigns the whole set of responses, so a caller adds or replaces its own statuses after this
  // function returns.
  op.responses = {
      {"200", response_with(std::move(answer_text), "application/json", schema_ref(answer))},
      {"400", problem_response(refused)},
      {"404", problem_response(missing)}};
  return op;
}

}  // namespace

// There is no 422 here, because a failed render is still answered with 200 and its errors in
// `diagnostics`.
Operation describe_preview_render_operation() {
  return preview_operation("previewRender", "Rendered artifact with diagnostics.",
                           "RenderedArtifact", true);
}

Operation describe_preview_impact_operation() {
  Operation op = preview_operation("previewImpact",
                                   "Impact summary and approval requirements that would apply.",
                                   "ImpactPreview", false);
  // Impact and validate are the two previews that run the change through preview_change, so they
  // share this extra response.
  add_script_checks_busy_response(op);
  return op;
}

Operation describe_preview_validate_operation() {
  Operation op = preview_operation(
      "previewValidate", "Diagnostics (L0–L2). Sandbox validation runs on change sets only.",
      "ValidationResult", false);
  add_script_checks_busy_response(op);
  return op;
}

Operation describe_preview_explain_operation() {
  Operation op = preview_operation("previewExplain", "Provenance.", "ExplainResult", true);
  // Replaces the shared 404, since a `path` that names nothing is also answered with `not_found`.
  op.responses["404"] = problem_response(fmt::format("`not_found`: {}, {}, or what\n`path` names.",
                                                     CHANGE_SET_MISSING, TARGET_MISSING));
  // Explain has nothing to show without a composed configuration, so it refuses where render would
  // report diagnostics.
  op.responses["422"] = problem_response(
      "`render.error`: the layers do not compose for this target; `diagnostics` say why.");
  return op;
}

// Complete on its own, for answers that show an artifact without a preview's body. That is why it
// registers AgentKind and the problem schemas even though add_preview_base does so too.
void collect_rendered_artifact_schemas(NamedSchemas& out) {
  out.emplace_back("RenderedArtifact", rendered_artifact_schema());
  out.push_back(named_enum_schema<core::AgentKind>());
  out.emplace_back("ArtifactFormat", artifact_format_schema());
  out.emplace_back("InstanceSources", instance_sources_schema());
  add_problem_schemas(out);  // Diagnostic with what it refers to
}

void collect_preview_render_schemas(NamedSchemas& out) {
  add_preview_base(out);
  collect_rendered_artifact_schemas(out);
}

void collect_preview_impact_schemas(NamedSchemas& out) {
  add_preview_base(out);
  out.emplace_back("ImpactPreview", impact_preview_schema());
  change_sets::add_impact_summary_schemas(out);
  change_sets::add_approval_requirement_schemas(out);
}

void collect_preview_validate_schemas(NamedSchemas& out) {
  add_preview_base(out);
  change_sets::add_validation_result_schemas(out);
}

// The chain to keep complete runs from ExplainResult to MatchedLayer and ExplainEntry, from there
// to ProvenanceStep, and on to Directive.
void collect_preview_explain_schemas(NamedSchemas& out) {
  add_preview_base(out);
  out.emplace_back("ExplainResult", explain_result_schema());
  out.push_back(named_enum_schema<core::AgentKind>());
  out.emplace_back("MatchedLayer", matched_layer_schema());
  out.emplace_back("ExplainEntry", explain_entry_schema());
  out.emplace_back("ProvenanceStep", provenance_step_schema());
  out.emplace_back("Directive", directive_schema());
}

}  // namespace td::api::mgmt::previews
