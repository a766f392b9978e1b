#pragma once
// Checking a rendered artifact against a catalog bundle: the plugin
// instances read back out of the text, their options validated against
// the plugin's option schema, violations worded for the spec files, then
// the checks that rest on the schemas' extensions for some kinds.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/diagnostic.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-render/lib.hpp"
#include "td-render/vector_signals.hpp"
#include "td-spec/check/json_schema.hpp"

namespace td::render {

using PluginKey = std::pair<std::string, std::string>;  // section, plugin type

// What one catalog bundle says for one agent kind and version. Shared by
// every check of the agents the bundle fits, from several threads; only
// the cache of compiled schemas changes after it is built.
struct CatalogSchemaSet {
  core::AgentKind kind = core::AgentKind::vector;
  std::string version;
  spec::SchemaResolver resolver;  // reaches the schema compiler unchanged
  std::map<PluginKey, boost::json::value> schemas;
  std::map<PluginKey, PluginSignals> signals;

  // Compiled schemas; the lock is held for one lookup or insertion only.
  mutable std::mutex validators_lock;
  mutable std::map<PluginKey, std::shared_ptr<const spec::CompiledSchema>> validators;
};

// Fills `signals` from the `x-taldrin-signals` extensions of `schemas`.
void collect_catalog_signals(CatalogSchemaSet& set);

// Where a place in the rendered artifact came from in the spec files.
struct OptionLocation {
  std::string file;
  std::string path;
  bool line_found = false;
  std::uint32_t line = 0;
};

// (instance address, key path inside its options) to its spec location.
using OptionLocator = std::function<std::optional<OptionLocation>(
    std::string_view address, const std::vector<std::string>& key_path)>;

core::Diagnostic new_schema_invalid_diagnostic(const CatalogSchemaSet& set, std::string message,
                                               std::string path);

// Every finding, instance by instance, then those of the kind's own
// check. Never fails: every problem is a finding.
std::vector<core::Diagnostic> check_artifact_against_catalog(
    const CatalogSchemaSet& set, std::string_view artifact, const OptionLocator& locator,
    const RendererTable& table = builtin_renderers());

}  // namespace td::render
