/*
 * Builds the OpenAPI text of four routes: the catalog bundle upload, the Telegraf parse, the
 * configuration import and the VRL run. Each route has a pair of functions that routes.cpp hands
 * to the router in one call: one returns the Operation, the other appends the component schemas
 * that the Operation names. Bodies and answers point at schemas by string, so a name given to
 * `schema_ref` or `json_body` has to match a registered one exactly. Nothing here reads a request
 * or keeps state, and limits and defaults quoted in the texts are copies of constants kept
 * elsewhere.
 */
#include "td-api/mgmt/tools/descriptions.hpp"

#include <string>
#include <utility>

#include "td-api/mgmt/events/routes.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/openapi/record_schemas.hpp"
#include "td-core/api/config_import.hpp"
#include "td-core/api/wasm_tools.hpp"

namespace td::api::mgmt::tools {

using namespace openapi;

namespace {

// Shorthand for a string field. Called without an argument it leaves the description unset, which
// suits fields whose name says enough.
ObjectSchema text(std::optional<std::string> description = std::nullopt) {
  ObjectSchema s = typed(Type::string);
  s.description = std::move(description);
  return s;
}

// With an empty type list the schema sets no type, so an object, a number or null all fit. The VRL
// schemas use it for events and outputs, which may be any JSON value.
ObjectSchema any_value(std::optional<std::string> description = std::nullopt) {
  ObjectSchema s{.types = {}};
  s.description = std::move(description);
  return s;
}

// An error answer in the problem+json media type. It refers to `Problem` by name only, so the
// collector of a route that uses it has to register that schema; the Telegraf, import and VRL
// collectors do so through `add_problem_schemas`.
Response problem_answer(std::string description) {
  return response_with(std::move(description), "application/problem+json", schema_ref("Problem"));
}

// A problem answer that also carries `Retry-After`, described as an integer because HTTP's delay
// form of that header is a number of seconds. It serves the 503 of the two routes that run a
// module.
Response overloaded_answer(std::string description) {
  Response r = problem_answer(std::move(description));
  r.headers["Retry-After"] = Header{typed(Type::integer)};
  return r;
}

}  // namespace

// The request body is put together by hand because it is raw bytes, not JSON. The 202 means
// accepted, not imported: the handler stores the bundle and queues the import. For the 202 and 403
// only the shared component's name (`first`) is used. The 413 is plain text and not a problem
// document because the listener refuses the body before the handler runs, and `plain_body_limit`
// in routes.cpp writes that answer.
Operation describe_upload_catalog_bundle_operation() {
  RequestBody body;
  body.required = true;
  body.content.set("application/octet-stream", Content{schema_ref("Binary")});
  Operation op{.id = "importCatalogBundle",
               .description = "Import a signed bundle for all tenants. Bundles that no trusted key "
                              "verifies are rejected.",
               .parameters = {Parameter{
                   .name = "Idempotency-Key",
                   .location = ParameterLocation::header,
                   .description = "Kept 24 h per principal and tenant (see the API conventions).",
                   .schema = typed(Type::string)}},
               .request_body = std::move(body),
               .responses = {{"202", response_ref(accepted_response().first)},
                             {"403", response_ref(forbidden_response().first)},
                             {"413", response_with("The bundle is larger than 1 GiB (1073741824 "
                                                   "bytes), in plain text.",
                                                   "text/plain", typed(Type::string))}}};
  return op;
}

// Registers `Binary`, the name the upload's request body refers to, as a string of format
// `binary`; the rest is left to the helper of the events routes.
void collect_upload_catalog_bundle_schemas(NamedSchemas& out) {
  out.emplace_back("Binary", typed(Type::string, "binary"));
  events::operation_schemas(out);
}

// The 503 text gives the smaller of two bounds: with a `pool_size` of 20, half is 10, but on a
// machine with 4 CPUs twice the CPUs is 8, so 8 parses run at once. The 10 s repeats `PERMIT_WAIT`
// from modules.hpp by hand, here and in the VRL description, so a change to the constant needs
// both texts changed.
Operation describe_telegraf_parse_operation() {
  return Operation{
      .id = "telegrafParse",
      .request_body = json_body("TelegrafParseRequest"),
      .responses = {
          {"200", response_with("Parsed metrics per sample.", "application/json",
                                schema_ref("TelegrafParseResult"))},
          {"422", problem_answer("`parse.rejected`: the module refused the request as a whole "
                                 "(a parser it does not have, a configuration that does not "
                                 "read).")},
          {"503", overloaded_answer(
                      "`overloaded`: the replica's parses stayed busy for 10 s: it runs as many at "
                      "once as half its blocking threads (10 with the default `pool_size` of "
                      "20), or twice its CPUs where that is fewer.")}}};
}

// Covers the three names the operation uses: the request, the result, and `Problem` for its 422
// and 503.
void collect_telegraf_parse_schemas(NamedSchemas& out) {
  add_telegraf_parse_request_schemas(out);
  add_telegraf_parse_result_schemas(out);
  add_problem_schemas(out);
}

// The diagnostic codes listed under 422 are the ones `import_config` sets in import_config.cpp; a
// new code there belongs in this text too. No 503 is described, since the route runs on the
// blocking pool without asking for a run permit.
Operation describe_import_config_operation() {
  return Operation{
      .id = "importConfig",
      .description = "Convert one Telegraf, Vector, Logstash, Alloy, Filebeat or Winlogbeat config "
                     "file into a layer, as `taldctl import KIND` does (docs/agents/telegraf.md "
                     "§9, vector.md §9, logstash.md §8, alloy.md §9, elastic-agent.md §11). "
                     "Stores nothing.",
      .request_body = json_body("ImportRequest"),
      .responses = {
          {"200", response_with("The layer, the files it brings and the converter's warnings.",
                                "application/json", schema_ref("ImportResult"))},
          {"422", problem_answer("`import`: the file does not parse (diagnostic `import.parse`, "
                                 "with `line` where the parser names one), has nothing to "
                                 "import (`import.empty`), gives a path that is no spec path "
                                 "(`import.path`) or a layer that cannot be written as TOML "
                                 "(`import.write`).")}}};
}

// Entries that end in `false` are the ones a client may leave out; the others are required. The
// defaults quoted for `precedence` and `prefix` are applied by `import_config`, not by the schema,
// so the two places have to agree.
void collect_import_config_schemas(NamedSchemas& out) {
  ObjectSchema request = object_of(
      {{"kind", schema_ref("ImportKind")},
       {"file_name", text("Names the layer: its stem becomes `metadata.name` `imported-<stem>` and "
                          "the file\n`<prefix>/<stem>.toml`. For Vector the extension picks the "
                          "format (`.toml`, `.json`, others\nYAML).")},
       {"config", text("The config file; a JSON string, so within the string length limit "
                       "(spec-format.md §1.1).")},
       {"owner", text("Owner team slug.")},
       {"selector",
        OneOfSchema{{schema_ref("Selector"),
                     text("The short form, as in a query: `env=prod,tier in (web,api)`; empty "
                          "text selects every host."),
                     typed(Type::null)},
                    "The long form or the short text. Absent: every host."},
        false},
       {"precedence", or_null(Type::integer, "int64", "Default 400."), false},
       {"prefix", or_null(Type::string, {}, "Default `layers/imported`."), false},
       {"support_escapes",
        with_text(typed(Type::boolean),
                  "Logstash: the config is read with `config.support_escapes: true`."),
        false}});
  // Closing the request means that properties beyond the listed ones do not fit the schema, so a
  // misspelt option does not pass as an absent one. The result schema is left open.
  request.closed = true;
  out.emplace_back("ImportRequest", std::move(request));
  // Derived from the C++ enum, so the list of kinds follows the type; it already comes as a name
  // with its schema, hence `push_back`.
  out.push_back(named_enum_schema<api::ImportKind>());
  // The long form of `selector` in the request; it refers to further schemas in turn, which the
  // next call registers.
  out.emplace_back("Selector", selector_schema());
  add_selector_requirement_dependencies(out);
  // No entry here ends in `false`, so all six fields are described as present even when a list is
  // empty, as `files` may be for kinds that bring none.
  out.emplace_back(
      "ImportResult",
      object_of({{"path", text()},
                 {"content", text("Canonical TOML of the Layer. A file that does not read back as a "
                                  "spec file (one outside `layers/`, for one) is as written, "
                                  "with the reader's findings in `warnings`.")},
                 {"instances", ArraySchema{typed(Type::string), "Keys of the instances in the layer."}},
                 {"files", ArraySchema{schema_ref("ImportedFile"),
                                       "Filebeat, Winlogbeat: the Routes of the outputs and the "
                                       "Secrets of their credentials."}},
                 {"secrets", ArraySchema{typed(Type::string), "Secrets whose value has to be set."}},
                 {"warnings", ArraySchema{schema_ref("Diagnostic"), std::nullopt}}},
                "The layer an imported config becomes."));
  // The item type of `files` above.
  out.emplace_back("ImportedFile", imported_file_schema());
  add_problem_schemas(out);
}

// A program that does not compile is still a 200, with `compiled` false and the reasons in
// `diagnostics`. The 422 is kept for a request the module refuses as a whole, and the 404 for a
// version no bundle serves.
Operation describe_vector_vrl_operation() {
  return Operation{
      .id = "vectorVrl",
      .description = "Run a VRL program against events with the `vector-vrl` module of the Vector "
                     "version's catalog bundle (exact, else the nearest older one; "
                     "docs/agents/vector.md §8).",
      .request_body = json_body("VectorVrlRequest"),
      .responses = {
          {"200", response_with("Diagnostics and, if the program compiles, one result per event.",
                                "application/json", schema_ref("VrlResponse"))},
          {"404", problem_answer("No catalog bundle with a VRL module for this Vector version.")},
          {"422", problem_answer("`vrl.rejected`: the module refused the request as a whole "
                                 "(unknown timezone, invalid `default_time`).")},
          {"503", overloaded_answer(
                      "`overloaded`: the replica's previews stayed busy for 10 s: it runs as many at "
                      "once as half its blocking threads (10 with the default `pool_size` of "
                      "20), or twice its CPUs where that is fewer.")}}};
}

void collect_vector_vrl_schemas(NamedSchemas& out) {
  // Built ahead of the request because it needs `additional_properties`, which the short helpers
  // do not set; it is then moved into the field list.
  ObjectSchema tables = typed(Type::object);
  tables.description =
      "Enrichment tables by name, each a list of rows (objects of their\ncolumns), for "
      "`get_enrichment_table_record` and\n`find_enrichment_table_records`.";
  // Table names are chosen by the client, so they cannot be listed as properties. Each key maps to
  // an array of row objects, as in `{"hosts": [{"name": "a", "tier": "web"}]}`.
  tables.additional_properties = Schema(ArraySchema{typed(Type::object), std::nullopt});
  ObjectSchema request = object_of(
      {{"vector_version", text()},
       {"program", text("The VRL program, as in a `remap` transform's `source`.")},
       {"events", ArraySchema{any_value(), "Events, each a JSON value."}},
       {"default_time", or_null(Type::string, {}, "RFC 3339; `now()` returns it. Default: the "
                                                  "request time."),
        false},
       {"timezone",
        or_null(Type::string, {}, "For time functions without an explicit zone. Default `UTC`."),
        false},
       {"enrichment_tables", std::move(tables), false}});
  // Has to come before the move on the next line, which leaves `request` with nothing to rely on.
  request.closed = true;
  out.emplace_back("VectorVrlRequest", std::move(request));
  // `integer_schema` takes a pointer to the member, so the described integer follows the type of
  // the C++ field. `diagnostics`, `diagnostics_text` and `results` may be missing, and a client
  // should not count on an empty list in their place.
  out.emplace_back(
      "VrlResponse",
      object_of({{"abi", integer_schema(&VrlResponse::abi)},
                 {"vector_version", text()},
                 {"vrl_version", text()},
                 {"compiled", with_text(typed(Type::boolean),
                                        "False when the program does not compile; `results` is "
                                        "then empty.")},
                 {"diagnostics", ArraySchema{schema_ref("VrlDiagnostic"),
                                             "Compile errors, or warnings of a program that "
                                             "compiles."},
                  false},
                 {"diagnostics_text", text("The diagnostics as `vector vrl` prints them."), false},
                 {"results", ArraySchema{schema_ref("VrlResult"), std::nullopt}, false}}));
  // The item type of `diagnostics`. `code` is the bare number without the letter, so a client that
  // shows it in VRL's own form puts the `E` back.
  out.emplace_back(
      "VrlDiagnostic",
      object_of({{"severity", text("`error`, `warning` or `note`.")},
                 {"code", integer_schema(&VrlDiagnostic::code, "VRL error code (`E105` is 105).")},
                 {"message", text()},
                 {"labels", ArraySchema{schema_ref("VrlLabel"), std::nullopt}, false},
                 {"notes", ArraySchema{typed(Type::string), std::nullopt}, false}}));
  // Offsets count bytes, not characters. In the program `"é" + x` the `x` is character 6 counted
  // from 0 but byte 7, because `é` takes two bytes in UTF-8.
  out.emplace_back("VrlLabel",
                   object_of({{"message", text()},
                              {"primary", typed(Type::boolean)},
                              {"start", integer_schema(&VrlLabel::start,
                                                       "Byte offsets into the program.")},
                              {"end", integer_schema(&VrlLabel::end)}}));
  // Left without a type because a program may turn an event into something other than an object.
  ObjectSchema output = any_value();
  ObjectSchema error = or_null(Type::string);
  // The three outcomes of an event are told apart by `dropped` and `error`: an aborted event has
  // `dropped` true, a failed one has `error` set and passes on as it came in, and otherwise
  // `output` is what the program made of it.
  out.emplace_back(
      "VrlResult",
      object_of({{"event", any_value()},
                 {"output", std::move(output), false},
                 {"dropped", typed(Type::boolean)},
                 {"error", std::move(error), false}},
                "One event through the program, with `remap`'s defaults: an aborted event\nis "
                "dropped, a failed one passes on unchanged with the error."));
  // Supplies `Problem` for the 404, 422 and 503 answers.
  add_problem_schemas(out);
}

}  // namespace td::api::mgmt::tools
