/*
 * Turns the provenance recorded for a composed configuration into an ordered account of each
 * value, and prints that account. explain_effective_key decides whether the key names tags or a
 * component instance, then collects the matching provenance entries; each entry becomes one step
 * through explain_step_from_provenance, which takes its label from origin_label. The value that
 * holds is looked up separately in the composed tags or options, so a key can have steps and no
 * value. render_explanation_text works from the resulting keys alone and needs no configuration.
 */
#include "td-spec/compose/explain.hpp"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "td-core/text.hpp"
#include "td-core/unicode.hpp"
#include "td-spec/canonical.hpp"

namespace td::spec {

namespace {

// Entries are stored lowest precedence first, so walking them backwards gives the order that
// ExplainedKey promises.
std::vector<ExplainStep> steps_of(const std::vector<ProvenanceEntry>& entries) {
  std::vector<ExplainStep> steps;
  steps.reserve(entries.size());
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    steps.push_back(explain_step_from_provenance(*it));
  return steps;
}

std::optional<boost::json::value> tag_value(const EffectiveConfig& config, std::string_view name) {
  if (const auto* value = config.tags.if_contains(name)) return *value;
  return std::nullopt;
}

// The value at `path` inside the options; none for the empty path or when
// a segment is missing or passes through something that is not a table.
std::optional<boost::json::value> value_at(const boost::json::object& options,
                                           const OptionPath& path) {
  // Without this return an empty path would skip the loop and dereference the null value below.
  if (path.empty()) return std::nullopt;
  const boost::json::object* table = &options;
  const boost::json::value* value = nullptr;
  for (const auto& segment : path) {
    if (table == nullptr) return std::nullopt;
    value = table->if_contains(segment);
    if (value == nullptr) return std::nullopt;
    // Null when the value is not a table. That is fine on the last segment and ends the lookup
    // only if another follows: with {"a":1}, path a yields 1 and path a.b yields none.
    table = value->if_object();
  }
  return *value;
}

// Compares whole segments, so a is a prefix of a.b but not of ab. An empty prefix matches every
// path, which is how a key without an option path selects the whole instance.
bool starts_with_path(const OptionPath& path, const OptionPath& prefix) {
  if (path.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (path[i] != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// entry.origin must point to an Origin, since it is dereferenced at once.
ExplainStep explain_step_from_provenance(const ProvenanceEntry& entry) {
  const auto& origin = *entry.origin;
  ExplainStep step;
  step.precedence = origin.precedence;
  step.label = origin_label(origin);
  step.file = origin.file;
  if (origin.template_use) {
    step.target_sets = origin.template_use->target_sets;
    step.template_name = origin.template_use->template_name;
    step.template_file = origin.template_use->template_file;
    step.use = origin.template_use->use;
  }
  if (entry.append) step.directive = "append";
  step.value = entry.value;
  return step;
}

std::string origin_label(const Origin& origin) {
  std::string label = core::to_lower(origin.object);
  // Only the first slash changes: Layer/Web01 becomes layer:web01, while a later slash stays as it
  // is.
  if (auto slash = label.find('/'); slash != std::string::npos) label[slash] = ':';
  if (!origin.template_use) return label;
  return fmt::format("template:{}({})@{}", origin.template_use->template_name,
                     origin.template_use->use, label);
}

Result<std::vector<ExplainedKey>> explain_effective_key(const EffectiveConfig& config,
                                                        std::string_view key) {
  std::vector<ExplainedKey> out;
  // Tag keys are settled before the instances are searched, so a component whose key begins with
  // "tags." cannot take over a tag lookup.
  if (key == "tags") {
    for (const auto& [name, entries] : config.tag_provenance) {
      out.push_back(ExplainedKey{"tags." + name, steps_of(entries), tag_value(config, name)});
    }
    return out;
  }
  if (key.size() > 4 && key.starts_with("tags.")) {
    std::string_view name = key.substr(5);
    auto it = config.tag_provenance.find(name);
    if (it == config.tag_provenance.end())
      return fail(fmt::format("tag {} is not set", core::debug_quote(name)));
    out.push_back(ExplainedKey{std::string(key), steps_of(it->second), tag_value(config, name)});
    return out;
  }

  const std::string* component = nullptr;
  const MergedInstance* instance = nullptr;
  // An exact match wins at once; otherwise the longest component key followed by a dot does. With
  // instances a and a.b, the key a.b.options.x selects a.b. The dot test keeps a from matching
  // ab.options.x, and the size test keeps the index inside the key.
  for (const auto& [candidate, merged] : config.instances) {
    if (candidate == key) {
      component = &candidate;
      instance = &merged;
      break;
    }
    if (key.size() > candidate.size() && key.starts_with(candidate) &&
        key[candidate.size()] == '.' &&
        (component == nullptr || candidate.size() > component->size())) {
      component = &candidate;
      instance = &merged;
    }
  }
  if (component == nullptr)
    return fail(fmt::format("no instance matches {}", core::debug_quote(key)));

  // What remains is empty or begins with a dot; runs of dots here and after "options" count as one
  // separator.
  std::string_view rest = key.substr(component->size());
  while (rest.starts_with('.')) rest.remove_prefix(1);
  OptionPath requested;
  if (!rest.empty()) {
    if (!rest.starts_with("options")) {
      return fail(fmt::format("{}: expected <instance>.options.<path>", core::debug_quote(key)));
    }
    rest.remove_prefix(7);
    while (rest.starts_with('.')) rest.remove_prefix(1);
    if (!rest.empty()) {
      auto parsed = parse_option_path(rest);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      requested = std::move(*parsed);
    }
  }

  for (const auto& [path, entries] : instance->provenance) {
    if (!starts_with_path(path, requested)) continue;
    out.push_back(ExplainedKey{*component + ".options." + format_option_path(path),
                               steps_of(entries), value_at(instance->options, path)});
  }
  // Finding nothing is an error only when a path was asked for. A whole instance without
  // provenance gives an empty list.
  if (out.empty() && !requested.empty())
    return fail(fmt::format("{} is not set", core::debug_quote(key)));
  return out;
}

std::string render_explanation_text(const std::vector<ExplainedKey>& keys) {
  std::string out;
  for (const auto& explained : keys) {
    out += explained.key;
    out += " = ";
    out += explained.value ? canonical_inline_value(*explained.value) : std::string("(removed)");
    out += '\n';
    for (const auto& step : explained.steps) {
      out += "  \u2190 ";
      if (step.template_file && step.use) {
        if (step.target_sets.empty()) {
          out += fmt::format("{} via {} (use {})", *step.template_file, step.file, *step.use);
        } else {
          out += fmt::format("{} via {} (use {}, reading {})", *step.template_file, step.file,
                             *step.use, fmt::join(step.target_sets, ", "));
        }
      } else {
        out += step.file;
      }
      std::string place = step.precedence ? std::to_string(*step.precedence) : std::string("route");
      if (step.directive) place += ", " + *step.directive;
      out += "  (" + place + ")";
      if (step.value) {
        out += ' ';
        out += canonical_inline_value(*step.value);
      }
      out += '\n';
    }
  }
  return out;
}

}  // namespace td::spec
