/*
 * Turns stored catalog rows into the JSON objects the catalog routes answer with, and applies the
 * plugin list's query in memory. Manifests and schemas are free-form JSON, so lookups in them go
 * through helpers that turn a missing or wrongly typed value into nothing rather than an error.
 * The plugin detail extends the summary, and the list filter searches the summary it has just
 * built. Boost.JSON objects keep insertion order, so the order of the assignments is the order
 * clients receive.
 */
#include "td-api/mgmt/catalog/records.hpp"

#include <utility>

#include "td-core/api/catalog_bundles.hpp"
#include "td-core/encoding.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/time.hpp"
#include "td-core/unicode.hpp"

namespace td::api::mgmt::catalog {

namespace {

namespace json = boost::json;

// Gives null for a value that is not an object as well as for a missing key, so a schema such as
// `true` can be probed without a type check.
const json::value* member(const json::value& value, std::string_view key) {
  const auto* o = value.if_object();
  return o == nullptr ? nullptr : o->if_contains(key);
}

// Accepts the null that member returns, so the two calls chain.
std::optional<std::string> text_of(const json::value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

json::value or_null(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

}  // namespace

std::optional<std::string> bundle_validator(const json::value& contents) {
  const auto* validator = member(contents, "validator");
  if (validator == nullptr) return std::nullopt;
  if (validator->is_string()) return std::string(validator->get_string());
  if (!validator->is_object()) return std::nullopt;
  // A "name" that is present decides alone: for {"name":7,"version":"1"} the result is none, and
  // the version is not tried.
  if (const auto* name = member(*validator, "name")) return text_of(name);
  return text_of(member(*validator, "version"));
}

json::object make_catalog_bundle_record(const store::CatalogBundleRecord& bundle,
                                        std::int64_t plugins, std::int64_t agents_on_version) {
  json::object contents;
  contents["plugins"] = plugins;
  json::array modules;
  for (auto& name : bundle_wasm_module_names(bundle.contents))
    modules.emplace_back(std::move(name));
  contents["wasm_modules"] = std::move(modules);
  contents["validator"] = or_null(bundle_validator(bundle.contents));

  json::object o;
  o["agent_kind"] = core::enum_text(bundle.agent_kind);
  o["version"] = bundle.version;
  o["source_version"] = or_null(bundle.source_version);
  o["catalog_revision"] = bundle.catalog_revision;
  o["bundle_hash"] = core::hex_encode(bundle.bundle_hash);
  o["contents"] = std::move(contents);
  o["agents_on_version"] = agents_on_version;
  o["imported_at"] = core::format_rfc3339(bundle.imported_at);
  return o;
}

json::object summarize_plugin(const store::PluginSchemaRecord& row) {
  json::object o;
  o["section"] = row.section;
  o["plugin"] = row.plugin;
  o["description"] = text_of(member(row.schema, "description")).value_or(std::string());
  // Presence decides here, not type: "x-since":3 beside "since":"1.0" hides the latter and yields
  // null.
  const json::value* since = member(row.schema, "x-since");
  if (since == nullptr) since = member(row.schema, "since");
  o["since"] = or_null(text_of(since));
  const json::value* deprecated = member(row.schema, "deprecated");
  // A JSON true is required; the text "true" or a number counts as not deprecated.
  o["deprecated"] = deprecated != nullptr && deprecated->is_bool() && deprecated->get_bool();
  o["category"] = or_null(row.category);
  o["popular"] = row.popular;
  return o;
}

json::object plugin_detail(const store::PluginSchemaRecord& row, const json::value& ui_schema) {
  json::object o = summarize_plugin(row);
  o["schema"] = row.schema;
  o["ui_schema"] = ui_schema;
  o["sample"] = row.sample.value_or(std::string());
  o["docs_md"] = row.docs_md.value_or(std::string());
  return o;
}

json::array list_plugin_summaries(const std::vector<store::PluginSchemaRecord>& rows,
                                  const PluginListQuery& query) {
  std::string search;
  // Lowered once for the whole loop. A text of blanks trims to empty, which switches the search
  // off.
  if (query.q) search = core::to_lower(core::trim_white_space(*query.q));
  json::array out;
  for (const auto& row : rows) {
    if (query.section && *query.section != row.section) continue;
    json::object summary = summarize_plugin(row);
    // summarize_plugin stores a string under "description" even when the schema has none, so
    // get_string cannot meet another type here.
    if (!search.empty() && core::to_lower(row.plugin).find(search) == std::string::npos &&
        core::to_lower(summary.at("description").get_string()).find(search) == std::string::npos)
      continue;
    out.emplace_back(std::move(summary));
  }
  return out;
}

json::object items_envelope(json::array items) {
  json::object o;
  o["items"] = std::move(items);
  return o;
}

}  // namespace td::api::mgmt::catalog
