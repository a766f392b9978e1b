#pragma once
// The catalog bundle that fits a rendered artifact's agent version, and
// the bundle's plugin schemas compiled once per process: one registry per
// bundle, so one plugin's schema may refer to another's.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "td-core/result.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/uuid.hpp"
#include "td-render/catalog.hpp"
#include "td-store/catalog.hpp"

namespace td::controllers::changeset {

// The bundle that serves the agent version, by render::match_bundle_version
// (also when the choice is not exact: an older bundle serves).
std::optional<store::CatalogBundleSummary> select_catalog_bundle_for_version(
    std::span<const store::CatalogBundleSummary> bundles, std::string_view agent_version);

// Every schema compiled against the registry of all of them; the first
// one the compiler refuses fails the whole bundle with its text.
td::Result<std::shared_ptr<const render::CatalogSchemaSet>, std::string> compile_plugin_schemas(
    core::AgentKind kind, std::string_view version,
    std::span<const store::PluginSchemaForValidation> rows);

// (bundle id, bundle hash) to the compiled schemas; at most one entry per
// bundle id. The lock is held for one lookup or insertion only.
class PluginSchemaCache {
 public:
  std::shared_ptr<const render::CatalogSchemaSet> find(const core::Uuid& bundle,
                                                       const store::Bytes& hash) const;
  // Drops every entry of the bundle id, then keeps this one.
  void insert(const core::Uuid& bundle, const store::Bytes& hash,
              std::shared_ptr<const render::CatalogSchemaSet> schemas);
  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  std::map<std::pair<core::Uuid, store::Bytes>, std::shared_ptr<const render::CatalogSchemaSet>>
      entries_;
};

PluginSchemaCache& process_plugin_schema_cache();

}  // namespace td::controllers::changeset
