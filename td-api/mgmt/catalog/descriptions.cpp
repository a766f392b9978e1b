/*
 * Builds the OpenAPI descriptions of the four catalog reads: each has a function for its operation
 * and one that collects named schemas for it. Operations point at schemas by name only, through
 * schema_ref, so a name has to be spelled the same where it is used and where it is collected. The
 * collectors work as a set: the three operations on a single bundle refer to AgentKind, which is
 * added here by the collector for the bundle list.
 */
#include "td-api/mgmt/catalog/descriptions.hpp"

#include <string>
#include <utility>

#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-core/types/agent_kind.hpp"

namespace td::api::mgmt::catalog {

namespace {

using namespace openapi;

// Used as the description of both list schemas. It is a view, so each use makes the string that
// items_of is given.
constexpr std::string_view ITEMS_TEXT = "An unpaginated list (bounded by configuration).";

// Starts an operation with its 200 answer alone; callers add whatever other statuses apply, as
// of_bundle does with 404.
Operation catalog_operation(std::string id, std::vector<Parameter> parameters, Response ok) {
  Operation op;
  op.id = std::move(id);
  op.parameters = std::move(parameters);
  op.responses = {{"200", std::move(ok)}};
  return op;
}

// In this and the other member lists here, the members that may be null are the ones followed by
// false. Keep the two together when adding a member.
ObjectSchema describe_catalog_bundle_schema() {
  return object_of(
      {{"agent_kind", schema_ref("AgentKind")},
       {"version", typed(Type::string)},
       {"source_version",
        or_null(Type::string, std::nullopt,
                "Exact upstream agent version (e.g. `1.40.2`) from which this bundle was "
                "extracted."),
        false},
       {"catalog_revision",
        with_text(typed(Type::integer, "int32"),
                  "Monotonic revision of curated schemas for this version track.")},
       {"bundle_hash", typed(Type::string)},
       {"contents", schema_ref("BundleContents")},
       {"agents_on_version", typed(Type::integer, "int64")},
       {"imported_at", typed(Type::string, "date-time")}});
}

ObjectSchema bundle_contents_schema() {
  // The modules are listed as plain strings, while the wasm operation's path parameter uses the
  // closed WasmModule list. A new module name therefore changes nothing here but has to be added
  // there.
  return object_of(
      {{"plugins", typed(Type::integer, "int64")},
       {"wasm_modules", ArraySchema{typed(Type::string), std::nullopt}},
       {"validator", or_null(Type::string, std::nullopt, "Name or version of the validator."),
        false}});
}

ObjectSchema plugin_summary_schema() {
  return object_of({{"section", typed(Type::string)},
                    {"plugin", typed(Type::string)},
                    {"description", typed(Type::string)},
                    {"since", or_null(Type::string), false},
                    {"deprecated", typed(Type::boolean)},
                    {"category", or_null(Type::string), false},
                    {"popular", typed(Type::boolean)}});
}

// A plugin's detail is its summary plus four members, joined with allOf. A member added to
// plugin_summary_schema thus appears in the detail as well, and must not be repeated in the list
// below.
Schema plugin_detail_schema() {
  ObjectSchema any_object = typed(Type::object);
  ObjectSchema object_or_null = typed(Type::object);
  // typed() has already put object into the list of types, so adding null makes the schema accept
  // either of the two.
  object_or_null.types.push_back(Type::null);
  ObjectSchema rest = object_of(
      {{"schema", with_text(any_object, "The plugin's JSON Schema.")},
       {"ui_schema",
        with_text(object_or_null,
                  "Normalized and `x-td-*` enriched JSON Schema for UI form generation and "
                  "autocomplete."),
        false},
       {"sample", typed(Type::string)},
       {"docs_md", typed(Type::string)}});
  return AllOfSchema{{schema_ref("PluginSummary"), std::move(rest)}, std::nullopt};
}

// The bundle of the path's kind and version, or 404.
Operation of_bundle(Operation op, std::string what) {
  // The text passed in completes the sentence before its full stop, so it is either empty or
  // starts with a comma: ", or no such plugin in it" gives "no catalog bundle of that kind and
  // version, or no such plugin in it."
  op.responses.emplace("404", problem_response("`not_found`: no catalog bundle of that kind and "
                                               "version" +
                                               std::move(what) + "."));
  return op;
}

// Adds the two schemas that CatalogBundle refers to by name. Without them its references would
// point at nothing.
void add_bundle_refs(NamedSchemas& out) {
  out.push_back(named_enum_schema<core::AgentKind>());
  out.emplace_back("BundleContents", bundle_contents_schema());
}

}  // namespace

// The list covers all bundles and takes no parameters, so there is no single bundle to miss and no
// 404.
Operation describe_list_catalog_bundles_operation() {
  return catalog_operation("listCatalogBundles", {},
                           response_with("Imported catalog bundles per agent kind and version.",
                                         "application/json", schema_ref("Items_CatalogBundle")));
}

Operation describe_list_catalog_plugins_operation() {
  // Section and q are query parameters, as they narrow a list. In getCatalogPlugin the section is
  // part of the path, because there it helps to name one plugin.
  return of_bundle(
      catalog_operation("listCatalogPlugins",
                        {path_parameter("kind", schema_ref("AgentKind")),
                         path_parameter("version", typed(Type::string)),
                         query_parameter("section", typed(Type::string)),
                         query_parameter("q", typed(Type::string))},
                        response_with("Plugins (Telegraf) or input types (Elastic Agent).",
                                      "application/json", schema_ref("Items_PluginSummary"))),
      "");
}

Operation describe_get_catalog_plugin_operation() {
  return of_bundle(catalog_operation("getCatalogPlugin",
                                     {path_parameter("kind", schema_ref("AgentKind")),
                                      path_parameter("version", typed(Type::string)),
                                      path_parameter("section", typed(Type::string)),
                                      path_parameter("plugin", typed(Type::string))},
                                     response_with("Schema, sample and docs.", "application/json",
                                                   schema_ref("PluginDetail"))),
                   ", or no such plugin in it");
}

Operation describe_get_catalog_wasm_operation() {
  Response ok = response_with("WASI command module; immutable, cache by ETag.", "application/wasm",
                              schema_ref("Binary"));
  // The tag is declared on the 200 and again on the 304 below, so a client can learn it from
  // either answer.
  ok.headers["ETag"] = Header{typed(Type::string)};
  Operation op = catalog_operation("getCatalogWasm",
                                   {path_parameter("kind", schema_ref("AgentKind")),
                                    path_parameter("version", typed(Type::string)),
                                    path_parameter("module", schema_ref("WasmModule"))},
                                   std::move(ok));
  // A 304 carries no content, so it is described without a media type or schema.
  Response unchanged = bare_response("`If-None-Match` names the module's ETag.");
  unchanged.headers["ETag"] = Header{typed(Type::string)};
  op.responses.emplace("304", std::move(unchanged));
  // of_bundle takes the operation by value and hands it back, so the result has to be assigned
  // again before the summary is set.
  op = of_bundle(std::move(op), ", or no such module of it");
  op.summary =
      "A wasm module of the bundle, served from the object\n"
      "`catalog/<bundle hash>/wasm/<module>`: the Telegraf parser modules\n"
      "(`parsers`, `parsers-parquet`, docs/agents/telegraf.md §8) or Vector's\n"
      "VRL module (`vrl`, docs/agents/vector.md §8).";
  return op;
}

// No problem schemas are collected, since this operation declares no problem answer. The names
// added by add_bundle_refs go in twice, so the list can hold repeats and its order follows these
// calls.
void collect_list_catalog_bundles_schemas(NamedSchemas& out) {
  out.emplace_back("CatalogBundle", describe_catalog_bundle_schema());
  add_bundle_refs(out);
  out.emplace_back("Items_CatalogBundle", items_of("CatalogBundle", std::string(ITEMS_TEXT)));
  add_bundle_refs(out);
}

void collect_list_catalog_plugins_schemas(NamedSchemas& out) {
  out.emplace_back("PluginSummary", plugin_summary_schema());
  out.emplace_back("Items_PluginSummary", items_of("PluginSummary", std::string(ITEMS_TEXT)));
  add_problem_schemas(out);
}

// PluginSummary is collected here too, because PluginDetail refers to it. The plugin list's
// collector adds the same name, so the two definitions have to stay the same; both come from
// plugin_summary_schema.
void collect_get_catalog_plugin_schemas(NamedSchemas& out) {
  out.emplace_back("PluginDetail", plugin_detail_schema());
  out.emplace_back("PluginSummary", plugin_summary_schema());
  add_problem_schemas(out);
}

void collect_get_catalog_wasm_schemas(NamedSchemas& out) {
  out.emplace_back("Binary", typed(Type::string, "binary"));
  // An ObjectSchema serves for a string as well; it is held in a variable so that the description
  // and the allowed values can be set on it.
  ObjectSchema module = typed(Type::string);
  module.description =
      "A module a bundle carries: `parsers` and `parsers-parquet` (Telegraf), `vrl` (Vector).";
  // These are the only values the path parameter allows. The description above names the same
  // three in prose, so a change to one needs a change to the other.
  for (const char* name : {"parsers", "parsers-parquet", "vrl"})
    module.enumeration.emplace_back(name);
  out.emplace_back("WasmModule", std::move(module));
  add_problem_schemas(out);
}

}  // namespace td::api::mgmt::catalog
