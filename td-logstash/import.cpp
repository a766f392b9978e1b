/*
 * Turns a Logstash pipeline file into an imported layer with one instance per plugin. The text is
 * parsed first, then Importer walks each section and flattens nested if/else branches into a
 * single condition per plugin. Ids and the filter count live in LogstashImportRun, so files
 * imported with the same run get distinct ids and one continuing filter order. What cannot be
 * carried over unchanged is noted in FileState, whose contents become the layer's instances and
 * warnings.
 */
#include "td-logstash/import.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "td-core/json_write.hpp"
#include "td-core/text.hpp"
#include "td-logstash/settings_json.hpp"
#include "td-lscl/parse.hpp"

namespace td::logstash {

namespace {

// One condition on the way to a plugin; negated when it belongs to an earlier clause of the same
// branch that must not have matched.
struct Guard {
  bool negated = false;
  std::string condition;
};

// What one file yields, in contrast to the run, which may span several.
struct FileState {
  boost::json::object instances;
  std::vector<std::string> notes;
};

// Admits no dot, so the type stays one part of the "section.type.id" key.
bool is_plugin_type(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// A single plain condition is returned as written. Otherwise each is put in parentheses, so that
// an "or" inside one cannot bind across the joining "and": not A, then B gives "!(A) and (B)".
std::string guard_text(const std::vector<Guard>& guards) {
  if (guards.size() == 1 && !guards[0].negated) return guards[0].condition;
  std::string out;
  for (std::size_t i = 0; i < guards.size(); ++i) {
    if (i > 0) out += " and ";
    out += guards[i].negated ? "!(" : "(";
    out += guards[i].condition;
    out += ")";
  }
  return out;
}

class Importer {
 public:
  Importer(LogstashImportRun& run, FileState& file, bool escapes)
      : run_(run), file_(file), escapes_(escapes) {}

  // For if A, else if B, else, the plugins get "A", "!(A) and (B)" and "!(A) and !(B)". Guards of
  // enclosing branches come first.
  void walk(const std::vector<lscl::LsItem>& items, lscl::LsSectionKind section,
            const std::vector<Guard>& guards) {
    for (const auto& item : items) {
      if (const auto* plugin = std::get_if<lscl::LsPlugin>(&item.node)) {
        import_plugin(*plugin, section, guards);
        continue;
      }
      const auto& branch = std::get<lscl::LsBranch>(item.node);
      std::vector<Guard> earlier;
      for (const auto& clause : branch.clauses) {
        // A copy for each clause, so its conditions do not leak into the next one.
        auto inner = guards;
        inner.insert(inner.end(), earlier.begin(), earlier.end());
        inner.push_back(Guard{false, clause.condition});
        walk(clause.items, section, inner);
        // Added only after the clause's own items are walked, as they run when it holds.
        earlier.push_back(Guard{true, clause.condition});
      }
      if (branch.else_items) {
        auto inner = guards;
        inner.insert(inner.end(), earlier.begin(), earlier.end());
        walk(*branch.else_items, section, inner);
      }
    }
  }

 private:
  void import_plugin(const lscl::LsPlugin& plugin, lscl::LsSectionKind kind,
                     const std::vector<Guard>& guards) {
    std::string_view section = lscl::ls_section_keyword(kind);
    const std::string& type = plugin.name;
    if (!is_plugin_type(type)) {
      file_.notes.push_back(fmt::format("{} plugin {}: not a plugin name Taldrin keys; skipped",
                                        section, core::debug_quote(type)));
      return;
    }
    auto options = ls_attributes_to_json(plugin.attributes, escapes_, true);

    std::optional<std::string> old_id;
    if (auto found = options.find("id"); found != options.end()) {
      const auto& value = found->value();
      // Copied before the erase below, which ends the life of the value. An id that is not a
      // string is taken as its JSON text.
      old_id = value.is_string() ? std::string(value.get_string()) : core::to_json_text(value);
      options.erase(found);
    }
    static constexpr char32_t kKeepUnderscore[] = {U'_'};
    std::string id = old_id ? spec::slugify_object_name(*old_id, kKeepUnderscore) : std::string();
    // The steps build on one another: the type stands in for an empty id, then the reserved prefix
    // is avoided, and only the result is tested for uniqueness. With "mutate" taken, the next is
    // "mutate-2", then "mutate-3".
    if (id.empty()) id = type;
    if (id.starts_with("taldrin")) id = "c_" + id;
    if (run_.used_ids.contains(id)) {
      for (std::uint64_t n = 2;; ++n) {
        auto candidate = fmt::format("{}-{}", id, n);
        if (!run_.used_ids.contains(candidate)) {
          id = std::move(candidate);
          break;
        }
      }
    }
    // Plugins that had no id get one without a note.
    if (old_id && *old_id != id)
      file_.notes.push_back(fmt::format(
          "{} {} id {}: renamed to {} (ids are [a-z0-9_-], unique; taldrin* is reserved)", section,
          type, core::debug_quote(*old_id), core::debug_quote(id)));
    run_.used_ids.insert(id);

    if (kind == lscl::LsSectionKind::input) {
      if (!guards.empty())
        file_.notes.push_back(fmt::format("input.{}.{}: inputs take no condition; {} dropped", type,
                                          id, guard_text(guards)));
    } else {
      if (!guards.empty()) options["when"] = guard_text(guards);
      if (kind == lscl::LsSectionKind::filter) {
        // Filters are numbered in the order they are walked, in steps of ten: a count of 3 gives
        // 30. Outputs get no order.
        options["order"] = static_cast<std::int64_t>(10 * run_.filter_count);
        ++run_.filter_count;
      }
    }

    // Runs after the condition is added, so that is searched too. Only string values at the top
    // level are looked at, and a match is noted but kept.
    for (const auto& option : options) {
      const auto& value = option.value();
      if (value.is_string() &&
          std::string_view(value.get_string()).find("@{taldrin") != std::string_view::npos)
        file_.notes.push_back(fmt::format("{}.{}.{}: option {} holds the reserved text @{{taldrin",
                                          section, type, id, std::string_view(option.key())));
    }

    boost::json::object instance;
    instance["options"] = std::move(options);
    file_.instances[fmt::format("{}.{}.{}", section, type, id)] = std::move(instance);
  }

  LogstashImportRun& run_;
  FileState& file_;
  bool escapes_;
};

}  // namespace

// A parse error leaves the run untouched, but a failure after the walk does not give back the ids
// and filter numbers already taken.
td::Result<spec::ImportedLayer> import_logstash_config(LogstashImportRun& run,
                                                       std::string_view file_name,
                                                       std::string_view text,
                                                       const spec::ImportOptions& options,
                                                       bool support_escapes) {
  auto parsed = lscl::parse_ls_config(text, support_escapes);
  if (!parsed)
    return std::unexpected(
        Error{"import.parse", fmt::format("{}: {}", file_name, parsed.error().display())});

  spec::ImportedLayer layer;
  layer.name = spec::imported_object_name(file_name, "logstash");
  FileState file;
  Importer importer(run, file, support_escapes);
  for (const auto& section : parsed->sections) importer.walk(section.items, section.kind, {});
  // Skipped plugins do not count, so a file with nothing but unusable plugin names fails here and
  // its notes are not returned.
  if (file.instances.empty())
    return std::unexpected(Error{"import.empty", fmt::format("{}: no plugins", file_name)});

  auto path = spec::imported_spec_file_path(options, layer.name);
  if (!path) return std::unexpected(std::move(path.error()));
  layer.path = std::move(*path);
  layer.source = std::string(file_name);
  layer.agent_kind = "logstash";
  layer.instances = std::move(file.instances);
  layer.warnings = std::move(file.notes);
  return layer;
}

td::Result<spec::ImportedLayer> LogstashImportConverter::convert(
    std::string_view file_name, std::string_view text, const spec::ImportOptions& options) const {
  // A new run for each call, so ids and filter order start afresh with each file. Importing
  // several files as one set needs import_logstash_config with a shared run.
  LogstashImportRun run;
  return import_logstash_config(run, file_name, text, options, support_escapes_);
}

}  // namespace td::logstash
