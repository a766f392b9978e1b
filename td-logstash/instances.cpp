/*
 * Reads a rendered config back into a flat list of instances, one for each plugin whose id isn't
 * reserved and one more for a codec written as a block. The text is made valid UTF-8 and parsed,
 * then each section is walked recursively and appended to one shared list, so the list follows the
 * text. Branch conditions are not recorded.
 */
#include <fmt/format.h>

#include "td-core/unicode.hpp"
#include "td-logstash/render.hpp"
#include "td-logstash/settings_json.hpp"
#include "td-lscl/parse.hpp"

namespace td::logstash {

namespace {

// Takes a bareword or a quoted id, the latter with escapes decoded. Without a usable id, or with
// another kind of value such as a number, the plugin name serves instead.
std::string plugin_id(const lscl::LsPlugin& plugin) {
  if (const auto* id = lscl::find_unique_attribute(plugin, "id")) {
    if (const auto* word = std::get_if<lscl::LsBareword>(&id->node)) return word->text;
    if (const auto* string = std::get_if<lscl::LsString>(&id->node))
      return lscl::ls_string_value(*string, true);
  }
  return plugin.name;
}

void instances_of_plugin(const lscl::LsPlugin& plugin, std::string_view section,
                         std::string_view version, std::vector<spec::RenderInstance>& list) {
  std::string id = plugin_id(plugin);
  // Returning here also leaves out the codec of a reserved plugin.
  if (id.starts_with(kReservedIdPrefix)) return;
  std::string key = fmt::format("{}.{}.{}", section, plugin.name, id);
  list.push_back(spec::new_render_instance(
      section, plugin.name, key, ls_attributes_to_json(plugin.attributes, true, false),
      fmt::format("{} {} ({})", section, plugin.name, id),
      fmt::format("unknown {} plugin {} in Logstash {}", section, plugin.name, version)));
  for (const auto& attribute : plugin.attributes) {
    // A bareword codec such as json_lines has no attributes to list and gets no entry. A block
    // does, under the key of the plugin that holds it.
    if (attribute.name != "codec") continue;
    const auto* codec = std::get_if<lscl::LsPlugin>(&attribute.value.node);
    if (!codec) continue;
    list.push_back(spec::new_render_instance(
        "codec", codec->name, key, ls_attributes_to_json(codec->attributes, true, false),
        fmt::format("codec {} of {}", codec->name, key),
        fmt::format("unknown codec {} in Logstash {}", codec->name, version)));
  }
}

void instances_of_items(const std::vector<lscl::LsItem>& items, std::string_view section,
                        std::string_view version, std::vector<spec::RenderInstance>& list) {
  for (const auto& item : items) {
    if (const auto* plugin = std::get_if<lscl::LsPlugin>(&item.node)) {
      instances_of_plugin(*plugin, section, version, list);
      continue;
    }
    const auto& branch = std::get<lscl::LsBranch>(item.node);
    // Clauses and the else part are both visited, since any of them may hold plugins or further
    // branches.
    for (const auto& clause : branch.clauses)
      instances_of_items(clause.items, section, version, list);
    if (branch.else_items) instances_of_items(*branch.else_items, section, version, list);
  }
}

}  // namespace

td::Result<std::vector<spec::RenderInstance>, std::string> read_logstash_instances(
    std::string_view artifact, std::string_view version) {
  std::string text = core::to_valid_utf8(artifact);
  auto parsed = lscl::parse_ls_config(text, true);
  if (!parsed)
    return std::unexpected(
        fmt::format("rendered config does not parse: {}", parsed.error().display()));
  std::vector<spec::RenderInstance> list;
  for (const auto& section : parsed->sections)
    instances_of_items(section.items, lscl::ls_section_keyword(section.kind), version, list);
  return list;
}

}  // namespace td::logstash
