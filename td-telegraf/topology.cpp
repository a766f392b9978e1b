/*
 * Turns the TOML of a Telegraf artifact into a graph of plugin instances and the paths metrics
 * take between them. A first pass over the four sections builds the components and, beside them,
 * one list of order and id per section. A second pass works on those lists alone: it sorts the
 * processors, then links the stages. The telemetry input and output are kept out of the user's
 * pipeline and linked only to each other.
 */
#include "td-telegraf/topology.hpp"

#include <algorithm>
#include <array>

#include "td-core/duration.hpp"
#include "td-core/toml_read.hpp"
#include "td-core/unicode.hpp"

namespace td::telegraf {

namespace {

// The position here is also the index into the per-section lists, which are later unpacked by
// position, so both must change together.
constexpr std::array<std::string_view, 4> kSections = {"inputs", "processors", "aggregators",
                                                       "outputs"};
// Filters are reported in this order, whatever their order in the artifact.
constexpr std::array<std::string_view, 11> kFilterOptions = {
    "namepass", "namedrop", "fieldpass",  "fieldinclude", "fielddrop", "fieldexclude",
    "tagpass",  "tagdrop",  "taginclude", "tagexclude",   "metricpass"};
constexpr std::string_view kTelemetry = "taldrin-telemetry";

std::vector<std::string> string_elements(const toml::array& array) {
  std::vector<std::string> out;
  for (const auto& element : array)
    if (const auto* s = element.as_string()) out.push_back(s->get());
  return out;
}

// Reduces the forms a filter can take to a list of patterns. A string gives one pattern, an array
// its string elements, and a table one "key=a|b" per entry, so cpu = ["x", "y"] becomes "cpu=x|y".
// Values of other types add nothing, and a filter left without patterns is reported as absent.
std::optional<PipelineFilter> filter_of(std::string_view option, const toml::node& value) {
  PipelineFilter filter{std::string(option), {}};
  if (const auto* s = value.as_string()) {
    filter.patterns.push_back(s->get());
  } else if (const auto* array = value.as_array()) {
    filter.patterns = string_elements(*array);
  } else if (const auto* table = value.as_table()) {
    for (auto&& [key, entry] : *table) {
      // The module's own routing entry is not a user filter; a tagdrop holding nothing else yields
      // no filter.
      if (key.str() == "taldrin_telemetry") continue;
      std::string values;
      if (const auto* s = entry.as_string()) {
        values = s->get();
      } else if (const auto* a = entry.as_array()) {
        const auto items = string_elements(*a);
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (i > 0) values += '|';
          values += items[i];
        }
      }
      filter.patterns.push_back(std::string(key.str()) + "=" + values);
    }
  }
  if (filter.patterns.empty()) return std::nullopt;
  return filter;
}

// Needs both a string interval and a tags table with the telemetry tag; without either, or with an
// unreadable duration, the interval is unknown.
std::optional<std::uint64_t> telemetry_interval(const toml::table& element) {
  const auto* interval = element.get("interval");
  const auto* tags = element.get("tags");
  if (interval == nullptr || !interval->is_string()) return std::nullopt;
  if (tags == nullptr || !tags->is_table() || !tags->as_table()->contains("taldrin_telemetry"))
    return std::nullopt;
  auto parsed = core::parse_duration(interval->as_string()->get());
  if (!parsed) return std::nullopt;
  return parsed->seconds;
}

}  // namespace

std::string format_dotted_pair(std::string_view a, std::string_view b) {
  std::string out(a);
  out += '.';
  out += b;
  return out;
}

td::Result<PipelineTopology, std::string> telegraf_artifact_topology(std::string_view artifact) {
  if (!core::is_valid_utf8(artifact)) return std::unexpected(std::string("artifact is not UTF-8"));
  auto doc = core::read_toml(artifact);
  if (!doc) return std::unexpected(std::string("artifact is not valid TOML"));

  PipelineTopology out;
  std::array<std::vector<std::pair<std::int64_t, std::string>>, 4> lists;
  // Array elements that are not tables are read through this empty table, so inputs.cpu = [1]
  // still gives the component inputs.cpu with defaults.
  const toml::table empty;
  for (std::size_t s = 0; s < kSections.size(); ++s) {
    const auto section = kSections[s];
    const auto* table = doc->get(section) != nullptr ? doc->get(section)->as_table() : nullptr;
    if (table == nullptr) continue;
    for (auto&& [plugin_key, value] : *table) {
      const auto* array = value.as_array();
      if (array == nullptr) continue;
      const std::string plugin(plugin_key.str());
      for (const auto& node : *array) {
        const toml::table& element = node.is_table() ? *node.as_table() : empty;
        std::string alias = plugin;
        if (const auto* a = element.get("alias"); a != nullptr && a->is_string())
          alias = a->as_string()->get();
        const bool managed = alias.starts_with("taldrin");
        std::string id = format_dotted_pair(section, alias);
        // With several such inputs the last one decides, even when it has no usable interval and
        // so clears an earlier value.
        if (section == "inputs" && alias == kTelemetry)
          out.telemetry_interval_seconds = telemetry_interval(element);
        PipelineComponent component;
        component.id = id;
        component.section = std::string(section);
        component.component_type = plugin;
        component.managed = managed;
        if (!managed) {
          component.instance_key = id;
          for (auto option : kFilterOptions) {
            const auto* filter_value = element.get(option);
            if (filter_value == nullptr) continue;
            if (auto filter = filter_of(option, *filter_value))
              component.filters.push_back(std::move(*filter));
          }
        }
        out.components.push_back(std::move(component));
        std::int64_t order = 0;
        if (const auto* o = element.get("order"); o != nullptr && o->is_integer())
          order = o->as_integer()->get();
        lists[s].emplace_back(order, std::move(id));
      }
    }
  }
  auto& [inputs, processors, aggregators, outputs] = lists;
  // Only processors are sorted, and the sort must be stable: those with equal order, such as the
  // default 0, keep the sequence in which they were read.
  std::stable_sort(processors.begin(), processors.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  const auto is_telemetry = [](const std::string& id) { return id.ends_with(kTelemetry); };
  const auto edge = [&out](const std::string& from, const std::string& to) {
    out.edges.push_back(PipelineEdge{from, to, std::nullopt});
  };
  // Holds the ids whose metrics reach the next stage. Each processor takes an edge from all of
  // them and then replaces them, which makes the processors a chain; without processors the inputs
  // themselves feed the aggregators and outputs.
  std::vector<std::string> previous;
  for (const auto& [order, id] : inputs)
    if (!is_telemetry(id)) previous.push_back(id);
  for (const auto& [order, id] : processors) {
    for (const auto& from : previous) edge(from, id);
    previous = {id};
  }
  std::vector<std::string> downstream;
  for (const auto& [order, id] : aggregators) downstream.push_back(id);
  for (const auto& [order, id] : outputs)
    if (!is_telemetry(id)) downstream.push_back(id);
  for (const auto& from : previous)
    for (const auto& to : downstream) edge(from, to);
  // Aggregators send their results straight to the outputs, not back through the processors and
  // not to each other.
  for (const auto& [a_order, a] : aggregators)
    for (const auto& [o_order, o] : outputs)
      if (!is_telemetry(o)) edge(a, o);
  for (const auto& [i_order, i] : inputs)
    if (is_telemetry(i))
      for (const auto& [o_order, o] : outputs)
        if (is_telemetry(o)) edge(i, o);
  return out;
}

}  // namespace td::telegraf
