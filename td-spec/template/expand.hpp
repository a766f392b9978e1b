#pragma once
// The template language: placeholders inside a template instance's options
// and the expansion of one use of a template into ordinary component
// instances, named after the use, tagged (Telegraf), with Alloy references
// re-pointed at the use's own components and, for Telegraf templates with
// alerts, the marker components that announce the use to monitoring.
//
// Placeholders, recognised in this order:
//   { param = "name", format = "…{}…" }   a parameter's value
//   { each = true, format = "…{}…" }       the current forEach element
//   { component = "sources.file.main" }    a sibling instance's id part
//   { tagKeys = ["a", …] }                 filled later with all tag keys
// Any other object is plain data.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-core/result.hpp"
#include "td-core/selector.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-spec/objects/layer.hpp"
#include "td-spec/objects/template.hpp"
#include "td-spec/objects/template_params.hpp"

namespace td::spec {

struct TemplatePlaceholder {
  enum class Kind { param, each, component, tag_keys };
  Kind kind = Kind::param;
  std::string name;                   // param: the parameter; component: the instance key
  std::optional<std::string> format;  // param and each
  std::vector<std::string> keys;      // tag_keys: the listed string keys
};

// The placeholder an object stands for, or none for plain data.
std::optional<TemplatePlaceholder> classify_template_placeholder(const boost::json::object& object);

// A component produced by expanding a use: an instance like a layer's own
// (always present, no merge paths), with its component id.
struct ExpandedComponent {
  std::string id;
  LayerInstance instance;
  bool marker = false;  // a marker component of a template with alerts
};

// The component id of an instance key in a use, with the element index of
// a forEach expansion:
//   alloy          prometheus.scrape.default, node-a  -> prometheus.scrape.node_a_default (_0, _1
//   …) elastic-agent  inputs.logs, web                   -> inputs.web-logs (-0, -1 …) two segments
//   inputs.cpu, base                   -> inputs.cpu.base three segments sources.file.main, base ->
//   sources.file.base-main otherwise      the key, ".", the use name
std::string expanded_component_id(core::AgentKind kind, std::string_view instance_key,
                                  std::string_view use_name,
                                  std::optional<std::size_t> index = std::nullopt);

// A parameter name as a marker field: each capital A-Z becomes small,
// preceded by "_" unless first (maxLag -> max_lag, CPU -> c_p_u).
std::string marker_field_name(std::string_view name);

// A value through a placeholder's format: unchanged without one; a secret
// reference gets the format as its `format` member (delivery applies it);
// anything else becomes the format with every "{}" replaced by the value's
// text (a string as is, other values as compact JSON).
boost::json::value format_param_value(const boost::json::value& value,
                                      const std::optional<std::string>& format);

// The use defaults' tags (alert labels) overlaid by the use's own.
StringMap merged_use_tags(const Use& use, const UseDefaults& defaults);
StringMap merged_use_alert_labels(const Use& use, const UseDefaults& defaults);

// The components of one use: the instances in key order (forEach elements
// in list order), then the markers. The only failure is the parameter
// resolution's error text. `kind` is the agent kind being composed.
Result<std::vector<ExpandedComponent>> expand_template_use(
    core::AgentKind kind, std::string_view use_name, const Use& use, const UseDefaults& defaults,
    std::string_view template_name, const TemplateSpec& spec, const core::Labels& host_labels,
    const TargetSetMembers& target_sets);

// Replaces every tag-key list placeholder in the value by the sorted union
// of its listed keys and `keys`, each once.
void fill_tag_keys(boost::json::value& value, const std::set<std::string>& keys);
void fill_tag_keys(boost::json::object& object, const std::set<std::string>& keys);

}  // namespace td::spec
