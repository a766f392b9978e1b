#pragma once
// The catalog's answer records: a bundle with what it holds and how many
// of the caller's agents run its version, a plugin's summary and its
// detail, and the query of the plugin list. Written as compact JSON with
// every member present, absent values as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-core/record/core.hpp"
#include "td-store/catalog.hpp"

namespace td::api::mgmt::catalog {

// The plugin list's query: an exact section, and a text searched in the
// plugin's name and description. Other keys are ignored; a key given twice
// is refused.
struct PluginListQuery {
  std::optional<std::string> section;
  std::optional<std::string> q;
  static constexpr auto describe() {
    using core::field;
    return core::record<PluginListQuery>("PluginListQuery", {},
                                         field("section", &PluginListQuery::section),
                                         field("q", &PluginListQuery::q));
  }
};

// "validator": a text, or an object's "name" when it has one, else its
// "version", each only when a text; else none.
std::optional<std::string> bundle_validator(const boost::json::value& contents);

// {agent_kind, version, source_version, catalog_revision, bundle_hash,
//  contents: {plugins, wasm_modules, validator}, agents_on_version,
//  imported_at}
boost::json::object make_catalog_bundle_record(const store::CatalogBundleRecord& bundle,
                                               std::int64_t plugins,
                                               std::int64_t agents_on_version);

// {section, plugin, description, since, deprecated, category, popular}
boost::json::object summarize_plugin(const store::PluginSchemaRecord& row);
// The summary, then schema, ui_schema, sample and docs_md (empty texts for
// none).
boost::json::object plugin_detail(const store::PluginSchemaRecord& row,
                                  const boost::json::value& ui_schema);

// The summaries of the rows (in their order) of the section, when one is
// given, whose name or description holds the search text (trimmed, in any
// letter case; an empty text searches nothing).
boost::json::array list_plugin_summaries(const std::vector<store::PluginSchemaRecord>& rows,
                                         const PluginListQuery& query);

// {"items": [...]}
boost::json::object items_envelope(boost::json::array items);

}  // namespace td::api::mgmt::catalog
