/*
 * Rebuilds a pipeline's graph from the text of its Logstash configuration.
 * logstash_artifact_topology goes over the text twice: the parsed tree gives the plugins, and a
 * line scan gives the instance keys held in comments. Each plugin with a string id becomes a
 * component, and read_routing splits the condition around it into source inputs and an extra
 * filter. Edges are joined last, once the inputs of every section have been collected.
 */
#include "td-lscl/topology.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "td-core/duration.hpp"
#include "td-core/unicode.hpp"
#include "td-lscl/parse.hpp"

namespace td::lscl {

namespace {

constexpr std::string_view kInputField = "[@metadata][taldrin][input]";
constexpr std::string_view kStatsId = "taldrin_stats";

// Empty text gives one empty part, and "input." gives "input" and "". The separator must not be
// empty, or the loop would not advance.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  while (true) {
    auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + separator.size());
  }
  return parts;
}

// A name as the renderer quotes it: white space and double quotes trimmed,
// escapes processed.
std::string input_name(std::string_view text) {
  text = core::trim_white_space(text);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  // Decoding turns web\"x into web"x, the form a decoded plugin id has, so connect can compare the
  // two directly.
  return ls_string_value(LsString{std::string(text), '"'}, true);
}

// Missing inputs mean that every input reaches the plugin, unlike a list that matches none of
// them.
struct Routing {
  std::optional<std::vector<std::string>> inputs;
  std::optional<std::string> when;
};

// Takes the condition apart from the left. With in ["a", "b"] and ([type] == "x") after the field,
// inputs becomes a and b, and when becomes [type] == "x". A condition on another field gives an
// empty Routing.
Routing read_routing(std::string_view condition) {
  Routing routing;
  if (!condition.starts_with(kInputField)) return routing;
  std::string_view rest = condition.substr(kInputField.size());
  constexpr std::string_view kAnd = " and (";
  if (rest.starts_with(" == ")) {
    rest.remove_prefix(4);
    auto end = rest.find(kAnd);
    routing.inputs = std::vector<std::string>{input_name(rest.substr(0, end))};
    // Without an "and" part end is npos, and substr(npos) would throw.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  } else if (rest.starts_with(" in [")) {
    rest.remove_prefix(5);
    auto close = rest.find(']');
    if (close == std::string_view::npos) return routing;
    std::vector<std::string> names;
    for (auto element : split(rest.substr(0, close), ", ")) names.push_back(input_name(element));
    routing.inputs = std::move(names);
    rest.remove_prefix(close + 1);
  }
  // The size test wants at least one character between the parentheses, so an empty pair sets no
  // filter.
  if (rest.starts_with(kAnd) && rest.ends_with(")") && rest.size() > kAnd.size() + 1) {
    routing.when = std::string(rest.substr(kAnd.size(), rest.size() - kAnd.size() - 1));
  }
  return routing;
}

// Reads schedule => { every => "1m30s" } as 90. The first "every" entry decides, and a value that
// is no string or no duration gives nullopt. Parts of a second are dropped: "1500ms" gives 1.
std::optional<std::uint64_t> stats_interval(const LsPlugin& plugin) {
  const LsValue* schedule = find_unique_attribute(plugin, "schedule");
  if (!schedule) return std::nullopt;
  const auto* hash = std::get_if<LsHash>(&schedule->node);
  if (!hash) return std::nullopt;
  for (const auto& entry : hash->entries) {
    bool every = false;
    if (auto* word = std::get_if<LsBareword>(&entry.key)) every = word->text == "every";
    if (auto* string = std::get_if<LsString>(&entry.key)) every = string->raw == "every";
    if (!every) continue;
    const auto* text = std::get_if<LsString>(&entry.value.node);
    if (!text) return std::nullopt;
    auto duration = core::parse_duration(ls_string_value(*text, true));
    if (!duration) return std::nullopt;
    return duration->seconds;
  }
  return std::nullopt;
}

struct Routed {
  std::string id;
  std::optional<std::vector<std::string>> inputs;
};

}  // namespace

std::optional<LsSectionKind> instance_key_section(std::string_view key) {
  auto word = key.substr(0, key.find('.'));
  if (word == "input") return LsSectionKind::input;
  if (word == "filter") return LsSectionKind::filter;
  if (word == "output") return LsSectionKind::output;
  return std::nullopt;
}

// The empty last part of "input." is returned as an empty id, not as nullopt.
std::optional<std::string> instance_key_plugin_id(std::string_view key) {
  auto parts = split(key, ".");
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  if (!instance_key_section(parts.front())) return std::nullopt;
  return std::string(parts.back());
}

Result<PipelineTopology, std::string> logstash_artifact_topology(std::string_view artifact) {
  if (!core::is_valid_utf8(artifact)) return std::unexpected(std::string("artifact is not UTF-8"));
  auto config = parse_ls_config(artifact, true);
  if (!config) return std::unexpected("artifact does not parse: " + config.error().display());

  // Instance lines are comments in the configuration language, so they come from the raw text and
  // are matched by plugin id, not by position. If two keys end in the same id, the later line
  // wins.
  std::map<std::string, std::string> instance_keys;
  for (auto line : split(artifact, "\n")) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::trim_white_space(line);
    constexpr std::string_view kInstance = "# instance ";
    if (!line.starts_with(kInstance)) continue;
    auto key = line.substr(kInstance.size());
    if (auto id = instance_key_plugin_id(key)) instance_keys[*id] = std::string(key);
  }

  PipelineTopology topology;
  std::vector<std::string> inputs;
  std::vector<Routed> filters;
  std::vector<Routed> outputs;
  std::vector<std::string> managed;

  // The condition is null for a plugin directly in a section. A plugin without a unique string id
  // is skipped whole, with neither component nor edge.
  auto take = [&](const LsPlugin& plugin, LsSectionKind kind, const std::string* condition) {
    const LsValue* id_value = find_unique_attribute(plugin, "id");
    const auto* id_string = id_value ? std::get_if<LsString>(&id_value->node) : nullptr;
    if (!id_string) return;
    std::string id = ls_string_value(*id_string, true);
    PipelineComponent component;
    component.id = id;
    component.section = std::string(ls_section_keyword(kind));
    component.component_type = plugin.name;
    component.managed = id.starts_with("taldrin");
    if (component.managed && id == kStatsId) {
      topology.telemetry_interval_seconds = stats_interval(plugin);
    }
    Routing routing;
    if (condition) routing = read_routing(*condition);
    if (routing.when) component.filters.push_back(PipelineFilter{"when", {*routing.when}});
    if (!component.managed) {
      auto key = instance_keys.find(id);
      if (key != instance_keys.end()) component.instance_key = key->second;
    }
    topology.components.push_back(std::move(component));
    // The component has been moved from by now, so the test uses id. Managed plugins stay out of
    // the input routing and are chained at the end.
    if (id.starts_with("taldrin")) {
      managed.push_back(id);
    } else if (kind == LsSectionKind::input) {
      inputs.push_back(id);
    } else {
      (kind == LsSectionKind::filter ? filters : outputs)
          .push_back(Routed{id, std::move(routing.inputs)});
    }
  };

  for (const auto& section : config->sections) {
    for (const auto& item : section.items) {
      if (auto* plugin = std::get_if<LsPlugin>(&item.node)) {
        take(*plugin, section.kind, nullptr);
        continue;
      }
      const auto& branch = std::get<LsBranch>(item.node);
      // An "else if" adds a clause and rules the branch out. A plain "else" does not, but its
      // plugins are passed over, as is anything after the first item.
      if (branch.clauses.size() != 1 || branch.clauses[0].items.empty()) continue;
      const auto* plugin = std::get_if<LsPlugin>(&branch.clauses[0].items[0].node);
      if (plugin) take(*plugin, section.kind, &branch.clauses[0].condition);
    }
  }

  // Targets can share an id; the set keeps one edge per pair of input and target.
  std::set<std::pair<std::string, std::string>> emitted;
  auto connect = [&](const std::string& input, const Routed& target) {
    if (target.inputs &&
        std::find(target.inputs->begin(), target.inputs->end(), input) == target.inputs->end()) {
      return;
    }
    if (!emitted.emplace(input, target.id).second) return;
    topology.edges.push_back(PipelineEdge{input, target.id, std::nullopt});
  };
  for (const auto& input : inputs) {
    for (const auto& filter : filters) connect(input, filter);
    for (const auto& output : outputs) connect(input, output);
  }
  // Links neighbours in document order, across sections: taldrin_stats in input and
  // taldrin_heartbeat in output give one edge. Fewer than two managed plugins give none.
  for (std::size_t i = 1; i < managed.size(); ++i) {
    topology.edges.push_back(PipelineEdge{managed[i - 1], managed[i], std::nullopt});
  }
  return topology;
}

}  // namespace td::lscl
