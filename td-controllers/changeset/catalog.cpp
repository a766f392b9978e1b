/*
 * Picks the catalog bundle for an agent version, compiles a bundle's plugin schemas against one
 * shared registry, and keeps the compiled sets in a map guarded by a mutex. A caller selects a
 * bundle, looks it up by id and hash, and on a miss compiles the rows and inserts the result. Sets
 * are handed out as shared pointers to const, so they can be used after the lock is released.
 */
#include "td-controllers/changeset/catalog.hpp"

#include <utility>

#include "td-render/reconcile/flags.hpp"

namespace td::controllers::changeset {

std::optional<store::CatalogBundleSummary> select_catalog_bundle_for_version(
    std::span<const store::CatalogBundleSummary> bundles, std::string_view agent_version) {
  // Built in the order of bundles, so the index that the match returns is valid for both lists.
  std::vector<std::string> versions;
  versions.reserve(bundles.size());
  for (const auto& bundle : bundles) versions.push_back(bundle.version);
  auto choice = render::match_bundle_version(versions, agent_version);
  if (!choice) return std::nullopt;
  return bundles[choice->index];
}

td::Result<std::shared_ptr<const render::CatalogSchemaSet>, std::string> compile_plugin_schemas(
    core::AgentKind kind, std::string_view version,
    std::span<const store::PluginSchemaForValidation> rows) {
  // A schema with a text `$id` is known by it, any other by its plugin.
  auto registry = std::make_shared<std::map<std::string, boost::json::value, std::less<>>>();
  // The registry is filled before the first compilation, so a schema may refer to one that comes
  // later in rows. Of two rows with the same key the later one wins.
  for (const auto& row : rows) {
    const auto* object = row.schema.if_object();
    const auto* id = object ? object->if_contains("$id") : nullptr;
    if (id != nullptr && id->is_string())
      registry->insert_or_assign(std::string(id->get_string()), row.schema);
    else
      registry->insert_or_assign("plugin:" + row.section + "/" + row.plugin, row.schema);
  }
  auto set = std::make_shared<render::CatalogSchemaSet>();
  set->kind = kind;
  set->version = std::string(version);
  // The lambda shares ownership of the registry, so the resolver still works after this function
  // has returned.
  set->resolver = [registry](std::string_view uri) -> std::optional<boost::json::value> {
    auto found = registry->find(uri);
    if (found == registry->end()) return std::nullopt;
    return found->second;
  };
  for (const auto& row : rows) {
    auto compiled = spec::compile_json_schema(row.schema, set->resolver);
    if (!compiled) return std::unexpected(compiled.error().message);
    render::PluginKey key{row.section, row.plugin};
    set->schemas.insert_or_assign(key, row.schema);
    set->validators.insert_or_assign(std::move(key), std::move(*compiled));
  }
  render::collect_catalog_signals(*set);
  return std::shared_ptr<const render::CatalogSchemaSet>(std::move(set));
}

std::shared_ptr<const render::CatalogSchemaSet> PluginSchemaCache::find(
    const core::Uuid& bundle, const store::Bytes& hash) const {
  std::lock_guard guard(lock_);
  auto found = entries_.find({bundle, hash});
  return found == entries_.end() ? nullptr : found->second;
}

void PluginSchemaCache::insert(const core::Uuid& bundle, const store::Bytes& hash,
                               std::shared_ptr<const render::CatalogSchemaSet> schemas) {
  std::lock_guard guard(lock_);
  // Dropping the bundle's entries first also makes the emplace below take effect when the same
  // hash is inserted again; otherwise it would keep the old value.
  std::erase_if(entries_, [&](const auto& entry) { return entry.first.first == bundle; });
  entries_.emplace(std::make_pair(bundle, hash), std::move(schemas));
}

std::size_t PluginSchemaCache::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

PluginSchemaCache& process_plugin_schema_cache() {
  static PluginSchemaCache cache;
  return cache;
}

}  // namespace td::controllers::changeset
