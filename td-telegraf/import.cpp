/*
 * Turns the text of a Telegraf TOML configuration into a spec layer. The text is parsed once, and
 * each top-level entry then feeds one of two sorted maps, instances or tags, or leaves a warning.
 * Plugin sections go through import_section, which picks a free key for each plugin table by
 * looking at what the shared instance map already holds, so tables met earlier get the plainer
 * keys. Text that does not parse, or that yields neither an instance nor a tag, comes back as an
 * error.
 */
#include "td-telegraf/import.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "td-core/record/toml.hpp"
#include "td-core/toml_read.hpp"
#include "td-telegraf/table.hpp"

namespace td::telegraf {

namespace json = boost::json;

namespace {

// Top-level tables whose entries are read as plugins. The names agent and global_tags are matched
// before this list is searched.
constexpr std::array<std::string_view, 5> kSections = {"inputs", "outputs", "processors",
                                                       "aggregators", "secretstores"};

// Accepts ASCII lower case, digits and underscore, so cpu passes and Cpu does not. A dot is
// refused too, which keeps a plugin name to a single segment of the instance key.
bool plugin_name_supported(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool is_date_or_time(const toml::node& node) {
  return node.is_date() || node.is_time() || node.is_date_time();
}

// A tag value other than a string as its TOML value text: dates and times
// bare (1979-05-27), also inside arrays, everything else as written inline.
std::string tag_value_text(const toml::node& node) {
  // The node has exactly one of the three types, so a single one of the casts below writes to the
  // stream.
  if (is_date_or_time(node)) {
    std::ostringstream out;
    if (const auto* d = node.as_date()) out << d->get();
    if (const auto* t = node.as_time()) out << t->get();
    if (const auto* dt = node.as_date_time()) out << dt->get();
    return std::move(out).str();
  }
  // Arrays are walked element by element, not converted whole, so that dates inside them stay
  // bare: [1979-05-27, "x"] keeps its date unquoted and its string quoted.
  if (const auto* array = node.as_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i > 0) out += ", ";
      out += tag_value_text(*array->get(i));
    }
    return out + "]";
  }
  return inline_value_text(core::toml_to_json(node));
}

// Only the message of the located error is kept; it goes out under the code import.parse.
td::Error not_toml(std::string_view source, std::string_view text,
                   const core::TomlReadError& error) {
  return {"import.parse",
          spec::format_import_error_location(source, text, error.message, error.offset).message};
}

void import_section(std::string_view section, const toml::table& plugins,
                    std::map<std::string, json::object, std::less<>>& instances,
                    std::vector<std::string>& warnings) {
  for (auto&& [plugin_key, value] : plugins) {
    const std::string plugin(plugin_key.str());
    // [inputs.disk] gives one table and [[inputs.cpu]] an array of them; both end up in this list
    // so that one loop serves either. The pointers refer into the parsed document, which the
    // caller keeps alive.
    std::vector<const toml::table*> tables;
    if (const auto* array = value.as_array()) {
      for (const auto& element : *array)
        if (const auto* t = element.as_table()) tables.push_back(t);
    } else if (const auto* t = value.as_table()) {
      tables.push_back(t);
    } else {
      warnings.push_back(fmt::format("{}.{} is not a table; skipped", section, plugin));
      continue;
    }
    // Checked after the table test, so a plugin that fails both gets just the "not a table"
    // warning.
    if (!plugin_name_supported(plugin)) {
      warnings.push_back(fmt::format("{}.{}: plugin name not supported; skipped", section, plugin));
      continue;
    }
    const std::string base = fmt::format("{}.{}", section, plugin);
    for (const auto* table : tables) {
      auto options = core::toml_to_json(*table).as_object();
      std::optional<std::string> alias;
      // The alias is copied out because the pointer refers into options, where the entry is erased
      // next.
      if (const auto* a = options.if_contains("alias"); a != nullptr && a->is_string())
        alias = std::string(a->get_string());
      // Erased whatever its type: alias = 5 names nothing, yet does not reach the options either.
      options.erase("alias");
      std::string slug;
      if (alias) {
        // Passed to the slug function so that underscores survive: "Root FS_x" becomes root-fs_x.
        static constexpr std::array<char32_t, 1> underscore = {U'_'};
        slug = spec::slugify_object_name(*alias, underscore);
      }
      std::string key = slug.empty() ? base : base + "." + slug;
      const std::string prefix = alias ? slug + "-" : std::string();
      // Counts up from 2 until a key is free. Without an alias the keys run inputs.cpu,
      // inputs.cpu.2, inputs.cpu.3; with the slug core the second is inputs.cpu.core-2.
      for (int counter = 2; instances.contains(key); ++counter)
        key = fmt::format("{}.{}{}", base, prefix, counter);
      // A counted key such as inputs.cpu.core-2 no longer ends in its slug core, which triggers
      // the warning. An empty slug is a suffix of any key, so the alias "!!" does not warn. This
      // has to run before key is moved into the map.
      if (alias && !key.ends_with(slug))
        warnings.push_back(fmt::format("{}: alias {} was taken; renamed", key, *alias));
      json::object instance;
      instance["options"] = std::move(options);
      instances.emplace(std::move(key), std::move(instance));
    }
  }
}

}  // namespace

td::Result<spec::ImportedLayer> convert_telegraf_layer(std::string_view source,
                                                       std::string_view name, std::string_view path,
                                                       std::string_view text) {
  auto doc = core::read_toml(text);
  if (!doc) return std::unexpected(not_toml(source, text, doc.error()));

  // Sorted maps make the order of instances and tags in the layer independent of their order in
  // the text.
  std::map<std::string, json::object, std::less<>> instances;
  std::map<std::string, std::string, std::less<>> tags;
  std::vector<std::string> warnings;
  for (auto&& [key, value] : *doc) {
    const std::string_view k = key.str();
    const auto* table = value.as_table();
    if (k == "agent" && table != nullptr) {
      json::object instance;
      instance["options"] = core::toml_to_json(*table);
      instances.emplace("settings.agent", std::move(instance));
    } else if (k == "global_tags" && table != nullptr) {
      for (auto&& [tag, tag_value] : *table) {
        // Strings are stored without quotes; other values become text, so rack = 12 is kept as
        // "12".
        if (const auto* s = tag_value.as_string())
          tags.insert_or_assign(std::string(tag.str()), s->get());
        else
          tags.insert_or_assign(std::string(tag.str()), tag_value_text(tag_value));
      }
    } else if (table != nullptr &&
               std::find(kSections.begin(), kSections.end(), k) != kSections.end()) {
      import_section(k, *table, instances, warnings);
    } else {
      warnings.push_back(fmt::format("top-level {} is not imported", k));
    }
  }
  // An empty [agent] still counts as an instance. Warnings gathered so far are not part of this
  // error.
  if (instances.empty() && tags.empty())
    return std::unexpected(
        td::Error{"import.empty", fmt::format("{}: no plugins, [agent] or [global_tags]", source)});

  spec::ImportedLayer layer;
  layer.name = std::string(name);
  layer.path = std::string(path);
  layer.source = std::string(source);
  layer.agent_kind = "telegraf";
  layer.warnings = std::move(warnings);
  if (!tags.empty()) {
    json::object tag_object;
    for (auto& [tag, tag_value] : tags) tag_object[tag] = tag_value;
    layer.spec_entries["tags"] = std::move(tag_object);
  }
  for (auto& [key, instance] : instances) layer.instances[key] = std::move(instance);
  return layer;
}

td::Result<spec::ImportResult> import_telegraf_layer(std::string_view source, std::string_view name,
                                                     std::string_view path, std::string_view text,
                                                     const spec::ImportOptions& options) {
  auto layer = convert_telegraf_layer(source, name, path, text);
  if (!layer) return std::unexpected(std::move(layer.error()));
  return spec::build_imported_layer_document(std::move(*layer), options);
}

td::Result<spec::ImportedLayer> TelegrafImportConverter::convert(
    std::string_view file_name, std::string_view text, const spec::ImportOptions& options) const {
  // The file name serves twice: it yields the layer's name and is the source quoted in messages.
  // The path is settled before the text is parsed, so a path error is reported first.
  const auto name = spec::imported_object_name(file_name, "telegraf");
  auto path = spec::imported_spec_file_path(options, name);
  if (!path) return std::unexpected(std::move(path.error()));
  return convert_telegraf_layer(file_name, name, *path, text);
}

}  // namespace td::telegraf
