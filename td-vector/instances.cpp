/*
 * Parses a rendered Vector artifact and answers questions about it without changing it. One query
 * turns each user component into an instance for the catalog checks and gathers the remaining
 * top-level keys into a final global instance; the other searches the transforms for one that tags
 * a given pipeline input. They treat bad UTF-8 differently: the first repairs it and carries on,
 * the second answers false.
 */
#include "td-vector/instances.hpp"

#include <array>

#include <fmt/format.h>

#include "td-core/json_write.hpp"
#include "td-core/record/toml.hpp"
#include "td-core/toml_read.hpp"
#include "td-core/unicode.hpp"
#include "td-vector/serve.hpp"
#include "td-vector/topology.hpp"

namespace td::vector {

td::Result<std::vector<spec::RenderInstance>, std::string> vector_render_instances(
    std::string_view artifact, std::string_view agent_version) {
  auto doc = core::read_toml(core::to_valid_utf8(artifact));
  if (!doc)
    return std::unexpected(fmt::format("rendered TOML does not parse: {}", doc.error().message));
  std::vector<spec::RenderInstance> out;
  for (std::string_view section :
       std::array<std::string_view, 4>{"sources", "transforms", "sinks", "enrichment_tables"}) {
    const auto* table = doc->get_as<toml::table>(section);
    if (table == nullptr) continue;
    for (const auto& [key, node] : *table) {
      const std::string id(key.str());
      if (id.starts_with("taldrin")) continue;
      // Stays empty when the entry is not a table or its type is not a string; the instance is
      // still added, so the checks get to see it.
      std::string type;
      if (const auto* entry = node.as_table())
        if (const auto* t = entry->get_as<std::string>("type")) type = t->get();
      out.push_back(spec::new_render_instance(
          section, type, fmt::format("{}.{}", section, id), core::toml_to_json(node),
          fmt::format("{}.{} ({})", section, id, type),
          fmt::format("unknown component type {}.{} in Vector {}", section, type, agent_version)));
    }
  }
  toml::table global;
  for (const auto& [key, node] : *doc)
    if (!is_vector_section(key.str())) global.insert(key, node);
  // Added even when no global keys exist, so a successful result has at least one element.
  out.push_back(spec::new_static_render_instance("global", "options", "settings.global",
                                                 core::toml_to_json(global), "global options"));
  return out;
}

bool artifact_has_input_tags(std::string_view artifact, std::string_view pipeline,
                             std::string_view input) {
  if (!core::is_valid_utf8(artifact)) return false;
  auto doc = core::read_toml(artifact);
  if (!doc) return false;
  const auto* transforms = doc->get_as<toml::table>("transforms");
  if (transforms == nullptr) return false;
  // Both names are quoted as JSON once, before the loop, because the comparison takes them in that
  // form.
  std::string p;
  std::string i;
  core::append_json_string(p, pipeline);
  core::append_json_string(i, input);
  for (const auto& [key, node] : *transforms) {
    const auto* component = node.as_table();
    if (component != nullptr && source_sets_input_tags(*component, p, i)) return true;
  }
  return false;
}

}  // namespace td::vector
