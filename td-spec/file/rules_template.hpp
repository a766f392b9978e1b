#pragma once
// Single-file checks of Template and Layer files for what would make a
// template's expansion go wrong or surprise: parameter declarations,
// instance keys, placeholders that point nowhere, tags, alerts and the uses
// of a layer. Every finding is an error at level "syntax" naming the file
// and the key path; the checks run to the end and only append.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "td-core/result.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-spec/check/diagnostics.hpp"
#include "td-spec/objects/layer.hpp"
#include "td-spec/objects/monitor.hpp"
#include "td-spec/objects/template.hpp"

namespace td::spec {

// The rule expression of one template alert for a template name and
// version, as the alert rules are built for the monitoring side.
using AlertExpressionBuilder =
    std::function<std::string(std::string_view template_name, std::string_view template_version,
                              const TemplateSpec& spec, const Alert& alert)>;

// Tag names: an ASCII letter or "_", then letters, digits or "_"; a name
// longer than one character does not begin with "__".
bool is_valid_tag_name(std::string_view name);
// template, template_version and host: set by the system on every use.
bool is_reserved_tag_name(std::string_view name);

// The messages of the placeholders in an instance's options that point
// nowhere or do not belong to the template's agent kind, depth first.
std::vector<std::string> check_template_references(const TemplateSpec& spec,
                                                   std::string_view instance_key,
                                                   const boost::json::value& options,
                                                   bool telegraf);

// The PromQL reader's refusal of the text, if any.
Result<void> check_promql_expression(std::string_view text);

// The Template file's findings. Alert expressions are built with
// `build_alert_expression` (template name "t", version "v") and must read
// as PromQL; an empty builder leaves that check out.
void check_template_instances(std::string_view file, const TemplateSpec& spec, Diagnostics& out,
                              const AlertExpressionBuilder& build_alert_expression);

// The Layer file's findings about its useDefaults and uses.
void check_template_uses(std::string_view file, const LayerSpec& layer, Diagnostics& out);

// Tags and alert labels of a layer's use defaults or of one use (merged),
// at `path`.
void check_use_tags(core::AgentKind kind, std::string_view path, std::string_view file,
                    const StringMap& tags, const StringMap& alert_labels, Diagnostics& out);

}  // namespace td::spec
