#include "td-spec/compose/outputs.hpp"

#include <algorithm>
#include <set>

#include "td-spec/objects/values.hpp"

namespace td::spec {

namespace {

// "{prefix}.{rest}.{route}" when the plugin text is the prefix, a dot and
// the rest; which is the plugin text, ".", and the route name.
std::optional<std::string> prefixed_id(std::string_view prefix, std::string_view plugin,
                                       std::string_view route) {
  if (plugin.size() <= prefix.size() || !plugin.starts_with(prefix) ||
      plugin[prefix.size()] != '.') {
    return std::nullopt;
  }
  std::string id(plugin);
  id += '.';
  id += route;
  return id;
}

}  // namespace

Result<std::optional<std::vector<std::string>>> validate_use_outputs(
    const boost::json::object& options) {
  const auto* single = options.if_contains("use_output");
  const auto* several = options.if_contains("use_outputs");
  if (single != nullptr && several != nullptr)
    return fail("give use_output or use_outputs, not both");
  if (single != nullptr) {
    if (!single->is_string()) return fail("use_output is a route name");
    return std::vector<std::string>{std::string(single->get_string())};
  }
  if (several == nullptr) return std::optional<std::vector<std::string>>{};
  const auto* array = several->if_array();
  if (array == nullptr || array->empty())
    return fail("use_outputs is a non-empty list of route names");
  std::vector<std::string> names;
  names.reserve(array->size());
  for (const auto& element : *array) {
    if (!element.is_string()) return fail("use_outputs is a non-empty list of route names");
    names.emplace_back(element.get_string());
  }
  std::set<std::string_view> seen;
  for (const auto& name : names) {
    if (!seen.insert(name).second) return fail("use_outputs names a route twice");
  }
  return names;
}

std::string remote_write_component_id(std::string_view name) {
  return "prometheus.remote_write." + dashes_to_underscores(name);
}

std::optional<std::string> output_component_id(core::AgentKind kind, std::string_view route_name,
                                               const boost::json::object& output) {
  const auto* plugin_value = output.if_contains("plugin");
  if (plugin_value == nullptr || !plugin_value->is_string()) return std::nullopt;
  std::string_view plugin = plugin_value->get_string();
  switch (kind) {
    case core::AgentKind::telegraf: return prefixed_id("outputs", plugin, route_name);
    case core::AgentKind::vector: return prefixed_id("sinks", plugin, route_name);
    case core::AgentKind::logstash: return prefixed_id("output", plugin, route_name);
    case core::AgentKind::alloy:
      return std::string(plugin) + "." + dashes_to_underscores(route_name);
    case core::AgentKind::elastic_agent:
    case core::AgentKind::taldrin_agent: return std::nullopt;
  }
  return std::nullopt;
}

Origin make_origin(std::string_view kind_word, std::string_view name, std::string_view file,
                   std::optional<std::int64_t> precedence) {
  Origin origin;
  origin.object.reserve(kind_word.size() + 1 + name.size());
  origin.object.append(kind_word).append("/").append(name);
  origin.file = file;
  origin.precedence = precedence;
  return origin;
}

}  // namespace td::spec
