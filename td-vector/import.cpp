/*
 * Imports Vector configuration files as spec layers. The bytes of a file are read as TOML, JSON or
 * YAML, by the extension of its name, into one JSON object; that object is split into component
 * instances, global options and warnings, and the layer is then built into a document. A directory
 * gives one result per config file in it, plus one that combines its section subdirectories, where
 * each file is a component. Any file that cannot be read or parsed ends the whole import. The
 * converter at the end takes the same path but stops at the layer.
 */
#include "td-vector/import.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "td-core/file_read.hpp"
#include "td-core/json_read.hpp"
#include "td-core/record/toml.hpp"
#include "td-core/toml_read.hpp"
#include "td-core/unicode.hpp"
#include "td-core/yaml_read.hpp"
#include "td-spec/canonical.hpp"
#include "td-vector/topology.hpp"

namespace td::vector {

namespace fs = std::filesystem;

namespace {

// YAML documents are untrusted: nesting and alias expansion are bounded.
constexpr std::size_t kYamlMaxDepth = 128;
// Aliased content counts again at each place it is used, so a small text with nested aliases
// reaches this bound too.
constexpr std::size_t kYamlMaxNodes = 100'000;

// One counter for a whole document, passed by reference through the recursion of yaml_to_json.
struct YamlLimit {
  std::size_t nodes = 0;
};

// Takes an optional sign and then digits only, so "" and "+" fail, and so does "0x1F", which stays
// a text.
bool is_decimal_integer(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Needs at least one digit before or after the point: "1." and ".5" pass, "." and "1e" do not.
// Plain integers pass as well, which yaml_scalar relies on for integers beyond 64 bits.
bool is_float(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  std::size_t i = 0;
  bool digits = false;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
  }
  if (!digits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const auto start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == start) return false;
  }
  // Anything left over refuses the text: "1.2.3" stops at the second point.
  return i == s.size();
}

// A plain scalar read with YAML's core schema; quoted scalars stay texts.
boost::json::value yaml_scalar(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  // yaml-cpp gives a quoted scalar the tag "!", so "true" or "12" in quotes is not converted
  // below.
  if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return boost::json::value(text);
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL")
    return nullptr;
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  if (is_decimal_integer(text)) {
    try {
      // stoll reads base 10, so "007" becomes 7. It throws for 9223372036854775808, one past the
      // largest value, which then becomes a double.
      return static_cast<std::int64_t>(std::stoll(text));
    } catch (const std::exception&) {
      // beyond 64 bits: read as a float below
    }
  }
  if (is_float(text)) {
    const double number = std::strtod(text.c_str(), nullptr);
    // "1e999" overflows to infinity and so stays a text.
    if (std::isfinite(number)) return number;
  }
  // JSON has no infinity or NaN: ".inf" and ".nan" stay texts.
  return boost::json::value(text);
}

// Converts recursively and passes the first error straight up. Both limits are tested before the
// node is looked at; the root has depth 0, so a node at depth 128 is still accepted and one at 129
// is not.
td::Result<boost::json::value, std::string> yaml_to_json(const YAML::Node& node, std::size_t depth,
                                                         YamlLimit& limit) {
  if (++limit.nodes > kYamlMaxNodes)
    return std::unexpected(
        fmt::format("the document expands to more than {} nodes", kYamlMaxNodes));
  if (depth > kYamlMaxDepth)
    return std::unexpected(fmt::format("nesting deeper than {}", kYamlMaxDepth));
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: return boost::json::value(nullptr);
    case YAML::NodeType::Scalar: return yaml_scalar(node);
    case YAML::NodeType::Sequence: {
      boost::json::array out;
      for (const auto& element : node) {
        auto value = yaml_to_json(element, depth + 1, limit);
        if (!value) return value;
        out.push_back(std::move(*value));
      }
      return boost::json::value(std::move(out));
    }
    case YAML::NodeType::Map: {
      boost::json::object out;
      for (const auto& entry : node) {
        if (!entry.first.IsScalar()) return std::unexpected("a mapping key is not a scalar");
        auto value = yaml_to_json(entry.second, depth + 1, limit);
        if (!value) return value;
        // Keys are taken by their text, so 1 and "1" name the same member and the later value
        // stays.
        out.insert_or_assign(entry.first.Scalar(), std::move(*value));
      }
      return boost::json::value(std::move(out));
    }
  }
  return boost::json::value(nullptr);
}

// Gives the lower-case extension of the last path part, cut at either kind of slash:
// "conf/vector.TOML" gives "toml", and "a.json/vector" has no dot in its last part and gives
// "yaml".
std::string extension_of(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  const auto last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return "yaml";
  std::string ext(last.substr(dot + 1));
  if (!core::is_valid_utf8(ext)) return "yaml";
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// The type becomes the middle part of an instance key such as "sinks.console.out", so a dot in it
// would blur the parts.
bool only_type_characters(std::string_view type) {
  return std::all_of(type.begin(), type.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

td::Result<std::string, std::string> read_file(const fs::path& path) {
  auto read = core::read_whole_file(path);
  if (!read) return std::unexpected(fmt::format("reading {}: {}", path.string(), read.error().message()));
  return std::move(*read);
}

// The path's last named component: "." parts and a trailing "/" are no
// components, and a path that ends in ".." or is a root has none ("").
std::string last_component(const fs::path& path) {
  std::string name;
  for (const auto& part : path.relative_path()) {
    const auto text = part.native();
    if (text.empty() || text == ".") continue;
    // A ".." clears what came before: "a/.." gives "", while "a/../b" gives "b".
    name = text == ".." ? std::string() : core::to_valid_utf8(text);
  }
  return name;
}

td::Result<std::vector<fs::path>, std::string> config_files_in(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(fmt::format("reading {}: {}", dir.string(), ec.message()));
  std::vector<fs::path> files;
  // An entry that cannot be read is skipped and the listing goes on.
  for (std::error_code step; it != fs::directory_iterator(); it.increment(step))
    if (!step && is_vector_config_file(it->path())) files.push_back(it->path());
  // Directory order is unspecified; sorting makes the order of the results repeatable.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
  return files;
}

}  // namespace

// The extension is compared as written, so "x.TOML" is passed over in a directory, and so is a
// file named just ".toml", which has no extension in std::filesystem. The error code overload
// makes an unreadable path count as no file instead of throwing.
bool is_vector_config_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  const auto ext = path.extension().string();
  return ext == ".toml" || ext == ".yaml" || ext == ".yml" || ext == ".json";
}

td::Result<boost::json::object, std::string> read_vector_config(std::string_view name,
                                                                std::string_view bytes) {
  const auto ext = extension_of(name);
  // Bytes that are not UTF-8 are refused by the format's reader, before
  // any of it could pass them on into a spec file.
  constexpr std::string_view not_utf8 = "the text is not UTF-8";
  const bool utf8 = core::is_valid_utf8(bytes);
  boost::json::value document;
  // Only "toml" and "json" pick their own reader; every other extension is read as YAML.
  if (ext == "toml") {
    if (!utf8)
      return std::unexpected(
          spec::format_import_error_location(name, bytes, not_utf8, std::nullopt).message);
    auto table = core::read_toml(bytes);
    if (!table)
      return std::unexpected(spec::format_import_error_location(name, bytes, table.error().message,
                                                                table.error().offset)
                                 .message);
    document = core::toml_to_json(*table);
  } else if (ext == "json") {
    if (!utf8) return std::unexpected(fmt::format("{}: not valid JSON: {}", name, not_utf8));
    auto value = core::read_json(bytes);
    if (!value)
      return std::unexpected(fmt::format("{}: not valid JSON: {}", name, value.error().message()));
    document = std::move(*value);
  } else {
    if (!utf8) return std::unexpected(fmt::format("{}: not valid YAML: {}", name, not_utf8));
    // yaml-cpp reports errors by throwing, also while nodes are visited, so the conversion stays
    // inside the try as well.
    try {
      YamlLimit limit;
      auto loaded = core::load_single_yaml_document(bytes);
      if (!loaded)
        return std::unexpected(fmt::format("{}: not valid YAML: {}", name, loaded.error()));
      auto converted = yaml_to_json(*loaded, 0, limit);
      if (!converted)
        return std::unexpected(fmt::format("{}: not valid YAML: {}", name, converted.error()));
      document = std::move(*converted);
    } catch (const YAML::Exception& error) {
      return std::unexpected(fmt::format("{}: not valid YAML: {}", name, error.what()));
    }
  }
  // An empty YAML document or a JSON null counts as a configuration without members; whether that
  // is an error is left to the layer step.
  if (document.is_null()) return boost::json::object();
  if (!document.is_object())
    return std::unexpected(fmt::format("{}: the top level is not a table", name));
  return std::move(document.get_object());
}

namespace {

struct LayerError {
  std::string code;  // import.empty, or import.path for a layer file path the tree refuses
  std::string message;
};

// Works in two passes. The first gives every component its new id, the second rewrites inputs and
// builds the instances. They cannot be merged, because an input may name a component that comes
// later in the file.
td::Result<spec::ImportedLayer, LayerError> vector_import_layer(
    std::string_view name, boost::json::object config, const spec::ImportOptions& options) {
  spec::ImportedLayer layer;
  layer.name = spec::imported_object_name(name, "vector");
  // No segment of a spec path begins with ".", so the name of a layer
  // imported from ".d" or ".extra.yml" drops its leading dots.
  constexpr std::string_view kPrefix = "imported-";
  if (layer.name.starts_with(kPrefix)) {
    const auto kept = layer.name.find_first_not_of('.', kPrefix.size());
    // "imported-.d" becomes "imported-d", and a name with nothing but dots after the prefix
    // becomes "imported-vector".
    layer.name = std::string(kPrefix) +
                 (kept == std::string::npos ? std::string("vector") : layer.name.substr(kept));
  }
  auto path = spec::imported_spec_file_path(options, layer.name);
  if (!path) return std::unexpected(LayerError{"import.path", path.error().message});
  layer.path = std::move(*path);
  layer.source = std::string(name);
  layer.agent_kind = "vector";

  struct Component {
    std::string section;
    std::string id;
    boost::json::object table;
  };
  std::vector<Component> components;
  std::map<std::string, std::string> renamed;  // id as written to its new id
  boost::json::object global;
  static constexpr std::array<char32_t, 1> kKeep = {U'_'};

  for (auto& member : config) {
    const std::string key(member.key());
    if (key == "api" || key == "tests" || key == "secret" || key == "provider") {
      layer.warnings.push_back(fmt::format("top-level {} is not imported", key));
      continue;
    }
    // Top-level keys that are neither dropped nor a component section are Vector's global options;
    // they are gathered into the single instance settings.global.
    if (!is_vector_section(key)) {
      global.insert_or_assign(key, std::move(member.value()));
      continue;
    }
    if (!member.value().is_object()) {
      layer.warnings.push_back(fmt::format("{} is not a table; skipped", key));
      continue;
    }
    for (auto& entry : member.value().get_object()) {
      const std::string id(entry.key());
      if (!entry.value().is_object()) {
        layer.warnings.push_back(fmt::format("{}.{} is not a table; skipped", key, id));
        continue;
      }
      std::string new_id = spec::slugify_object_name(id, kKeep);
      // Ids beginning with "taldrin" would clash with the module's own, and an id that slugs to
      // nothing would leave the instance key without a name; both get "c_" in front.
      if (new_id.empty() || new_id.starts_with("taldrin")) new_id = "c_" + new_id;
      if (new_id != id) {
        layer.warnings.push_back(
            fmt::format("{}.{}: renamed to {} (component ids are [a-z0-9_-]; taldrin* is reserved)",
                        key, id, new_id));
        // Only changed ids are recorded, so an input that is not found here stays as written.
        renamed.insert_or_assign(id, new_id);
      }
      components.push_back({key, std::move(new_id), std::move(entry.value().get_object())});
    }
  }

  for (auto& [section, id, table] : components) {
    const auto* type_value = table.if_contains("type");
    if (type_value == nullptr || !type_value->is_string()) {
      layer.warnings.push_back(fmt::format("{}.{} has no type; skipped", section, id));
      continue;
    }
    // The type is copied before the erase, which destroys the value type_value points to. It is
    // left out of the options because the instance key carries it.
    const std::string type(type_value->get_string());
    table.erase("type");
    if (!only_type_characters(type)) {
      layer.warnings.push_back(
          fmt::format("{}.{}: type {} not supported; skipped", section, id, type));
      continue;
    }
    if (auto* inputs = table.if_contains("inputs")) {
      // A single text is turned into a list of one, so the renaming below covers both forms.
      if (inputs->is_string()) *inputs = boost::json::array{inputs->get_string()};
      if (inputs->is_array()) {
        for (auto& element : inputs->get_array()) {
          if (!element.is_string()) continue;
          std::string_view text = element.get_string();
          // Only the part before the first dot is a component id; the rest names one of its
          // outputs. If "Route" was renamed to "route", then "Route.a" becomes "route.a". Without
          // a dot, substr takes the whole text.
          const auto dot = text.find('.');
          auto it = renamed.find(std::string(text.substr(0, dot)));
          if (it == renamed.end()) continue;
          // text views the string inside element, so the new text must be complete before the
          // assignment replaces it, as it is here.
          element = dot == std::string_view::npos
                        ? it->second
                        : fmt::format("{}.{}", it->second, text.substr(dot + 1));
        }
      }
    }
    layer.instances.insert_or_assign(fmt::format("{}.{}.{}", section, type, id),
                                     boost::json::object{{"options", std::move(table)}});
  }
  if (!global.empty())
    layer.instances.insert_or_assign("settings.global",
                                     boost::json::object{{"options", std::move(global)}});
  // Also reached when components were present but all of them were skipped.
  if (layer.instances.empty())
    return std::unexpected(
        LayerError{"import.empty", fmt::format("{}: no components or global options", name)});
  return layer;
}

}  // namespace

// Keeps only the message of a layer error; callers that need the code use
// VectorImportConverter::convert.
td::Result<spec::ImportResult, std::string> build_vector_import_layer(
    std::string_view name, boost::json::object config, const spec::ImportOptions& options) {
  auto layer = vector_import_layer(name, std::move(config), options);
  if (!layer) return std::unexpected(std::move(layer.error().message));
  auto built = spec::build_imported_layer_document(std::move(*layer), options);
  if (!built) return std::unexpected(std::move(built.error().message));
  return std::move(*built);
}

td::Result<spec::ImportResult, std::string> import_vector_config(
    std::string_view name, std::string_view bytes, const spec::ImportOptions& options) {
  auto config = read_vector_config(name, bytes);
  if (!config) return std::unexpected(std::move(config.error()));
  return build_vector_import_layer(name, std::move(*config), options);
}

td::Result<std::vector<spec::ImportResult>, std::string> import_vector_config_path(
    const fs::path& path, const spec::ImportOptions& options) {
  std::vector<spec::ImportResult> out;
  std::error_code ec;
  // A file given directly is imported whatever its extension; the extension filter applies only to
  // files found in a directory. With a single result there are no paths to make unique.
  if (fs::is_regular_file(path, ec)) {
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Only the file name is passed on, so the layer's name does not depend on the directory.
    auto file =
        import_vector_config(core::to_valid_utf8(path.filename().string()), *bytes, options);
    if (!file) return std::unexpected(std::move(file.error()));
    out.push_back(std::move(*file));
    return out;
  }

  // A path that is neither a file nor a readable directory fails here.
  auto files = config_files_in(path);
  if (!files) return std::unexpected(std::move(files.error()));
  for (const auto& file_path : *files) {
    auto bytes = read_file(file_path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto file =
        import_vector_config(core::to_valid_utf8(file_path.filename().string()), *bytes, options);
    if (!file) return std::unexpected(std::move(file.error()));
    out.push_back(std::move(*file));
  }

  // Takes the shape of one whole configuration, section to id to table, so that the same layer
  // step can read it.
  boost::json::object combined;
  for (std::string_view section : {"enrichment_tables", "sources", "transforms", "sinks"}) {
    const fs::path dir = path / section;
    if (!fs::is_directory(dir, ec)) continue;
    auto entries = config_files_in(dir);
    // A section directory that is missing, cannot be listed or holds no config files is left out
    // without an error.
    if (!entries || entries->empty()) continue;
    boost::json::object components;
    for (const auto& file_path : *entries) {
      // A label such as "sinks/out.yaml" shows in error messages which subdirectory a file came
      // from, and its extension still picks the reader.
      std::string label =
          core::to_valid_utf8((fs::path(section) / file_path.filename()).generic_string());
      std::replace(label.begin(), label.end(), '\\', '/');
      auto bytes = read_file(file_path);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      auto config = read_vector_config(label, *bytes);
      if (!config) return std::unexpected(std::move(config.error()));
      // The file's stem is the component id and its whole content the component's table:
      // "sources/app.toml" becomes app under sources.
      components.insert_or_assign(core::to_valid_utf8(file_path.stem().string()),
                                  std::move(*config));
    }
    combined.insert_or_assign(section, std::move(components));
  }
  if (!combined.empty()) {
    // For "/etc/vector" the layer is named from "vector.d". A path that ends in ".." gives just
    // ".d", whose leading dot the layer step drops.
    auto file = build_vector_import_layer(last_component(path) + ".d", std::move(combined), options);
    if (!file) return std::unexpected(std::move(file.error()));
    out.push_back(std::move(*file));
  }
  if (out.empty())
    return std::unexpected(fmt::format("no Vector config files in {}", path.string()));

  // Each result got its path without knowledge of the others, so clashes can only be settled once
  // all are there. The index ties each path back to its result.
  std::vector<std::string> paths;
  for (const auto& file : out) paths.push_back(file.path);
  spec::make_import_paths_unique(paths);
  for (std::size_t i = 0; i < out.size(); ++i) out[i].path = std::move(paths[i]);
  return out;
}

td::Result<spec::ImportedLayer> VectorImportConverter::convert(
    std::string_view file_name, std::string_view text, const spec::ImportOptions& options) const {
  auto config = read_vector_config(file_name, text);
  // Failures to read the text share the code import.parse, while those of the layer step keep
  // their own code.
  if (!config) return std::unexpected(td::Error{"import.parse", std::move(config.error())});
  auto layer = vector_import_layer(file_name, std::move(*config), options);
  if (!layer)
    return std::unexpected(
        td::Error{std::move(layer.error().code), std::move(layer.error().message)});
  return std::move(*layer);
}

}  // namespace td::vector
