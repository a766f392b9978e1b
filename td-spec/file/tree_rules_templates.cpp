/*
 * Checks a Layer's template uses against the other objects of the tree and reports each mismatch
 * as a finding on the Layer's file. check_layer_template_uses gathers what the rules share into
 * one LayerUses and passes it to check_use for each use. That finds the template, checks the given
 * values through check_with_entry and check_targets_clause, looks for required parameters and ends
 * with the tag and alerting rules. A missing template, or one of another agent kind, ends the
 * checks of that use. The rule for tagsFromLabels stands apart and shares only the lookup of
 * projected labels.
 */
#include "td-spec/file/tree_rules_templates.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "td-core/enum_text.hpp"
#include "td-core/text.hpp"
#include "td-spec/file/lookups.hpp"
#include "td-spec/objects/template_params.hpp"
#include "td-spec/objects/values.hpp"
#include "td-spec/template/expand.hpp"

namespace td::spec {
namespace {

using core::debug_quote;

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// What every rule of one Layer shares.
struct LayerUses {
  // The references borrow from the caller, so a LayerUses must not outlive the
  // check_layer_template_uses call that builds it.
  TreeRuleContext& ctx;
  const SpecObjectFile& file;
  const LayerSpec& layer;
  std::string_view kind_text;
  // Looked up once per Layer, since each label reference of each use is compared with this list.
  std::vector<std::string> projected;
  std::optional<AlertingSettings> alerting;  // read when a template with alerts is first met

  void emit(std::string_view code, std::string message, const std::string& path) {
    ctx.emit(file.path, code, std::move(message), path);
  }

  bool is_projected(std::string_view key) const { return contains(projected, key); }

  // Searches the tree on the first call and returns the kept copy afterwards, so a Layer whose
  // templates have no alerts never searches. The returned reference lives as long as this
  // LayerUses.
  const AlertingSettings& alerting_settings() {
    if (!alerting) alerting = find_alerting_settings(ctx.tree);
    return *alerting;
  }
};

// Checks a with value that draws on a target set. Label conditions come before the lookup of the
// set, so they are reported even when the set does not exist; the attribute checks need the set
// and come last.
void check_targets_clause(LayerUses& rules, const Param& param, const TargetsClause& clause,
                          const std::string& path) {
  const auto& set_name = clause.target_set;
  if (param.type != ParamType::list) {
    rules.emit(
        "template.param_type",
        fmt::format("a target set fills a list parameter, not a {}", core::enum_text(param.type)),
        path);
  }
  for (const auto& condition : clause.where) {
    // With from_label set, text is a label key and has to be projected; other conditions have
    // nothing to check here.
    if (condition.from_label && !rules.is_projected(condition.text)) {
      rules.emit(
          "layer.projected_label",
          fmt::format("label key {} (target set {}) is not in projectedLabels of the {} Settings",
                      debug_quote(condition.text), set_name, rules.kind_text),
          path);
    }
  }
  const auto* found = find_spec_object_body(rules.ctx.tree, core::SpecKind::Targets, set_name);
  const auto* targets = found != nullptr ? std::get_if<Targets>(&found->object.spec) : nullptr;
  if (targets == nullptr) {
    rules.emit("spec.unknown_targets",
               fmt::format("target set {} does not exist", debug_quote(set_name)), path);
    // The rules below read the owner, usable_by and attrs of the set, so they cannot run without
    // it.
    return;
  }
  const auto& owner = rules.file.object.metadata.owner;
  // This finding does not end the checks: attributes are still looked up, so one run shows both
  // kinds of mistake.
  if (!object_usable_by(found->object.metadata.owner, targets->usable_by, owner)) {
    rules.emit("spec.targets_not_usable",
               fmt::format("target set {} is not usable by team {}", debug_quote(set_name), owner),
               path);
  }
  auto check_attribute = [&](const std::string& name) {
    if (!targets->attrs.contains(name)) {
      rules.emit("targets.unknown_attr",
                 fmt::format("target set {} has no attribute {}", debug_quote(set_name),
                             debug_quote(name)),
                 path);
    }
  };
  for (const auto& condition : clause.where) check_attribute(condition.attribute);
  for (const auto& segment : clause.format.segments) {
    const auto* field = std::get_if<TargetFormatField>(&segment);
    // These three fields are accepted without being in attrs. Of a format with the fields address
    // and rack, only rack is looked up.
    if (field == nullptr || field->name == "key" || field->name == "name" ||
        field->name == "address")
      continue;
    check_attribute(field->name);
  }
}

// Decides what a value is in a fixed order: a targets clause, then a label reference, then a plain
// value. The first form that fits ends the method, so a clause is never judged again as a plain
// value.
void check_with_entry(LayerUses& rules, std::string_view template_name, const TemplateSpec& tmpl,
                      std::string_view key, const boost::json::value& value,
                      const std::string& path) {
  const auto param_it = tmpl.params.find(std::string(key));
  if (param_it == tmpl.params.end()) {
    rules.emit("template.unknown_param",
               fmt::format("template {} has no parameter {}", debug_quote(template_name),
                           debug_quote(key)),
               path);
    return;
  }
  const Param& param = param_it->second;
  // A malformed clause is the single-file rules' to report; here it is
  // just a value that must fit the parameter.
  if (auto clause = parse_template_targets_clause(value); clause && *clause) {
    // Two levels are unwrapped: the parse has to succeed and its result has to hold a clause. If
    // either fails, the value falls through to the checks below.
    check_targets_clause(rules, param, **clause, path);
    return;
  }
  if (auto label = label_ref_key(value)) {
    if (!rules.is_projected(*label)) {
      rules.emit(
          "layer.projected_label",
          fmt::format("label key {} (parameter {}) is not in projectedLabels of the {} Settings",
                      debug_quote(*label), key, rules.kind_text),
          path);
    }
    // The label's value is not known here, so there is no value to check and only these two
    // parameter types are refused. A string or list parameter passes.
    if (param.type == ParamType::table || param.type == ParamType::secret) {
      rules.emit("template.param_type",
                 fmt::format("parameter {}: a {} cannot come from a label", key,
                             core::enum_text(param.type)),
                 path);
    }
    return;
  }
  if (auto fits = check_param_value_type(param, value); !fits) {
    rules.emit("template.param_type", fmt::format("parameter {}: {}", key, fits.error().message),
               path);
  }
}

void check_use(LayerUses& rules, const std::string& use_name, const Use& use) {
  const std::string use_path = "spec.uses." + use_name;
  const auto& template_name = use.template_name;
  const auto* found =
      find_spec_object_body(rules.ctx.tree, core::SpecKind::Template, template_name);
  const auto* tmpl = found != nullptr ? std::get_if<TemplateSpec>(&found->object.spec) : nullptr;
  if (tmpl == nullptr) {
    rules.emit("spec.unknown_template",
               fmt::format("template {} does not exist", debug_quote(template_name)), use_path);
    return;
  }
  if (tmpl->agent_kind != rules.layer.agent_kind) {
    rules.emit("spec.kind_mismatch",
               fmt::format("template {} is not of agent kind {}", debug_quote(template_name),
                           rules.kind_text),
               use_path);
    // Stopping here keeps the precondition of check_use_tags_and_alerting, which expects a
    // template of the layer's agent kind.
    return;
  }
  const auto& owner = rules.file.object.metadata.owner;
  if (!object_usable_by(found->object.metadata.owner, tmpl->usable_by, owner)) {
    rules.emit(
        "spec.template_not_usable",
        fmt::format("template {} is not usable by team {}", debug_quote(template_name), owner),
        use_path);
  }
  for (const auto& entry : use.with) {
    // Boost.JSON keys come as its own string view type, so the key is rebuilt from pointer and
    // length without copying its text.
    const std::string_view key(entry.key().data(), entry.key().size());
    check_with_entry(rules, template_name, *tmpl, key, entry.value(),
                     fmt::format("{}.with.{}", use_path, key));
  }
  for (const auto& [name, param] : tmpl->params) {
    // Presence of the key is enough. A required parameter given an unfit value was reported by
    // check_with_entry and is not reported again as missing.
    if (param.required && !use.with.contains(name)) {
      rules.emit("template.param_required",
                 fmt::format("template {} needs parameter {}", debug_quote(template_name), name),
                 use_path);
    }
  }
  // The alerting Settings matter only to templates with alerts; an empty
  // record stands in for the others, whose rules never read it.
  static const AlertingSettings kNoAlerting;
  const AlertingSettings& alerting = tmpl->alerts.empty() ? kNoAlerting : rules.alerting_settings();
  check_use_tags_and_alerting(rules.ctx, rules.file, use_name, use, template_name, *tmpl, alerting);
}

}  // namespace

// Steps from the object to its Settings and on to the alerting record, and returns empty lists at
// the first step that does not fit. An object named "alerting" that holds another sort of Settings
// therefore counts as none.
AlertingSettings find_alerting_settings(const SpecTree& tree) {
  const auto* file = find_spec_object_body(tree, core::SpecKind::Settings, "alerting");
  if (file == nullptr) return {};
  const auto* settings = std::get_if<SettingsSpec>(&file->object.spec);
  if (settings == nullptr) return {};
  const auto* alerting = std::get_if<AlertingSettings>(settings);
  return alerting != nullptr ? *alerting : AlertingSettings{};
}

// Whole names are compared, with case. Only the lone entry "*" is special: with the entries "*x"
// and "web", the team web is admitted and ops is not.
bool object_usable_by(std::string_view owner, const UsableBy& usable_by, std::string_view team) {
  if (owner == team) return true;
  return std::ranges::any_of(
      usable_by.teams, [&](const std::string& entry) { return entry == "*" || entry == team; });
}

void check_layer_template_uses(TreeRuleContext& ctx, const SpecObjectFile& layer_file) {
  const auto* layer = std::get_if<LayerSpec>(&layer_file.object.spec);
  // Returns before any lookup for a Layer without uses. The braces below fill LayerUses in
  // declaration order, so a member added there needs its place here too.
  if (layer == nullptr || layer->uses.empty()) return;
  LayerUses rules{ctx,
                  layer_file,
                  *layer,
                  core::enum_text(layer->agent_kind),
                  projected_labels_for_agent_kind(ctx.tree, layer->agent_kind),
                  std::nullopt};
  for (const auto& [name, use] : layer->uses) check_use(rules, name, use);
}

void check_use_tags_and_alerting(TreeRuleContext& ctx, const SpecObjectFile& layer_file,
                                 std::string_view use_name, const Use& use,
                                 std::string_view template_name, const TemplateSpec& tmpl,
                                 const AlertingSettings& alerting) {
  const auto* layer = std::get_if<LayerSpec>(&layer_file.object.spec);
  if (layer == nullptr) return;
  const std::string path = fmt::format("spec.uses.{}", use_name);
  auto emit = [&](std::string_view code, std::string message) {
    ctx.emit(layer_file.path, code, std::move(message), path);
  };
  // The rules judge what merging with the layer's use_defaults gives, not the use's own tags and
  // labels alone.
  const StringMap tags = merged_use_tags(use, layer->use_defaults);
  const StringMap alert_labels = merged_use_alert_labels(use, layer->use_defaults);

  // Holds at most two names, both set by the template itself, which the use must therefore not
  // set.
  std::vector<std::string> template_tags;
  if (tmpl.use_tag) template_tags.push_back(*tmpl.use_tag);
  if (auto tagged = template_for_each_tag(tmpl)) template_tags.emplace_back(tagged->tag);
  // Both maps go through the same check, so a name found in both gives two findings.
  for (const auto* names : {&tags, &alert_labels}) {
    for (const auto& [name, value] : *names) {
      if (contains(template_tags, name)) {
        emit("template.tag", fmt::format("{} is set by template {}", debug_quote(name),
                                         debug_quote(template_name)));
      }
    }
  }
  // The rule above holds for every template, those below only for one with alerts, so this return
  // has to stay between them.
  if (tmpl.alerts.empty()) return;

  // Each absent tag gets its own finding: with team and tier required and only team present, there
  // is one, for tier.
  for (const auto& required : alerting.required_tags) {
    if (!tags.contains(required)) {
      emit("alerting.required_tag",
           fmt::format("use {} needs tag {} (alerting Settings)", use_name, required));
    }
  }
  const auto& any = alerting.required_any_tags;
  // The test for an empty list is needed because none_of is true for an empty range and would
  // report every use. With the tags a and b listed, having either is enough, and having neither
  // gives a single finding.
  if (!any.empty() &&
      std::ranges::none_of(any, [&](const std::string& tag) { return tags.contains(tag); })) {
    emit("alerting.required_tag", fmt::format("use {} needs one of the tags {} (alerting Settings)",
                                              use_name, fmt::join(any, ", ")));
  }
  for (const auto& [name, value] : tags) {
    if (contains(alerting.forbidden_tags, name)) {
      emit("alerting.forbidden_tag",
           fmt::format("use {}: tag {} is not allowed (alerting Settings)", use_name, name));
    }
  }
  for (const auto& [name, value] : alert_labels) {
    if (contains(alerting.forbidden_alert_labels, name)) {
      emit(
          "alerting.forbidden_label",
          fmt::format("use {}: alert label {} is not allowed (alerting Settings)", use_name, name));
    }
  }
}

// Gives one finding per pair whose label is not projected. The path ends in the tag, which is the
// key in the file, while the message names both.
void check_layer_tags_from_labels(TreeRuleContext& ctx, const SpecObjectFile& layer_file) {
  const auto* layer = std::get_if<LayerSpec>(&layer_file.object.spec);
  if (layer == nullptr || layer->tags_from_labels.empty()) return;
  const auto projected = projected_labels_for_agent_kind(ctx.tree, layer->agent_kind);
  for (const auto& [tag, label] : layer->tags_from_labels) {
    if (!contains(projected, label)) {
      ctx.emit(layer_file.path, "layer.projected_label",
               fmt::format("label key {} (tag {}) is not in projectedLabels of the {} Settings",
                           debug_quote(label), tag, core::enum_text(layer->agent_kind)),
               "spec.tagsFromLabels." + tag);
    }
  }
}

}  // namespace td::spec
