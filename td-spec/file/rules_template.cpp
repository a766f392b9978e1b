/*
 * Holds a parsed template, or the uses of a parsed layer, against naming, typing and reference
 * rules and appends what breaks them to the caller's Diagnostics. For a template, the telegraf
 * flag is worked out once and handed down; parameters are checked first, then instances with a
 * recursive walk over their options, then the use tag, then alerts. For a layer, the use defaults
 * are checked alone and then again merged into the uses. No state is kept between calls, and the
 * order of the steps is the order of the findings.
 */
#include "td-spec/file/rules_template.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "td-core/duration.hpp"
#include "td-core/selector.hpp"
#include "td-core/text.hpp"
#include "td-core/types/names.hpp"
#include "td-spec/alert_rules/alerts.hpp"
#include "td-spec/check/value_checks.hpp"
#include "td-spec/objects/template_params.hpp"
#include "td-spec/objects/values.hpp"
#include "td-spec/promql.hpp"
#include "td-spec/template/expand.hpp"

namespace td::spec {
namespace {

using core::debug_quote;

// The ranges are spelled out, so the answer does not depend on the locale, and a byte of a UTF-8
// letter, negative where char is signed, is simply no letter.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_rest(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }

// At most 63 bytes. The emptiness test has to stay first: front() on an empty view is undefined
// and substr(1) would throw.
bool is_param_name(std::string_view name) {
  return !name.empty() && name.size() <= 63 && is_ascii_letter(name.front()) &&
         std::ranges::all_of(name.substr(1), is_name_rest);
}

bool is_alert_name(std::string_view name) {
  return !name.empty() && name.size() <= 128 && name.front() >= 'A' && name.front() <= 'Z' &&
         std::ranges::all_of(name.substr(1), is_name_rest);
}

// Both ends must be a lower-case letter or digit, so "web-" fails while "a-b" passes. A single
// character serves as both ends.
bool is_use_name(std::string_view name) {
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || is_ascii_digit(c); };
  return !name.empty() && name.size() <= 63 && lower_or_digit(name.front()) &&
         lower_or_digit(name.back()) && std::ranges::all_of(name, [&](char c) {
           return lower_or_digit(c) || c == '_' || c == '-';
         });
}

// Instance keys contain dots themselves, so the key is quoted to keep it one step of the path:
// spec.instances."inputs.cpu".
std::string instance_path(std::string_view key) { return "spec.instances." + debug_quote(key); }

// Counts dots plus one: "sources.file.main" has 3 segments, and a key without a dot has 1.
std::size_t segment_count(std::string_view key) {
  return static_cast<std::size_t>(std::ranges::count(key, '.')) + 1;
}

std::string_view first_segment(std::string_view key) { return key.substr(0, key.find('.')); }
std::string_view last_segment(std::string_view key) {
  const auto dot = key.rfind('.');
  return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

// Depth first over the option values. An object recognized as a placeholder is judged and not
// entered; other objects and arrays are searched further, and scalars hold no reference. So
// {"param":"s","x":{"param":"p"}} is plain data because of its second key, yet the inner object
// under x is still checked as a reference to p. `instance` may be null, which counts as having no
// forEach.
void walk_references(const TemplateSpec& spec, std::string_view key,
                     const TemplateInstance* instance, const boost::json::value& value,
                     bool telegraf, std::vector<std::string>& out) {
  if (const auto* array = value.if_array()) {
    for (const auto& element : *array) walk_references(spec, key, instance, element, telegraf, out);
    return;
  }
  const auto* object = value.if_object();
  if (object == nullptr) return;
  auto placeholder = classify_template_placeholder(*object);
  if (!placeholder) {
    for (const auto& member : *object)
      walk_references(spec, key, instance, member.value(), telegraf, out);
    return;
  }
  using Kind = TemplatePlaceholder::Kind;
  switch (placeholder->kind) {
    case Kind::param:
      if (!spec.params.contains(placeholder->name)) {
        out.push_back(fmt::format("{}: no parameter {}", key, debug_quote(placeholder->name)));
      }
      break;
    case Kind::each:
      if (instance == nullptr || !instance->for_each)
        out.push_back(fmt::format("{}: {{ each = true }} needs forEach", key));
      break;
    case Kind::component: {
      // For other agent kinds the kind itself is the finding, and the break skips the lookup, so
      // one reference does not give two messages.
      if (spec.agent_kind != core::AgentKind::vector &&
          spec.agent_kind != core::AgentKind::logstash) {
        out.push_back(
            fmt::format("{}: component references are for vector and logstash templates", key));
        break;
      }
      auto it = spec.instances.find(placeholder->name);
      // An instance with forEach is refused as a target with the same message as a missing one. An
      // instance that names itself passes.
      if (it == spec.instances.end() || it->second.for_each) {
        out.push_back(fmt::format("{}: component {} is no instance of the template without forEach",
                                  key, debug_quote(placeholder->name)));
      }
      break;
    }
    case Kind::tag_keys:
      if (!telegraf) out.push_back(fmt::format("{}: tagKeys is for telegraf templates", key));
      break;
  }
}

void check_params(std::string_view file, const TemplateSpec& spec, bool telegraf,
                  Diagnostics& out) {
  // Marker fields already taken. Seeding the set with "applied" makes an alert parameter that maps
  // to this field collide at its first insert.
  std::set<std::string> marker_fields{"applied"};
  for (const auto& [name, param] : spec.params) {
    const std::string path = "spec.params." + name;
    auto push = [&](std::string_view code, std::string message) {
      push_syntax_error(out, file, code, std::move(message), path);
    };
    if (!is_param_name(name)) {
      push("template.param_name",
           fmt::format("parameter name {} must match [A-Za-z][A-Za-z0-9_]*", debug_quote(name)));
    }
    if (param.default_value) {
      // The type of the default is tested apart from `required`, so a required parameter with a
      // default of the wrong type gets two findings.
      if (auto fit = check_param_value_type(param, *param.default_value); !fit) {
        push("template.param_default", fmt::format("default of {}: {}", name, fit.error().message));
      }
      if (param.required)
        push("template.param_default",
             fmt::format("parameter {} is required and has a default", name));
    }
    if (!param.values.empty() && param.type != ParamType::string) {
      push("template.param_values", fmt::format("values are for string parameters ({})", name));
    }
    if (param.alert) {
      // A wrong type does not end the checks of the parameter; it still claims its marker field
      // below.
      if (param.type != ParamType::integer && param.type != ParamType::number) {
        push("template.alert_param",
             fmt::format("alert parameter {} must be an integer or number", name));
      }
      if (!telegraf)
        push("template.alerts_telegraf", "alert parameters are for telegraf templates");
      // The comparison is on the derived field, not on the parameter name: maxLag and max_lag give
      // the same field. The first to claim it stays without a finding, the later one is reported.
      if (!marker_fields.insert(marker_field_name(name)).second) {
        push("template.alert_param",
             fmt::format("alert parameter {} repeats or reserves a marker field", name));
      }
    }
  }
}

void check_instances(std::string_view file, const TemplateSpec& spec, bool telegraf,
                     Diagnostics& out) {
  if (spec.instances.empty()) {
    push_syntax_error(out, file, "template.no_instances", "a template needs at least one instance",
                      "spec.instances");
  }
  // The distinct (parameter, tag) pairs of all tagged forEach. Equal pairs collapse in the set, so
  // a size of 2 or more means that two instances disagree.
  std::set<std::pair<std::string, std::string>> tagged;
  for (const auto& [key, instance] : spec.instances) {
    const std::string path = instance_path(key);
    auto push = [&](std::string_view code, std::string message) {
      push_syntax_error(out, file, code, std::move(message), path);
    };
    // The later checks split the key into segments and rely on its form, so a malformed key gets
    // this one finding and its forEach and options are not looked at.
    if (auto form = check_instance_key(spec.agent_kind, key); !form) {
      push("spec.instance_key", form.error().message);
      continue;
    }
    if (first_segment(key) == "settings")
      push("template.settings", "templates hold no settings instances");
    const auto segments = segment_count(key);
    // A telegraf key such as "inputs.cpu" may leave the name out; for these two kinds the third
    // segment is needed because it becomes part of the component id.
    if ((spec.agent_kind == core::AgentKind::vector ||
         spec.agent_kind == core::AgentKind::logstash) &&
        segments != 3) {
      push(
          "template.vector_name",
          fmt::format(
              "{}: {} template instances are named (<section>.<type>.<name>), the name joins the component id",
              key, core::enum_text(spec.agent_kind)));
    }
    // Applies to all agent kinds, but only where a third segment exists. "marker" and "marker-2"
    // are refused, "markers" is not.
    if (segments == 3) {
      const auto name = last_segment(key);
      if (name == "marker" || name.starts_with("marker-")) {
        push("template.reserved_name",
             fmt::format("{}: instance names marker and marker-\u2026 are reserved", key));
      }
    }
    if (instance.for_each) {
      const auto& for_each = *instance.for_each;
      auto param = spec.params.find(for_each.param);
      if (param == spec.params.end()) {
        push("template.unknown_param",
             fmt::format("{}: forEach names no parameter {}", key, debug_quote(for_each.param)));
      } else if (param->second.type != ParamType::list) {
        push("template.for_each",
             fmt::format("{}: forEach parameter {} is not a list", key, for_each.param));
      }
      if (for_each.tag) {
        // A forEach tag equal to the template's useTag is refused too, since one tag key cannot
        // carry both the use and the list element.
        const auto& tag = *for_each.tag;
        if (!telegraf) push("template.tags_telegraf", "forEach tags are for telegraf templates");
        if (!is_valid_tag_name(tag) || is_reserved_tag_name(tag) ||
            (spec.use_tag && *spec.use_tag == tag)) {
          push("template.tag",
               fmt::format("{}: invalid or reserved forEach tag {}", key, debug_quote(tag)));
        }
        // Recorded even when the parameter or the tag was refused above, so such an instance still
        // counts in the comparison after the loop.
        tagged.emplace(for_each.param, tag);
      }
    }
    // The messages already begin with the instance key; only the code and the path are added here.
    // The options object is wrapped in a value because the walk takes any JSON value.
    for (auto& message : check_template_references(
             spec, key, boost::json::value(instance.instance.options), telegraf)) {
      push("template.reference", std::move(message));
    }
  }
  // Reported once for the whole template, however many pairs differ, and at spec.instances because
  // no single instance is the odd one.
  if (tagged.size() >= 2) {
    push_syntax_error(out, file, "template.for_each",
                      "every tagged forEach of a template names the same parameter and tag",
                      "spec.instances");
  }
}

void check_alert(std::string_view file, const TemplateSpec& spec, const std::string& name,
                 const Alert& alert, const AlertExpressionBuilder& build_alert_expression,
                 Diagnostics& out) {
  const std::string path = "spec.alerts." + name;
  auto push = [&](std::string_view code, std::string message, const std::string& at) {
    push_syntax_error(out, file, code, std::move(message), at);
  };
  if (!is_alert_name(name)) {
    push("template.alert_name",
         fmt::format("alert name {} must match [A-Z][A-Za-z0-9_]*", debug_quote(name)), path);
  }
  // Equal flags mean that both forms are set or neither is. There is then no single expression to
  // judge, so the alert ends here and a bad window beside it is not reported.
  if (alert.expr.has_value() == alert.absent.has_value()) {
    push("template.alert", fmt::format("alert {} has either expr or absent", name), path);
    return;
  }
  if (!core::parse_duration(alert.window)) {
    push("spec.invalid_duration",
         fmt::format("alert {}: invalid {} {}", name, "window", debug_quote(alert.window)),
         path + ".window");
  }
  if (!core::parse_duration(alert.for_)) {
    push("spec.invalid_duration",
         fmt::format("alert {}: invalid {} {}", name, "for", debug_quote(alert.for_)),
         path + ".for");
  }
  for (const auto& [label, value] : alert.labels) {
    if (!is_valid_tag_name(label)) {
      push("template.alert_label",
           fmt::format("alert {}: invalid label {}", name, debug_quote(label)), path);
    }
  }
  if (alert.expr) {
    // Keeps a parameter that is used several times to one finding per alert. The insert runs only
    // for names that fail the first condition, thanks to the short circuit.
    std::set<std::string> reported;
    for (const auto& param : alert_param_references(*alert.expr)) {
      auto it = spec.params.find(param);
      if ((it == spec.params.end() || !it->second.alert) && reported.insert(param).second) {
        push("template.alert_param",
             fmt::format("alert {}: $param.{} is no alert parameter", name, param), path);
      }
    }
  }
  // Calling an empty std::function throws, hence the test. The expression is built even after
  // findings above, so an unreadable window can be reported twice: as a duration and as a PromQL
  // error. Line and column in the message refer to the built expression, not to the alert's own
  // expr.
  if (build_alert_expression) {
    if (auto parsed = check_promql_expression(build_alert_expression("t", "v", spec, alert));
        !parsed) {
      push("template.promql", fmt::format("alert {}: {}", name, parsed.error().message), path);
    }
  }
}

// Passes two gates before looking at single alerts: the telegraf kind, then a useTag. Failing one
// gives a single finding and hides those of the alerts themselves.
void check_alerts(std::string_view file, const TemplateSpec& spec, bool telegraf,
                  const AlertExpressionBuilder& build_alert_expression, Diagnostics& out) {
  if (spec.alerts.empty()) return;
  if (!telegraf) {
    push_syntax_error(out, file, "template.alerts_telegraf", "alerts are for telegraf templates",
                      "spec.alerts");
    return;
  }
  if (!spec.use_tag) {
    push_syntax_error(out, file, "template.use_tag",
                      "a template with alerts sets useTag: its alerts tell the uses apart by it",
                      "spec.useTag");
    return;
  }
  for (const auto& [name, alert] : spec.alerts)
    check_alert(file, spec, name, alert, build_alert_expression, out);
}

}  // namespace

// Prometheus keeps label names that begin with "__" for internal use. A lone "_" and "_a" pass,
// "__" does not.
bool is_valid_tag_name(std::string_view name) {
  if (name.empty() || !(is_ascii_letter(name.front()) || name.front() == '_')) return false;
  if (!std::ranges::all_of(name.substr(1), is_name_rest)) return false;
  return name.size() == 1 || !name.starts_with("__");
}

bool is_reserved_tag_name(std::string_view name) {
  return name == "template_version" || name == "template" || name == "host";
}

// An instance key that the template does not hold gives a null instance, so an each placeholder in
// the options is then reported as lacking forEach.
std::vector<std::string> check_template_references(const TemplateSpec& spec,
                                                   std::string_view instance_key,
                                                   const boost::json::value& options,
                                                   bool telegraf) {
  std::vector<std::string> out;
  auto it = spec.instances.find(std::string(instance_key));
  const TemplateInstance* instance = it == spec.instances.end() ? nullptr : &it->second;
  walk_references(spec, instance_key, instance, options, telegraf, out);
  return out;
}

// Drops whatever the reader yields on success and passes on its error alone.
Result<void> check_promql_expression(std::string_view text) {
  auto checked = check_promql(text);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return {};
}

void check_template_instances(std::string_view file, const TemplateSpec& spec, Diagnostics& out,
                              const AlertExpressionBuilder& build_alert_expression) {
  const bool telegraf = spec.agent_kind == core::AgentKind::telegraf;
  check_params(file, spec, telegraf, out);
  check_instances(file, spec, telegraf, out);
  // The two tests are independent: a vector template with useTag "template" gets both findings.
  if (spec.use_tag) {
    const auto& tag = *spec.use_tag;
    if (!telegraf)
      push_syntax_error(out, file, "template.tags_telegraf", "useTag is for telegraf templates",
                        "spec.useTag");
    if (!is_valid_tag_name(tag) || is_reserved_tag_name(tag)) {
      push_syntax_error(out, file, "template.tag",
                        fmt::format("invalid or reserved useTag {}", debug_quote(tag)),
                        "spec.useTag");
    }
  }
  check_alerts(file, spec, telegraf, build_alert_expression, out);
}

void check_use_tags(core::AgentKind kind, std::string_view path, std::string_view file,
                    const StringMap& tags, const StringMap& alert_labels, Diagnostics& out) {
  auto push = [&](std::string_view code, std::string message) {
    push_syntax_error(out, file, code, std::move(message), path);
  };
  // One finding covers both maps, whatever the number of entries; the checks of the entries still
  // run.
  if (kind != core::AgentKind::telegraf && (!tags.empty() || !alert_labels.empty())) {
    push("template.tags_telegraf", "tags and alertLabels of uses are for telegraf layers");
  }
  for (const auto* map : {&tags, &alert_labels}) {
    for (const auto& [key, value] : *map) {
      if (!is_valid_tag_name(key) || !core::is_valid_label_text(value)) {
        push("spec.invalid_tag", fmt::format("invalid tag or label {}", debug_quote(key)));
      }
    }
  }
  // A second pass, so the findings about form in both maps come before those about reserved names.
  // A reserved name with an unreadable value appears in both passes.
  for (const auto* map : {&tags, &alert_labels}) {
    for (const auto& [key, value] : *map) {
      if (is_reserved_tag_name(key))
        push("template.tag", fmt::format("tag {} is reserved", debug_quote(key)));
    }
  }
  for (const auto& [key, value] : tags) {
    // Stops at the first shared key: with site and zone in both maps, one of them is reported.
    if (alert_labels.contains(key)) {
      push("template.tag", fmt::format("{} is both a tag and an alert label", debug_quote(key)));
      break;
    }
  }
}

void check_template_uses(std::string_view file, const LayerSpec& layer, Diagnostics& out) {
  check_use_tags(layer.agent_kind, "spec.useDefaults", file, layer.use_defaults.tags,
                 layer.use_defaults.alert_labels, out);
  for (const auto& [name, use] : layer.uses) {
    const std::string path = "spec.uses." + name;
    auto push = [&](std::string_view code, std::string message) {
      push_syntax_error(out, file, code, std::move(message), path);
    };
    if (!is_use_name(name)) {
      push("template.use_name",
           fmt::format("use name {} must match [a-z0-9][a-z0-9_-]*, at most 63 characters",
                       debug_quote(name)));
    }
    if (!core::is_valid_object_name(core::SpecKind::Template, use.template_name)) {
      push("spec.invalid_name",
           fmt::format("invalid template name {}", debug_quote(use.template_name)));
    }
    // Checks the merged maps, which has two effects: a tag from the defaults is also held against
    // the alert labels of the use, and a fault in the defaults is repeated at the path of the uses
    // that take it over.
    check_use_tags(layer.agent_kind, path, file, merged_use_tags(use, layer.use_defaults),
                   merged_use_alert_labels(use, layer.use_defaults), out);
    for (const auto& member : use.with) {
      const std::string_view param = member.key();
      auto check_label = [&](std::string_view label) {
        if (!core::validate_label_key(label)) {
          push("spec.invalid_label",
               fmt::format("with.{}: invalid label key {}", param, debug_quote(label)));
        }
      };
      // A value may be a label reference, a targets clause or plain data, and both readers see it.
      // An error from the second means a malformed clause; success with an empty optional means
      // the value is no clause, which is fine.
      if (auto label = label_ref_key(member.value())) check_label(*label);
      auto clause = parse_template_targets_clause(member.value());
      if (!clause) {
        push("targets.ref", fmt::format("with.{}: {}", param, clause.error().message));
      } else if (*clause) {
        for (const auto& condition : (*clause)->where) {
          // The text is a label key only when the condition reads from a label. Otherwise it is a
          // literal to compare with and needs no key form.
          if (condition.from_label) check_label(condition.text);
        }
      }
    }
  }
}

}  // namespace td::spec
