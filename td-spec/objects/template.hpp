#pragma once
// Template objects: reusable instances with declared parameters and alerts
// that Layers use through `uses`. Read by a dedicated reader; the template
// language and the expansion belong to composition.

#include <map>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "td-core/result.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-spec/objects/layer.hpp"
#include "td-spec/objects/monitor.hpp"
#include "td-spec/objects/parameters.hpp"
#include "td-spec/objects/placement.hpp"

namespace td::spec {

// An instance as the layer instance reader reads it (so always present and
// without merge paths), with its for-each clause.
struct TemplateInstance {
  LayerInstance instance;
  std::optional<ForEach> for_each;
};

struct TemplateSpec {
  core::AgentKind agent_kind = core::AgentKind::telegraf;
  UsableBy usable_by;
  std::optional<std::string> use_tag;
  std::map<std::string, Param> params;
  std::map<std::string, Alert> alerts;
  std::map<std::string, TemplateInstance> instances;
};

Result<TemplateSpec> read_template_spec(const boost::json::value& spec);

// The `instances` value (nullptr when absent), sorted by instance name.
Result<std::map<std::string, TemplateInstance>> read_template_instances(
    const boost::json::value* instances);

}  // namespace td::spec
