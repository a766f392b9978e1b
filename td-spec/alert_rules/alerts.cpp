/*
 * Builds Prometheus alerting and recording rules and the PromQL behind them. One part turns rules
 * and groups into JSON and supplies the fixed usage group. The other expands a template's alert
 * into a query joined with marker series, which tell where that template version is applied and
 * with which parameter values. The functions keep no state between calls.
 */
#include "td-spec/alert_rules/alerts.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "td-core/unicode.hpp"
#include "td-spec/objects/values.hpp"
#include "td-spec/template/expand.hpp"

namespace td::spec {
namespace {

constexpr std::string_view kParamMark = "$param.";
constexpr std::string_view kMarkerMetric = "taldrin_use";

// Decides where a parameter name ends: "$param.max-1" refers to "max".
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, or the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// max by (<labels>) (max_over_time(taldrin_use_<suffix><selector>[<window>]))
std::string marker_series(std::string_view labels, std::string_view suffix,
                          std::string_view selector, std::string_view window) {
  // max_over_time still finds a marker that was last seen earlier in the window, and "max by"
  // folds the series into one per label set.
  return fmt::format("max by ({}) (max_over_time({}_{}{}[{}]))", labels, kMarkerMetric, suffix,
                     selector, window);
}

boost::json::object string_map_to_json(const std::map<std::string, std::string>& map) {
  boost::json::object out;
  for (const auto& [key, value] : map) out.emplace(key, value);
  return out;
}

}  // namespace

// Empty fields are left out, so an alerting rule has no "record" key and a recording rule no
// "alert" key.
boost::json::value rule_to_json(const Rule& rule) {
  boost::json::object out;
  if (!rule.alert.empty()) out.emplace("alert", rule.alert);
  if (!rule.record.empty()) out.emplace("record", rule.record);
  out.emplace("expr", rule.expr);
  if (!rule.for_.empty()) out.emplace("for", rule.for_);
  if (!rule.labels.empty()) out.emplace("labels", string_map_to_json(rule.labels));
  if (!rule.annotations.empty()) out.emplace("annotations", string_map_to_json(rule.annotations));
  return out;
}

boost::json::value rule_group_to_json(const RuleGroup& group) {
  boost::json::object out;
  out.emplace("name", group.name);
  if (group.interval) out.emplace("interval", *group.interval);
  boost::json::array rules;
  for (const auto& rule : group.rules) rules.push_back(rule_to_json(rule));
  out.emplace("rules", std::move(rules));
  return out;
}

Rule new_alert_rule(std::string_view name, std::string_view expression, std::string_view summary) {
  Rule rule;
  rule.alert = name;
  rule.expr = expression;
  // The condition has to hold for 30 minutes before the alert fires.
  rule.for_ = "30m";
  rule.annotations.emplace("summary", summary);
  return rule;
}

std::optional<RuleGroup> usage_rule_group(bool enabled) {
  if (!enabled) return std::nullopt;
  RuleGroup group;
  group.name = "taldrin:usage";
  // Matches the [1d] ranges of the two recorded expressions, so successive evaluations cover
  // adjoining days.
  group.interval = "1d";
  auto record = [](std::string_view name, std::string_view expression) {
    Rule rule;
    rule.record = name;
    rule.expr = expression;
    return rule;
  };
  group.rules.push_back(record("taldrin:app_active_seconds:increase1d",
                               "increase(taldrin_app_active_seconds_total[1d])"));
  group.rules.push_back(record("taldrin:web_active_seconds:increase1d",
                               "increase(taldrin_web_active_seconds_total[1d])"));
  // Two hours without a collection.
  group.rules.push_back(
      new_alert_rule("TaldrinUsageCollectionStale",
                     "time() - taldrin_usage_last_collection_timestamp_seconds > 7200",
                     "A host has stopped collecting software usage"));
  group.rules.push_back(new_alert_rule("TaldrinUsageCollectionFailing", "taldrin_usage_up == 0",
                                       "A host's usage collection is failing"));
  return group;
}

// For example, a"b becomes "a\"b", quotes included.
std::string quote_promql_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Names come in text order with repeats kept, which expand_alert_expression relies on.
std::vector<std::string> alert_param_references(std::string_view expression) {
  std::vector<std::string> names;
  std::size_t from = 0;
  while (true) {
    const auto at = expression.find(kParamMark, from);
    if (at == std::string_view::npos) return names;
    const auto start = at + kParamMark.size();
    auto end = start;
    while (end < expression.size() && is_name_char(expression[end])) ++end;
    names.emplace_back(expression.substr(start, end - start));
    // Going on from the start of the name skips nothing, as a name cannot contain "$".
    from = start;
  }
}

std::string expand_alert_expression(std::string_view template_name,
                                    std::string_view template_version, const TemplateSpec& spec,
                                    const Alert& alert, std::span<const std::string> extra_labels) {
  std::vector<std::string> grouping{"host"};
  if (spec.use_tag) grouping.push_back(*spec.use_tag);
  if (auto tagged = template_for_each_tag(spec)) grouping.emplace_back(tagged->tag);

  std::vector<std::string> extra;
  for (const auto& label : extra_labels) {
    // PromQL refuses a label that stands in both on() and group_left(), so labels already used for
    // grouping are dropped.
    if (std::ranges::find(grouping, label) == grouping.end()) extra.push_back(label);
  }
  std::vector<std::string> all = grouping;
  all.insert(all.end(), extra.begin(), extra.end());

  // Doubled braces are literal ones in fmt. The result looks like
  // {template="web",template_version="3"}.
  const std::string selector =
      fmt::format("{{template={},template_version={}}}", quote_promql_string(template_name),
                  quote_promql_string(template_version));
  const std::string g = fmt::format("{}", fmt::join(grouping, ", "));
  const std::string a = fmt::format("{}", fmt::join(all, ", "));
  const std::string e = fmt::format("{}", fmt::join(extra, ", "));
  const std::string& w = alert.window;

  std::string applied = marker_series(a, "applied", selector, w);
  // If a host's extra label changed from a to b within the window, both series would match, and
  // the join below needs a single one per grouping. topk on the latest timestamp keeps b.
  if (!extra.empty()) {
    // Keeps, per grouping, only the extra-label combination applied last.
    applied = fmt::format(
        "({}\nand on ({}) topk by ({}) (1, max by ({}) (max_over_time(timestamp({}_applied{})[{}:]))))",
        applied, a, g, a, kMarkerMetric, selector, w);
  }

  // Yields the places where the template is applied but the metric had no sample in the window.
  // `absent` takes precedence over `expr`.
  if (alert.absent)
    return fmt::format("{}\nunless on ({}) max_over_time({}[{}])", applied, g, *alert.absent, w);

  std::string condition = alert.expr.value_or("");
  replace_all(condition, "$window", w);
  // Each pass replaces the leftmost reference left, which is the one the name came from. So
  // "$param.max" cannot hit a later "$param.max_size", and a repeated name is replaced once per
  // occurrence.
  for (const auto& name : alert_param_references(condition)) {
    const std::string reference = std::string(kParamMark) + name;
    const auto at = condition.find(reference);
    if (at == std::string::npos) continue;
    // "cpu > $param.max" becomes "cpu > on (host) group_left () max by (host) (...)", so many
    // series of one host can be compared with its single parameter value.
    const std::string term = fmt::format("on ({}) group_left () {}", g,
                                         marker_series(g, marker_field_name(name), selector, w));
    condition.replace(at, reference.size(), term);
  }
  // The parentheses are needed because * binds tighter than a comparison. The join drops series
  // without an applied marker and copies the extra labels onto the rest.
  return fmt::format("({})\n* on ({}) group_left ({})\n{}", core::trim_white_space(condition), g, e,
                     applied);
}

}  // namespace td::spec
