/*
 * Turns a Hiera 5 directory into Telegraf layers by working from the data files that exist. Each
 * level's patterns are parsed into templates and matched against the YAML files under its data
 * directory, and the text that a variable covers becomes a host label in the layer's selector. One
 * Importer lives through the whole run and gathers layers, warnings, merge strategies and key
 * counts; the repeated-key warnings are derived from these after the last level. An error in one
 * file ends the import without a result, while a level or file that cannot be expressed as a layer
 * is skipped.
 */
#include "td-telegraf/hiera.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <tuple>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "td-core/selector.hpp"
#include "td-core/toml_library.hpp"
#include "td-core/unicode.hpp"
#include "td-core/yaml_read.hpp"
#include "td-telegraf/import.hpp"

namespace td::telegraf {

namespace fs = std::filesystem;
namespace json = boost::json;

// ---------------------------------------------------------------------------
// Path templates

PathTemplate parse_path_template(std::string_view text) {
  // Empty literals are not emitted: "nodes/%{trusted.certname}.yaml" gives the literal "nodes/",
  // the variable "trusted.certname" and the literal ".yaml", and two adjacent variables have
  // nothing between them.
  PathTemplate out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto open = text.find("%{", at);
    if (open == std::string_view::npos) break;
    const auto close = text.find('}', open + 2);
    // Without a closing brace the loop ends before at moves, so the rest, "%{" included, is kept
    // as one literal.
    if (close == std::string_view::npos) break;
    if (open > at) out.emplace_back(PathLiteral{std::string(text.substr(at, open - at))});
    out.emplace_back(PathVariable{std::string(text.substr(open + 2, close - open - 2))});
    at = close + 1;
  }
  if (at < text.size()) out.emplace_back(PathLiteral{std::string(text.substr(at))});
  return out;
}

namespace {

// Backtracking matcher for one template and one path. It keeps a reference and a view, so both
// arguments must outlive it, and failed_ is valid for this pair alone.
class TemplateMatcher {
 public:
  TemplateMatcher(const PathTemplate& t, std::string_view path) : t_(t), path_(path) {}

  bool run(std::vector<Capture>& captures) { return go(0, 0, 0, captures); }

 private:
  // Wildcards and variables stop at this offset, so neither can span two directories.
  std::size_t segment_end(std::size_t p) const {
    const auto slash = path_.find('/', p);
    return slash == std::string_view::npos ? path_.size() : slash;
  }

  // Segment i, from offset o of its text when it is a literal, against the
  // path from p. Failed states are remembered, so the search stays
  // polynomial whatever the template.
  bool go(std::size_t i, std::size_t o, std::size_t p, std::vector<Capture>& captures) {
    if (i == t_.size()) return p == path_.size();
    const auto state = std::make_tuple(i, o, p);
    // Whether a state can succeed depends on i, o and p, not on the captures so far, so one
    // failure rules it out for later attempts.
    if (failed_.contains(state)) return false;
    bool ok = false;
    if (const auto* literal = std::get_if<PathLiteral>(&t_[i])) {
      const std::string_view rest = std::string_view(literal->text).substr(o);
      const auto star = rest.find('*');
      if (star == std::string_view::npos) {
        ok = path_.substr(p).starts_with(rest) && go(i + 1, 0, p + rest.size(), captures);
      } else if (path_.substr(p).starts_with(rest.substr(0, star))) {
        // The star may match nothing, so q starts right at it. For "nodes/x*.yaml" on
        // "nodes/x1.yaml" that is offset 7, where ".yaml" does not fit "1.yaml"; the next try at 8
        // succeeds.
        const std::size_t from = p + star;
        const std::size_t end = segment_end(from);
        for (std::size_t q = from;;) {
          if (go(i, o + star + 1, q, captures)) {
            ok = true;
            break;
          }
          if (q >= end) break;
          core::next_code_point(path_, q);
        }
      }
    } else {
      const auto& name = std::get<PathVariable>(t_[i]).name;
      const std::size_t end = segment_end(p);
      // A variable takes at least one code point, as q advances before the first attempt. Shorter
      // captures are tried first, so "%{x}%{y}.yaml" on "ab.yaml" gives x=a and y=b.
      for (std::size_t q = p; q < end;) {
        core::next_code_point(path_, q);
        captures.push_back({name, std::string(path_.substr(p, q - p))});
        if (go(i + 1, 0, q, captures)) {
          ok = true;
          break;
        }
        // Undone on failure, so that captures holds one entry per variable on the current route,
        // in template order.
        captures.pop_back();
      }
    }
    if (!ok) failed_.insert(state);
    return ok;
  }

  const PathTemplate& t_;
  std::string_view path_;
  std::set<std::tuple<std::size_t, std::size_t, std::size_t>> failed_;
};

void list_into(const fs::path& top, const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A directory that is missing or cannot be opened adds nothing, so a level without its data
  // directory simply has no files.
  if (ec) return;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // Directory iteration order is unspecified, and this order decides the order of the layers.
  // Files and directories are sorted together, which puts "b.d/c.yaml" before "b.yaml".
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  for (const auto& entry : entries) {
    std::error_code e;
    if (entry.is_symlink(e)) {
      // A link to a directory could lead back to a parent and make the walk circle. A link to a
      // file goes on to the regular-file test, which looks at its target.
      if (fs::is_directory(entry.path(), e)) continue;  // never followed
    } else if (entry.is_directory(e)) {
      list_into(top, entry.path(), out);
      continue;
    }
    if (!fs::is_regular_file(entry.path(), e)) continue;
    // The comparison is case-sensitive, and a file named just ".yaml" has no extension for
    // std::filesystem, so it is left out.
    const auto ext = entry.path().extension().native();
    if (ext != ".yaml" && ext != ".yml") continue;
    auto relative = entry.path().lexically_relative(top);
    out.push_back(relative.empty() ? entry.path() : relative);
  }
}

}  // namespace

std::optional<std::vector<Capture>> match_path_template(const PathTemplate& path_template,
                                                        std::string_view path) {
  std::vector<Capture> captures;
  if (!TemplateMatcher(path_template, path).run(captures)) return std::nullopt;
  return captures;
}

std::vector<fs::path> list_yaml_data_files(const fs::path& dir) {
  std::vector<fs::path> out;
  list_into(dir, dir, out);
  return out;
}

// ---------------------------------------------------------------------------
// The import

std::string HieraImportError::display() const { return cause ? message + ": " + *cause : message; }

namespace {

constexpr std::array<std::string_view, 5> kDocumentKeys = {"inputs", "outputs", "processors",
                                                           "aggregators", "global_tags"};
// Names after "telegraf::" that are gathered into one table: telegraf::interval ends up as
// interval under [agent].
constexpr std::array<std::string_view, 14> kAgentKeys = {"interval",
                                                         "round_interval",
                                                         "metric_batch_size",
                                                         "metric_buffer_limit",
                                                         "collection_jitter",
                                                         "flush_interval",
                                                         "flush_jitter",
                                                         "precision",
                                                         "hostname",
                                                         "omit_hostname",
                                                         "debug",
                                                         "quiet",
                                                         "logtarget",
                                                         "logfile"};
// Spelled in full because they are compared with the data files' own keys. Repeated use is warned
// about for these; global_tags and the agent settings are not among them.
constexpr std::array<std::string_view, 4> kPluginKeys = {
    "telegraf::inputs", "telegraf::outputs", "telegraf::processors", "telegraf::aggregators"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Gives null for a missing key and also for a value that is not an object, so a hierarchy entry
// that is plain text reads like an empty one.
const json::value* lookup(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  return object != nullptr ? object->if_contains(key) : nullptr;
}

const json::string* lookup_string(const json::value& value, std::string_view key) {
  const auto* v = lookup(value, key);
  return v != nullptr ? v->if_string() : nullptr;
}

td::Result<std::string, HieraImportError> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::error_code ec;
  if (!in || fs::is_directory(file, ec)) {
    return std::unexpected(
        HieraImportError{fmt::format("reading {}", file.string()),
                         std::error_code(errno, std::generic_category()).message()});
  }
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad())
    return std::unexpected(
        HieraImportError{fmt::format("reading {}", file.string()), "read failed"});
  return out.str();
}

// A JSON-like value as a TOML node; nothing for a value TOML cannot hold.
td::Result<std::unique_ptr<toml::node>, std::string> to_toml(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: return std::unexpected(std::string("a null value has no TOML form"));
    case json::kind::bool_: return std::make_unique<toml::value<bool>>(value.get_bool());
    case json::kind::int64: return std::make_unique<toml::value<std::int64_t>>(value.get_int64());
    case json::kind::uint64:
      // 9223372036854775807 still passes; 9223372036854775808 is refused rather than wrapped to a
      // negative number.
      if (value.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(
            fmt::format("integer {} is beyond the signed 64-bit range", value.get_uint64()));
      return std::make_unique<toml::value<std::int64_t>>(
          static_cast<std::int64_t>(value.get_uint64()));
    case json::kind::double_: return std::make_unique<toml::value<double>>(value.get_double());
    case json::kind::string:
      return std::make_unique<toml::value<std::string>>(std::string(value.get_string()));
    case json::kind::array: {
      auto out = std::make_unique<toml::array>();
      for (const auto& item : value.get_array()) {
        auto node = to_toml(item);
        if (!node) return std::unexpected(std::move(node.error()));
        out->push_back(std::move(**node));
      }
      return std::unique_ptr<toml::node>(std::move(out));
    }
    case json::kind::object: {
      auto out = std::make_unique<toml::table>();
      for (const auto& entry : value.get_object()) {
        auto node = to_toml(entry.value());
        if (!node) return std::unexpected(std::move(node.error()));
        out->insert_or_assign(std::string(entry.key()), std::move(**node));
      }
      return std::unique_ptr<toml::node>(std::move(out));
    }
  }
  return std::unexpected(std::string("unknown value"));
}

// Maps a template variable to a label key. fact_map is asked with the trimmed name first and again
// once the prefixes are gone, so an entry for "::datacenter" wins over one for "datacenter".
// Prefixes go in list order: "::facts.os.family" becomes "facts.os.family", then "os.family". The
// result can still be an invalid label key, which the caller checks.
std::string label_key_for(std::string_view variable, const HieraImportOptions& options) {
  const std::string trimmed(core::trim_white_space(variable));
  if (auto it = options.fact_map.find(trimmed); it != options.fact_map.end()) return it->second;
  std::string_view stripped = trimmed;
  for (std::string_view prefix : {"::", "facts.", "trusted.extensions."})
    while (stripped.starts_with(prefix)) stripped.remove_prefix(prefix.size());
  if (auto it = options.fact_map.find(stripped); it != options.fact_map.end()) return it->second;
  if (stripped == "fqdn" || stripped == "clientcert" || stripped == "networking.fqdn" ||
      stripped == "trusted.certname")
    return "host.name";
  return std::string(stripped);
}

std::string normalised(const fs::path& relative) {
  std::string text = core::to_valid_utf8(relative.generic_string());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::string trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

struct Importer {
  const fs::path& dir;
  const HieraImportOptions& options;
  HieraImportResult result;
  std::vector<std::string> merge_keys;
  std::map<std::string, std::size_t> key_counter;

  // Imports one matched file. Success does not mean that a layer was added: a file that is no
  // mapping, has no known key or has a variable without a label returns early. index must be below
  // levels, since their difference sets the precedence.
  td::Result<void, HieraImportError> import_file(std::size_t index, std::size_t levels,
                                                 const std::string& level_slug,
                                                 const fs::path& data_dir,
                                                 const std::string& relative,
                                                 const std::vector<Capture>& captures) {
    auto dir_relative = data_dir.lexically_relative(dir);
    const bool below = !dir_relative.empty() && *dir_relative.begin() != "..";
    const std::string label =
        (below ? dir_relative.generic_string() : data_dir.generic_string()) + "/" + relative;

    auto text = read_text(data_dir / relative);
    if (!text) return std::unexpected(std::move(text.error()));
    auto root = core::read_yaml_value(*text);
    if (!root)
      return std::unexpected(HieraImportError{label + ": not valid YAML", std::move(root.error())});
    if (!root->is_object()) return {};
    const auto& mapping = root->get_object();

    // Read before the early returns below, so a file that holds nothing but lookup_options still
    // contributes its strategies.
    if (const auto* lookup_options = lookup(*root, "lookup_options");
        lookup_options != nullptr && lookup_options->is_object()) {
      for (const auto& entry : lookup_options->get_object()) {
        const json::value* strategy = nullptr;
        if (const auto* merge = lookup(entry.value(), "merge")) {
          strategy = lookup(*merge, "strategy");
          // merge may be a mapping with a strategy or the bare name, as in "merge: hash"; for the
          // bare name the inner lookup gives null and merge itself is used.
          if (strategy == nullptr) strategy = merge;
        }
        if (strategy != nullptr && strategy->is_string() &&
            (strategy->get_string() == "hash" || strategy->get_string() == "deep"))
          merge_keys.emplace_back(entry.key());
      }
    }

    json::object document;
    json::object agent;
    std::vector<std::string> unknown;
    for (const auto& entry : mapping) {
      const std::string_view key = entry.key();
      if (!key.starts_with("telegraf::")) continue;
      const auto rest = key.substr(10);
      if (one_of(kDocumentKeys, rest))
        document.insert_or_assign(rest, entry.value());
      else if (one_of(kAgentKeys, rest))
        agent.insert_or_assign(rest, entry.value());
      else
        unknown.emplace_back(key);
    }
    if (!agent.empty()) document["agent"] = std::move(agent);
    // Returns before the counting, so a file with nothing but unknown telegraf:: keys gives
    // neither a layer nor a warning.
    if (document.empty()) return {};

    auto table = to_toml(json::value(std::move(document)));
    if (!table)
      return std::unexpected(HieraImportError{"not representable as TOML", table.error()});
    std::ostringstream toml_text;
    toml_text << toml::toml_formatter(*static_cast<toml::table*>(table->get()));

    // Counted before the captures are checked, so a file skipped below for its selector still
    // counts towards the repeated-key warning.
    for (const auto& entry : mapping)
      if (std::string_view(entry.key()).starts_with("telegraf::"))
        ++key_counter[std::string(entry.key())];

    json::object match_labels;
    bool skipped = false;
    for (const auto& capture : captures) {
      const auto label_key = label_key_for(capture.name, options);
      if (!core::validate_label_key(label_key)) {
        result.warnings.push_back(
            fmt::format("{}: %{{{}}} has no label key (use --fact {}=LABEL); skipped", label,
                        capture.name, capture.name));
        skipped = true;
        continue;
      }
      match_labels.insert_or_assign(label_key, capture.value);
    }
    // A selector lacking one of the labels would match more hosts than the file's path stands for,
    // so the file is dropped as a whole.
    if (skipped) return {};

    std::string joined;
    for (std::size_t i = 0; i < captures.size(); ++i) {
      if (i > 0) joined += '-';
      joined += captures[i].value;
    }
    // Without captures the file's own name identifies the layer: "common.yaml" gives "common".
    // With captures the values are joined, so RedHat and 9 give "RedHat-9" before slugifying.
    if (joined.empty()) joined = fs::path(relative).stem().string();
    // Passed so that dots survive, which lets a host name such as "web01.dc1" keep its form in the
    // layer's name and path.
    static constexpr std::array<char32_t, 1> dot = {U'.'};
    const std::string file_part = spec::slugify_object_name(joined, dot);
    const std::string name = fmt::format("hiera-{}-{}", level_slug, file_part);
    const std::string layer_dir = trim_trailing_slashes(options.prefix) + "/" + level_slug;
    const std::string path = fmt::format("{}/{}.toml", layer_dir, file_part);

    spec::ImportOptions layer_options;
    layer_options.owner = options.owner;
    layer_options.directory = layer_dir;
    if (!captures.empty()) {
      json::object selector;
      selector["matchLabels"] = std::move(match_labels);
      layer_options.selector = json::value(std::move(selector));
    }
    // The first level gets the highest number: of two levels, index 0 gives 200 and index 1 gives
    // 100. levels includes skipped ones, so a skipped level leaves a gap.
    layer_options.precedence = static_cast<std::int64_t>((levels - index) * 100);
    auto layer = import_telegraf_layer(label, name, path, toml_text.str(), layer_options);
    if (!layer) return std::unexpected(HieraImportError{layer.error().message, std::nullopt});
    std::erase_if(layer->warnings, [](const std::string& w) { return w.starts_with("top-level"); });
    for (const auto& key : unknown)
      layer->warnings.push_back(
          fmt::format("{} is not a Telegraf setting the import knows; not imported", key));
    result.layers.push_back(std::move(*layer));
    return {};
  }
};

}  // namespace

// Walks the levels in order, the patterns within a level and the files within a pattern, which is
// also the order of the layers. An error from one file discards the layers gathered before it.
td::Result<HieraImportResult, HieraImportError> import_hiera_hierarchy(
    const fs::path& dir, const HieraImportOptions& options) {
  const fs::path hiera_file = dir / "hiera.yaml";
  auto text = read_text(hiera_file);
  if (!text) return std::unexpected(std::move(text.error()));
  auto hiera = core::read_yaml_value(*text);
  if (!hiera)
    return std::unexpected(
        HieraImportError{"hiera.yaml: not valid YAML", std::move(hiera.error())});
  const auto* version = lookup(*hiera, "version");
  const bool five = version != nullptr && ((version->is_int64() && version->get_int64() == 5) ||
                                           (version->is_uint64() && version->get_uint64() == 5));
  if (!five)
    return std::unexpected(
        HieraImportError{"hiera.yaml: only Hiera 5 hierarchies are imported", std::nullopt});
  std::string default_datadir = "data";
  if (const auto* defaults = lookup(*hiera, "defaults"))
    if (const auto* datadir = lookup_string(*defaults, "datadir")) default_datadir = *datadir;
  const auto* hierarchy = lookup(*hiera, "hierarchy");
  if (hierarchy == nullptr || !hierarchy->is_array() || hierarchy->get_array().empty())
    return std::unexpected(HieraImportError{"hiera.yaml: no hierarchy", std::nullopt});

  Importer importer{dir, options, {}, {}, {}};
  const auto& levels = hierarchy->get_array();
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const auto& entry = levels[i];
    const auto* name_value = lookup_string(entry, "name");
    const std::string name = name_value != nullptr ? std::string(*name_value) : "level";
    const std::string slug = spec::slugify_object_name(name);
    const auto* data_hash = lookup(entry, "data_hash");
    // A level without data_hash passes. A skipped level keeps its index, so the precedence of the
    // others does not shift.
    if (lookup(entry, "mapped_paths") != nullptr || lookup(entry, "uri") != nullptr ||
        (data_hash != nullptr && data_hash->is_string() &&
         data_hash->get_string() != "yaml_data")) {
      importer.result.warnings.push_back(fmt::format(
          "level {}: only yaml_data with path, paths, glob or globs is imported; skipped", name));
      continue;
    }
    const auto* datadir_value = lookup_string(entry, "datadir");
    const fs::path data_dir =
        dir / (datadir_value != nullptr ? std::string(*datadir_value) : default_datadir);
    // The order matters because the first matching pattern claims a file: path, glob, then the
    // entries of paths and of globs.
    std::vector<std::string> patterns;
    for (std::string_view key : {"path", "glob"})
      if (const auto* p = lookup_string(entry, key)) patterns.emplace_back(*p);
    for (std::string_view key : {"paths", "globs"}) {
      const auto* list = lookup(entry, key);
      if (list == nullptr || !list->is_array()) continue;
      for (const auto& item : list->get_array())
        if (item.is_string()) patterns.emplace_back(item.get_string());
    }
    if (patterns.empty()) continue;

    const auto files = list_yaml_data_files(data_dir);
    // Starts empty for each level: within a level a file yields at most one layer, while another
    // level may import it again under its own selector and precedence.
    std::set<std::string> claimed;
    for (const auto& pattern_text : patterns) {
      const auto pattern = parse_path_template(pattern_text);
      for (const auto& file : files) {
        const auto relative = normalised(file);
        if (claimed.contains(relative)) continue;
        auto captures = match_path_template(pattern, relative);
        if (!captures) continue;
        // Claimed before the import, so a file skipped under one pattern is not tried with a later
        // one.
        claimed.insert(relative);
        auto done = importer.import_file(i, levels.size(), slug, data_dir, relative, *captures);
        if (!done) return std::unexpected(std::move(done.error()));
      }
    }
  }

  // Runs after the last level, because a merge strategy may come from a later file than the keys
  // it covers. The map yields the keys in sorted order.
  for (const auto& [key, count] : importer.key_counter) {
    if (count < 2 || !one_of(kPluginKeys, key)) continue;
    if (std::find(importer.merge_keys.begin(), importer.merge_keys.end(), key) !=
        importer.merge_keys.end())
      continue;
    importer.result.warnings.push_back(fmt::format(
        "{} is set at {} levels with first-found lookup: in Puppet the most specific one replaces "
        "the others, as layers they add up; remove instances a more specific level drops with "
        "ensure = \"absent\"",
        key, count));
  }
  if (importer.result.layers.empty())
    return std::unexpected(HieraImportError{
        fmt::format("no data file of {} sets telegraf::*", hiera_file.string()), std::nullopt});
  // A member is not moved implicitly on return, so the move is spelled out to avoid copying the
  // layers.
  return std::move(importer.result);
}

}  // namespace td::telegraf
