#pragma once
// Prometheus-style alert and recording rules: the records in which rules
// leave the system, the built-in group of the software-usage feature, and
// the expression of a Template alert joined with the marker series of the
// layers that use the template. Pure functions, nothing here fails.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-spec/objects/monitor.hpp"
#include "td-spec/objects/template.hpp"

namespace td::spec {

// One rule. An alerting rule has `alert` set and `record` empty, a
// recording rule the other way round.
struct Rule {
  std::string alert;
  std::string record;
  std::string expr;
  std::string for_;  // pending duration of an alert; empty when none
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;  // summary, description

  friend bool operator==(const Rule&, const Rule&) = default;
};

struct RuleGroup {
  std::string name;
  std::optional<std::string> interval;  // Prometheus duration
  std::vector<Rule> rules;              // evaluation order

  friend bool operator==(const RuleGroup&, const RuleGroup&) = default;
};

// Written forms: keys alert, record, expr, for, labels, annotations, with
// the empty ones left out (expr always written); a group as name, interval
// when set, rules.
boost::json::value rule_to_json(const Rule& rule);
boost::json::value rule_group_to_json(const RuleGroup& group);

// The recording rules and staleness alerts of hosts' software-usage
// collection; nothing when the feature is off.
std::optional<RuleGroup> usage_rule_group(bool enabled);

// An alerting rule pending for 30m with only a summary annotation.
Rule new_alert_rule(std::string_view name, std::string_view expression, std::string_view summary);

// The text in PromQL double quotes: backslashes doubled, then double quotes
// escaped.
std::string quote_promql_string(std::string_view text);

// The names written in an expression as "$param.<name>" (ASCII letters,
// digits, "_"; possibly empty), in order, repeats kept.
std::vector<std::string> alert_param_references(std::string_view expression);

// One Template alert as a complete PromQL expression for a template name
// and version: its condition (each "$param.x" replaced by the per-use
// marker series of x, "$window" by the alert's window) multiplied by the
// applied-marker series of the uses, matched on host, the template's
// useTag and its tagged forEach; `extra_labels` are carried along, keeping
// per grouping only the most recently applied combination. With `absent`
// the expression fires where the uses are applied and the series is
// missing. The text is not checked; callers parse it.
std::string expand_alert_expression(std::string_view template_name,
                                    std::string_view template_version, const TemplateSpec& spec,
                                    const Alert& alert, std::span<const std::string> extra_labels);

}  // namespace td::spec
