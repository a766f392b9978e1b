/*
 * Reads a rendered TOML artifact into a list of components, the edges between them and their named
 * outputs. vector_artifact_topology makes two passes over the same text: the parsed document gives
 * the components, and the raw lines give the instance keys, which sit in comments that parsing
 * drops. vector_component_id ties the two together by reducing a key to the id it stands for.
 * Entries that lack the expected shape are skipped; bad UTF-8 or bad TOML fails the whole call.
 */
#include "td-vector/topology.hpp"

#include <array>

#include "td-core/record/toml.hpp"
#include "td-core/toml_read.hpp"
#include "td-core/unicode.hpp"

namespace td::vector {

namespace {

// Needs a real boolean: the string "true" or a missing member matches neither true nor false.
bool member_is(const boost::json::object& o, std::string_view key, bool expected) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool() == expected;
}

// Gives at least one part, even for an empty key, so callers may use front() unchecked. Empty
// parts are kept: "a..b" gives three.
std::vector<std::string> split_dots(std::string_view key) {
  std::vector<std::string> parts;
  for (std::size_t at = 0;;) {
    const auto dot = key.find('.', at);
    parts.emplace_back(key.substr(at, dot == std::string_view::npos ? dot : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts;
}

}  // namespace

bool is_vector_section(std::string_view name) {
  return name == "sources" || name == "transforms" || name == "sinks" ||
         name == "enrichment_tables";
}

std::optional<std::string> vector_component_id(std::string_view key) {
  auto parts = split_dots(key);
  if (!is_vector_section(parts.front())) return std::nullopt;
  // Both "sinks.out" and "sinks.console.out" give "out"; with any other number of parts there is
  // no id.
  if (parts.size() == 2) return parts[1];
  if (parts.size() == 3) return parts[2];
  return std::nullopt;
}

OutputSet vector_component_outputs(std::string_view type, const boost::json::value& config) {
  static const boost::json::object empty;
  const auto& o = config.is_object() ? config.get_object() : empty;
  OutputSet out;
  if (type == "remap") {
    out.insert("");
    if (member_is(o, "reroute_dropped", true)) out.insert("dropped");
  } else if (type == "route") {
    if (const auto* route = o.if_contains("route"); route != nullptr && route->is_object())
      for (const auto& kv : route->get_object()) out.insert(std::string(kv.key()));
    // Unmatched events have an output unless the option is exactly false, so leaving it out keeps
    // "_unmatched". A route has no default output.
    if (!member_is(o, "reroute_unmatched", false)) out.insert("_unmatched");
  } else if (type == "exclusive_route") {
    if (const auto* routes = o.if_contains("routes"); routes != nullptr && routes->is_array())
      for (const auto& route : routes->get_array()) {
        if (!route.is_object()) continue;
        const auto* name = route.get_object().if_contains("name");
        if (name != nullptr && name->is_string()) out.insert(std::string(name->get_string()));
      }
    out.insert("_unmatched");
  } else if (type == "opentelemetry") {
    // Without multiple_outputs set to true, a datadog_agent takes the last branch and has just the
    // default output.
    out = {"logs", "metrics", "traces"};
  } else if (type == "datadog_agent" && member_is(o, "multiple_outputs", true)) {
    if (!member_is(o, "disable_logs", true)) out.insert("logs");
    if (!member_is(o, "disable_metrics", true)) out.insert("metrics");
    if (!member_is(o, "disable_traces", true)) out.insert("traces");
    if (!member_is(o, "disable_llmobs", true)) out.insert("llmobs");
  } else {
    out.insert("");
  }
  return out;
}

td::Result<PipelineTopology, std::string> vector_artifact_topology(std::string_view artifact) {
  // Checked before parsing so that bad bytes get their own message.
  if (!core::is_valid_utf8(artifact)) return std::unexpected("artifact is not UTF-8");
  auto doc = core::read_toml(artifact);
  if (!doc) return std::unexpected("artifact is not valid TOML");

  PipelineTopology topology;
  // Zero is a valid interval and is kept. A negative, fractional or quoted one leaves the field
  // unset.
  if (const auto* interval =
          doc->at_path("sources.taldrin_telemetry.scrape_interval_secs").as_integer();
      interval != nullptr && interval->get() >= 0)
    topology.telemetry_interval_seconds = static_cast<std::uint64_t>(interval->get());

  std::vector<std::string> instance_keys;
  for (std::size_t at = 0; at < artifact.size();) {
    auto end = artifact.find('\n', at);
    if (end == std::string_view::npos) end = artifact.size();
    std::string_view line = artifact.substr(at, end - at);
    // Drops the carriage return of a CRLF line end, which would otherwise become part of the key
    // and spoil the id match.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > 10 && line.starts_with("# instance "))
      instance_keys.emplace_back(line.substr(11));
    at = end + 1;
  }
  // Both "taldrin_src_app" and "app" find "sources.file.app", since the prefix is removed first
  // and the section is not compared. The earliest matching line in the artifact wins.
  auto instance_key_of = [&](std::string_view id) -> std::optional<std::string> {
    if (id.starts_with("taldrin_src_")) id.remove_prefix(12);
    if (id.empty()) return std::nullopt;
    for (const auto& key : instance_keys)
      if (vector_component_id(key) == id) return key;
    return std::nullopt;
  };

  // This fixes the component order: sources, transforms, sinks, and by key within each, as
  // toml::table iterates sorted.
  for (std::string_view section :
       std::array<std::string_view, 3>{"sources", "transforms", "sinks"}) {
    const auto* table = doc->get_as<toml::table>(section);
    if (table == nullptr) continue;
    for (const auto& [key, node] : *table) {
      const auto* entry = node.as_table();
      if (entry == nullptr) continue;
      const auto* type = entry->get_as<std::string>("type");
      // An entry without a type is left out entirely, and the edges from its inputs with it.
      if (type == nullptr) continue;
      const std::string id(key.str());
      for (const auto& output : vector_component_outputs(type->get(), core::toml_to_json(*entry)))
        if (!output.empty()) topology.named_outputs.emplace(id, output);
      PipelineComponent component;
      component.id = id;
      component.section = std::string(section);
      component.component_type = type->get();
      component.instance_key = instance_key_of(id);
      // "taldrin_telemetry" counts as managed, but "taldrin_src_app" does not: it belongs to the
      // instance whose id follows the prefix.
      component.managed = id.starts_with("taldrin") && !id.starts_with("taldrin_src_");
      topology.components.push_back(std::move(component));
      const auto* inputs = entry->get_as<toml::array>("inputs");
      // The component is already stored by now, so one without inputs, such as a source, is still
      // listed.
      if (inputs == nullptr) continue;
      for (const auto& element : *inputs) {
        const auto* text = element.as_string();
        if (text == nullptr) continue;
        std::string_view reference = text->get();
        PipelineEdge edge;
        // Split at the first dot: "r.a" is output a of r, and "a.b.c" is output "b.c" of a.
        // Without a dot the output stays unset. The source isn't looked up, so a pattern like "x*"
        // is kept as written.
        const auto dot = reference.find('.');
        edge.source = std::string(reference.substr(0, dot));
        if (dot != std::string_view::npos) edge.output = std::string(reference.substr(dot + 1));
        edge.target = id;
        topology.edges.push_back(std::move(edge));
      }
    }
  }
  return topology;
}

}  // namespace td::vector
