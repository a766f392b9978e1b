// Template uses of the applicable layers, expanded into contributions that
// each belong to exactly one use.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "td-core/enum_text.hpp"
#include "td-spec/compose/outputs.hpp"
#include "td-spec/compose/state.hpp"
#include "td-spec/template/expand.hpp"

namespace td::spec::compose_detail {

namespace {

// The target set a `with` value reads: { targets = "<name>", ... }.
std::optional<std::string_view> target_set_reference(const boost::json::value& value) {
  // Anything else is a plain parameter value. Further keys such as format are ignored here. The
  // returned view points into the value, so the use must outlive it.
  const auto* table = value.if_object();
  if (table == nullptr) return std::nullopt;
  const auto* name = table->if_contains("targets");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  return std::string_view(name->get_string());
}

}  // namespace

// Takes each use through the same steps: find the template, pin the target sets to versions,
// expand, then claim and add each component. A use that fails is reported and skipped while the
// rest go on, so one call shows the problems of several uses. The layers' tags and direct
// contributions must be in state before the call, because the tag lists and the ownership check
// read them.
void expand_uses(ComposeState& state) {
  if (state.uses.empty()) return;
  const auto kind = state.context.agent_kind;
  const auto& host_labels = state.effective_labels();
  // Gives members an object to refer to when the context carries no versions.
  static const TargetSetMembers kNoTargetSets;
  const auto& versions = state.context.target_set_versions;
  const TargetSetMembers& members = versions ? versions->members : kNoTargetSets;

  std::set<std::string> layer_tag_keys;
  // Telegraf adds a host tag of its own, so "host" joins the keys even when no layer sets it.
  if (kind == core::AgentKind::telegraf) {
    for (const auto& tag : state.config.tags) layer_tag_keys.emplace(tag.key());
    layer_tag_keys.emplace("host");
  }

  for (const auto& [use_name, registration] : state.uses) {
    const auto& layer = *registration.layer;
    const auto& use = *registration.use;
    auto report = [&](core::Level level, std::string code, std::string message) {
      state.report(level, std::move(code), std::move(message), &layer.path());
    };

    const auto* template_file =
        find_spec_object_body(state.tree, core::SpecKind::Template, use.template_name);
    const auto* spec =
        template_file != nullptr ? std::get_if<TemplateSpec>(&template_file->object.spec) : nullptr;
    if (spec == nullptr) {
      report(core::Level::spec, "spec.unknown_template",
             fmt::format("use {} of layer {}: template {} does not exist", use_name, layer.name(),
                         use.template_name));
      continue;
    }
    // Tested before the target sets, so a use of the wrong kind gives this one report even if it
    // also names an unknown set.
    if (spec->agent_kind != kind) {
      report(core::Level::spec, "spec.kind_mismatch",
             fmt::format("use {} of layer {}: template {} is not of agent kind {}", use_name,
                         layer.name(), use.template_name, core::enum_text(kind)));
      continue;
    }

    std::vector<std::string> target_sets;
    // Lets the loop reach every entry, so all bad target sets of a use are reported before it is
    // dropped.
    bool failed = false;
    for (const auto& entry : use.with) {
      auto name = target_set_reference(entry.value());
      if (!name) continue;
      if (find_spec_object_body(state.tree, core::SpecKind::Targets, *name) == nullptr) {
        report(core::Level::spec, "spec.unknown_targets",
               fmt::format("use {} of layer {}: target set {} does not exist", use_name,
                           layer.name(), *name));
        failed = true;
        continue;
      }
      // Stays null when the context has no versions and when it has none for this set; both mean
      // there are no members to expand.
      const std::uint64_t* number = nullptr;
      if (versions) {
        if (auto it = versions->numbers.find(*name); it != versions->numbers.end())
          number = &it->second;
      }
      if (number == nullptr) {
        report(core::Level::schema, "render.targets_unset",
               fmt::format(
                   "use {} of layer {}: target set {} has no version yet; its first run writes one",
                   use_name, layer.name(), *name));
        failed = true;
        continue;
      }
      target_sets.push_back(fmt::format("{}@v{}", *name, *number));
    }
    if (failed) continue;
    // std::unique drops only neighbouring duplicates, so the sort must come first. Two parameters
    // that read routers at version 3 leave one "routers@v3".
    std::sort(target_sets.begin(), target_sets.end());
    target_sets.erase(std::unique(target_sets.begin(), target_sets.end()), target_sets.end());

    auto components = expand_template_use(kind, use_name, use, layer.spec->use_defaults,
                                          use.template_name, *spec, host_labels, members);
    if (!components) {
      report(core::Level::spec, "template.use",
             fmt::format("use {} of layer {}: {}", use_name, layer.name(),
                         components.error().message));
      continue;
    }

    // One origin is shared by all components of the use. It takes a copy of target_sets, as the
    // list is still needed for config.uses at the end.
    Origin origin = make_origin("Layer", layer.name(), layer.path(), layer.precedence());
    origin.template_use =
        TemplateUse{std::string(use_name), use.template_name, template_file->path, target_sets};
    auto origin_ref = std::make_shared<const Origin>(std::move(origin));

    for (auto& component : *components) {
      if (kind == core::AgentKind::telegraf) {
        const auto* own_tags = component.instance.options.if_contains("tags");
        if (own_tags != nullptr && own_tags->is_object() && !own_tags->get_object().empty()) {
          // A copy, so that one component's own tags do not leak into the lists of the next.
          auto keys = layer_tag_keys;
          for (const auto& tag : own_tags->get_object()) keys.emplace(tag.key());
          fill_tag_keys(component.instance.options, keys);
        } else {
          fill_tag_keys(component.instance.options, layer_tag_keys);
        }
      }

      // Two uses can arrive at the same component id. The first to claim it is recorded as owner,
      // and a second claim by another use is reported.
      auto [owner, inserted] = state.generated_owners.try_emplace(component.id, use_name);
      if (!inserted) {
        if (owner->second != use_name) {
          report(core::Level::spec, "spec.use_owned",
                 fmt::format("uses {} and {} both generate {}", owner->second, use_name,
                             component.id));
        }
        // The later use takes over, so a third claimant would be reported against it.
        owner->second = use_name;
      }

      // Looks for contributions to this id that did not come from this use, such as options a
      // layer sets directly. The first one found is reported and ends the search, so a component
      // gives at most one such report.
      if (auto it = state.contributions.find(component.id); it != state.contributions.end()) {
        for (const auto& earlier : it->second) {
          const auto& earlier_use = earlier.origin->template_use;
          if (earlier_use && earlier_use->use == use_name) continue;
          state.report(
              core::Level::spec, "spec.use_owned",
              fmt::format(
                  "{} belongs to use {}; {} sets it too (change the use's parameters instead)",
                  component.id, use_name, earlier.origin->object),
              nullptr);
          break;
        }
      }

      auto& definition = state.owned_definitions.emplace_back(std::move(component.instance));
      // Added even after a report, so a later use that generates the same id still finds this
      // entry.
      state.add_contribution(component.id, origin_ref, &definition);
    }

    // Reached only by uses that expanded, so config.uses lists no failed ones. target_sets can be
    // moved because nothing reads it afterwards.
    state.config.uses.insert_or_assign(
        std::string(use_name), AppliedUse{use.template_name, template_file->path, layer.name(),
                                          layer.path(), std::move(target_sets)});
  }
}

}  // namespace td::spec::compose_detail
