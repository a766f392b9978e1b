/*
 * Reads the plugin instances back out of a rendered artifact and turns each mismatch with the
 * catalog's schemas into a diagnostic. An instance's section and type form the key that finds its
 * compiled validator, or else the schema to compile and cache. Violations are worded, given a
 * place in the spec files if the locator knows one, and collected in instance order. A check
 * chosen by agent kind then adds its own findings from the same artifact and set. The signals must
 * be collected before the Vector check can use them.
 */
#include "td-render/catalog.hpp"

#include <fmt/format.h>

#include "td-alloy/checks.hpp"
#include "td-render/elastic_outputs.hpp"
#include "td-render/plain.hpp"

namespace td::render {

namespace {

std::shared_ptr<const spec::CompiledSchema> cached_validator(const CatalogSchemaSet& set,
                                                             const PluginKey& key) {
  // The shared_ptr is copied out under the lock, so the validator stays alive for its user even if
  // another thread replaces the map entry.
  std::lock_guard lock(set.validators_lock);
  auto it = set.validators.find(key);
  return it == set.validators.end() ? nullptr : it->second;
}

}  // namespace

// Writes to the set without a lock, so call it before the set is shared between threads. A schema
// that yields no signals gets no entry.
void collect_catalog_signals(CatalogSchemaSet& set) {
  set.signals.clear();
  for (const auto& [key, schema] : set.schemas)
    if (auto signals = plugin_signals_of_schema(schema))
      set.signals.emplace(key, std::move(*signals));
}

// File and line stay unset here; path is the instance address, or empty when the finding concerns
// the whole text.
core::Diagnostic new_schema_invalid_diagnostic(const CatalogSchemaSet& set, std::string message,
                                               std::string path) {
  core::Diagnostic d;
  d.level = core::Level::schema;
  d.severity = core::Severity::error;
  d.code = "schema.invalid";
  d.message = std::move(message);
  d.path = std::move(path);
  d.agent_kind = std::string(core::enum_text(set.kind));
  d.agent_version = set.version;
  return d;
}

std::vector<core::Diagnostic> check_artifact_against_catalog(const CatalogSchemaSet& set,
                                                             std::string_view artifact,
                                                             const OptionLocator& locator,
                                                             const RendererTable& table) {
  std::vector<core::Diagnostic> out;
  // With no schemas the artifact is not even read, so unreadable text gives no finding either.
  if (set.schemas.empty()) return out;

  const AgentKindRenderer* renderer = table.find(set.kind);
  if (renderer == nullptr) {
    // Without a renderer nothing can be read back; say so once, like a
    // text that does not read.
    out.push_back(
        new_schema_invalid_diagnostic(set, missing_renderer_diagnostic(set.kind).message, ""));
    return out;
  }
  auto instances = renderer->read_instances(artifact, set.version);
  // Returning here also skips the kind's own check at the end.
  if (!instances) {
    out.push_back(new_schema_invalid_diagnostic(set, instances.error(), ""));
    return out;
  }

  for (const auto& instance : *instances) {
    auto emit = [&](std::string message, const std::vector<std::string>& key_path) {
      auto d = new_schema_invalid_diagnostic(set, std::move(message), instance.address);
      // Without a locator, or when it does not know the place, the finding keeps the instance
      // address as its path.
      if (locator) {
        if (auto location = locator(instance.address, key_path)) {
          d.file = location->file;
          d.path = location->path;
          if (location->line_found) d.line = location->line;
        }
      }
      out.push_back(std::move(d));
    };
    const PluginKey key{instance.section, instance.plugin_type};
    auto validator = cached_validator(set, key);
    if (validator == nullptr) {
      auto schema = set.schemas.find(key);
      if (schema == set.schemas.end()) {
        // An instance without an unknown_message is skipped silently when its type has no schema.
        if (instance.unknown_message) emit(*instance.unknown_message, {});
        continue;
      }
      auto compiled = spec::compile_json_schema(schema->second, set.resolver);
      if (compiled) {
        // Compiling happens outside the lock, so two threads may compile the same schema at once.
        // The later insertion replaces the earlier one, and both results stay usable.
        std::lock_guard lock(set.validators_lock);
        set.validators.insert_or_assign(key, *compiled);
      }
      if (!compiled) {
        // Not cached: the next instance of the type compiles again.
        if (instance.unknown_message)
          emit(fmt::format("schema of {}.{}: {}", instance.section, instance.plugin_type,
                           compiled.error().message),
               {});
        continue;
      }
      validator = *compiled;
    }
    // Comes after the lookup, so an instance without options can still be reported for an unknown
    // type or a schema that does not compile.
    if (!instance.options) continue;
    auto schema = set.schemas.find(key);
    const boost::json::value* plugin_schema =
        schema == set.schemas.end() ? nullptr : &schema->second;
    for (const auto& violation : spec::validate_json_schema(*validator, *instance.options)) {
      auto text = describe_schema_violation(violation, instance.label, plugin_schema);
      // An empty key path makes the locator place the finding at the codec itself; the message
      // still names the option.
      if (instance.section == "codec") text.key_path.clear();
      emit(std::move(text.message), text.key_path);
    }
  }

  // Runs after every successful read, even when the list of instances is empty.
  switch (set.kind) {
    case core::AgentKind::vector: {
      auto lookup = [&](std::string_view section,
                        std::string_view type) -> std::optional<PluginSignals> {
        auto it = set.signals.find(PluginKey{std::string(section), std::string(type)});
        if (it == set.signals.end()) return std::nullopt;
        return it->second;
      };
      for (auto& d : check_vector_signals(artifact, set.version, lookup))
        out.push_back(std::move(d));
      break;
    }
    case core::AgentKind::elastic_agent: {
      // An input type without a schema gives nullopt, which keeps it distinct from a schema's own
      // answer.
      auto lookup = [&](std::string_view type) -> std::optional<std::vector<std::string>> {
        auto it = set.schemas.find(PluginKey{"inputs", std::string(type)});
        if (it == set.schemas.end()) return std::nullopt;
        return output_types_of_schema(it->second);
      };
      for (auto& d : check_elastic_output_types(artifact, set.version, lookup))
        out.push_back(std::move(d));
      break;
    }
    case core::AgentKind::alloy: {
      auto lookup = [&](std::string_view name) -> const boost::json::value* {
        auto it = set.schemas.find(PluginKey{"components", std::string(name)});
        return it == set.schemas.end() ? nullptr : &it->second;
      };
      for (auto& d : alloy::check_alloy_component_schema(artifact, set.version, lookup)) {
        // Kind and version are set here so that these findings carry the same agent as the ones
        // built above.
        d.agent_kind = std::string(core::enum_text(core::AgentKind::alloy));
        d.agent_version = set.version;
        out.push_back(std::move(d));
      }
      break;
    }
    default: break;
  }
  return out;
}

}  // namespace td::render
