/*
 * Composes one agent's configuration in phases that share a ComposeState. Layers that match the
 * agent are selected and sorted; routes, attachments and layers then add contributions per
 * component key, and the merge turns each key's contributions into one instance. Later layers win,
 * and two layers of one precedence that set the same thing are reported as a tie. Problems are
 * gathered in the state while the phases go on, and a single one makes the whole result an error.
 * Value comparison for tags is here too, as spec_values_equal.
 */
#include "td-spec/compose/effective.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "td-spec/compose/outputs.hpp"
#include "td-spec/compose/state.hpp"
#include "td-spec/objects/values.hpp"

namespace td::spec {

using compose_detail::ComposeState;
using compose_detail::LayerRef;

namespace {

enum class NumberClass { non_negative, negative, floating };

// Expects a number. A signed integer of zero or more falls in the same class as an unsigned one,
// so 5 is equal to 5 however it is stored.
NumberClass number_class(const boost::json::value& v) {
  if (v.is_double()) return NumberClass::floating;
  if (v.is_int64() && v.get_int64() < 0) return NumberClass::negative;
  return NumberClass::non_negative;
}

// A layer with a version range does not apply to an agent whose version is unknown. The selector
// is matched against the agent's own labels, even when host labels are given.
bool applies(const LayerSpec& layer, const ComposeContext& context) {
  if (layer.agent_kind != context.agent_kind) return false;
  if (!core::selector_matches_labels(layer.selector, context.labels)) return false;
  if (layer.agent_versions) {
    if (!context.agent_version) return false;
    if (!agent_versions_match(*layer.agent_versions, *context.agent_version)) return false;
  }
  return true;
}

void select_layers(ComposeState& state) {
  for (const auto& [path, file] : state.tree.objects) {
    if (file->object.kind != core::SpecKind::Layer) continue;
    const auto* layer = std::get_if<LayerSpec>(&file->object.spec);
    if (layer == nullptr || !applies(*layer, state.context)) continue;
    state.layers.push_back(LayerRef{file.get(), layer});
  }
  // Stable, so two files declaring one name keep their path order.
  std::stable_sort(state.layers.begin(), state.layers.end(),
                   [](const LayerRef& a, const LayerRef& b) {
                     // Ascending, so that layers applied later override earlier ones. The tie
                     // checks also rely on layers of one precedence standing next to each other.
                     if (a.precedence() != b.precedence()) return a.precedence() < b.precedence();
                     return a.name() < b.name();
                   });
}

// Which layer set an item at the precedence being applied. Layers come in
// precedence order, so a registry only ever needs the current precedence:
// it is emptied whenever the precedence changes.
class TieRegistry {
 public:
  // The layer recorded for the item before this one, if another one.
  const LayerRef* record(std::string_view item, const LayerRef& layer) {
    // The newest layer replaces the recorded one, so a third layer is reported against the second.
    // A layer that sets an item twice, as with a tag from both tags and tags_from_labels, is no
    // tie with itself.
    auto [it, inserted] = holders_.try_emplace(item, &layer);
    if (inserted) return nullptr;
    const LayerRef* earlier = it->second;
    it->second = &layer;
    return earlier == &layer ? nullptr : earlier;
  }
  void clear() { holders_.clear(); }

 private:
  // Keys and layers are borrowed: the names must outlive the registry, and state.layers must not
  // grow while it is in use.
  std::map<std::string_view, const LayerRef*> holders_;
};

void apply_layers(ComposeState& state) {
  auto& config = state.config;
  std::map<std::string_view, const LayerRef*> use_holders;
  TieRegistry instance_ties;
  TieRegistry tag_ties;
  std::optional<std::int64_t> current_precedence;
  const auto& labels = state.effective_labels();

  for (const auto& layer : state.layers) {
    const auto& spec = *layer.spec;
    const std::int64_t precedence = spec.precedence;
    // The optional starts empty and so differs from the first layer's precedence, whatever that
    // is.
    if (current_precedence != precedence) {
      instance_ties.clear();
      tag_ties.clear();
      current_precedence = precedence;
    }
    config.layers.push_back(AppliedLayer{layer.name(), layer.path(), precedence});
    // One origin per layer, shared by its instance contributions and its tag provenance.
    auto origin = std::make_shared<const Origin>(
        make_origin("Layer", layer.name(), layer.path(), precedence));

    if (spec.upgrade_to) {
      if (config.upgrade_to && config.upgrade_to->precedence == precedence &&
          config.upgrade_to->value != *spec.upgrade_to) {
        state.report(core::Level::spec, "spec.precedence_tie",
                     fmt::format("layers {} and {} both set upgradeTo at precedence {}",
                                 config.upgrade_to->layer, layer.name(), precedence),
                     &layer.path());
      }
      // Replaced even when the value is equal or tied, so the next comparison is with the layer
      // just before.
      config.upgrade_to = UpgradeTarget{*spec.upgrade_to, layer.name(), layer.path(), precedence};
    }

    for (const auto& [key, definition] : spec.instances)
      state.add_contribution(key, origin, &definition);

    for (const auto& [use_name, use] : spec.uses) {
      // Unlike ties, two definitions of one use conflict at any precedence. The later one is kept
      // so that the remaining phases can still run.
      auto [it, inserted] =
          state.uses.try_emplace(use_name, compose_detail::UseRegistration{&layer, &use});
      if (!inserted) {
        state.report(core::Level::spec, "spec.use_conflict",
                     fmt::format("layers {} and {} both define use {} for this agent",
                                 it->second.layer->name(), layer.name(), use_name),
                     &layer.path());
        it->second = compose_detail::UseRegistration{&layer, &use};
      }
    }

    for (const auto& [key, definition] : spec.instances) {
      // Instance options are not compared: two layers of one precedence naming the same key tie
      // even if they agree.
      if (const auto* earlier = instance_ties.record(key, layer)) {
        state.report(core::Level::spec, "spec.precedence_tie",
                     fmt::format("layers {} and {} both set {} at precedence {}", earlier->name(),
                                 layer.name(), key, precedence),
                     &layer.path());
      }
    }

    auto set_tag = [&](std::string_view tag, const boost::json::value& value) {
      if (const auto* earlier = tag_ties.record(tag, layer)) {
        // Must read the old value before it is overwritten below, since equal values are no tie.
        const auto* current = config.tags.if_contains(tag);
        if (current == nullptr || !spec_values_equal(*current, value)) {
          state.report(core::Level::spec, "spec.precedence_tie",
                       fmt::format("layers {} and {} both set tag {} at precedence {}",
                                   earlier->name(), layer.name(), tag, precedence),
                       &layer.path());
        }
      }
      config.tags[tag] = value;
      auto it = config.tag_provenance.find(tag);
      if (it == config.tag_provenance.end()) {
        it = config.tag_provenance.emplace(std::string(tag), std::vector<ProvenanceEntry>{}).first;
      }
      it->second.push_back(ProvenanceEntry{origin, value, false});
    };
    for (const auto& tag : spec.tags) set_tag(tag.key(), tag.value());
    // Runs after the literal tags, so a tag from a label replaces the layer's own literal of that
    // name. A label the agent lacks sets nothing.
    for (const auto& [tag, label_key] : spec.tags_from_labels) {
      auto label = labels.find(label_key);
      if (label == labels.end()) continue;
      set_tag(tag, boost::json::value(label->second));
    }
  }
}

void merge_instances(ComposeState& state) {
  for (auto& [key, contributions] : state.contributions) {
    auto merged = merge_instance_contributions(contributions);
    // No result means the component was removed, so its secrets are not collected either.
    if (!merged) continue;
    compose_detail::collect_object_secret_refs(merged->options, state.config.secrets);
    state.config.instances.emplace(key, std::move(*merged));
  }
}

void check_secrets(ComposeState& state) {
  // The set is sorted, so findings come in name order, one per missing secret.
  for (const auto& name : state.config.secrets) {
    if (find_spec_object_body(state.tree, core::SpecKind::Secret, name) == nullptr) {
      state.report(core::Level::spec, "spec.unknown_secret",
                   fmt::format("secret {} does not exist", name), nullptr);
    }
  }
}

}  // namespace

bool spec_values_equal(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_number() && b.is_number()) {
    // Every pair of numbers is decided in this block; the number kinds do not reach the switch
    // below.
    auto kind = number_class(a);
    if (kind != number_class(b)) return false;
    switch (kind) {
      case NumberClass::floating:
        return a.get_double() == b.get_double();  // NaN is unequal to everything
      case NumberClass::negative: return a.get_int64() == b.get_int64();
      case NumberClass::non_negative: {
        auto as_unsigned = [](const boost::json::value& v) {
          return v.is_uint64() ? v.get_uint64() : static_cast<std::uint64_t>(v.get_int64());
        };
        return as_unsigned(a) == as_unsigned(b);
      }
    }
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case boost::json::kind::null: return true;
    case boost::json::kind::bool_: return a.get_bool() == b.get_bool();
    case boost::json::kind::string: return a.get_string() == b.get_string();
    case boost::json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!spec_values_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case boost::json::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return false;
      // Entries are compared in pairs, so the same entries in another order are unequal. The sizes
      // match by now, which keeps j within y.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->key() != j->key() || !spec_values_equal(i->value(), j->value())) return false;
      }
      return true;
    }
    default: return false;
  }
}

ComposeResult compose_effective_config(const SpecTree& tree, const ComposeContext& context) {
  ComposeState state(tree, context);
  select_layers(state);
  // Routes and attachments contribute before the layers, so that a layer can override their
  // options. Uses are expanded once apply_layers has registered them, and merging waits until the
  // contributions are gathered.
  compose_detail::attach_routes(state);
  if (context.agent_kind == core::AgentKind::telegraf ||
      context.agent_kind == core::AgentKind::alloy) {
    compose_detail::attach_attachments(state);
  }
  apply_layers(state);
  compose_detail::expand_uses(state);
  merge_instances(state);
  if (context.agent_kind == core::AgentKind::elastic_agent)
    compose_detail::check_elastic_outputs(state);
  if (state.config.attachment) compose_detail::check_attachment_contract(state);
  // Comes after the merge, which adds the secrets named in the merged options.
  check_secrets(state);
  if (!state.diagnostics.empty()) return std::unexpected(std::move(state.diagnostics));
  return std::move(state.config);
}

}  // namespace td::spec
