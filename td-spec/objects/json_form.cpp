/*
 * Turns typed spec objects back into Boost.JSON values and derives a template's version from part
 * of that form. A whole object goes through spec_object_document_json, which hands its spec to a
 * variant visit that picks the writer for the held type: layers, routes and templates have writers
 * here, other types go through core::to_json_value. The layer and template writers share
 * instances_to_json. No state is kept between calls, and since a Boost.JSON object keeps insertion
 * order, the order of the emplace calls is the member order of the output.
 */
#include "td-spec/objects/json_form.hpp"

#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-core/json.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record.hpp"

namespace td::spec {
namespace {

// The view only borrows the string; building a JSON value from it copies the text, so the result
// doesn't depend on the spec's lifetime.
boost::json::string_view jv(const std::string& s) { return {s.data(), s.size()}; }

boost::json::value agent_kind_json(core::AgentKind kind) {
  auto text = core::enum_text(kind);
  return boost::json::string_view(text.data(), text.size());
}

// A spec with `usableBy = { teams = [] }` comes out with no usableBy member at all, not with an
// empty table.
void put_usable_by(boost::json::object& out, const UsableBy& usable_by) {
  if (usable_by.teams.empty()) return;
  boost::json::object table;
  table.emplace("teams", core::to_json_value(usable_by.teams));
  out.emplace("usableBy", std::move(table));
}

}  // namespace

boost::json::object spec_object_document_json(const SpecObject& object) {
  boost::json::object out;
  out.reserve(4);
  out.emplace("apiVersion", "v1");
  auto kind = core::enum_text(object.kind);
  out.emplace("kind", boost::json::string_view(kind.data(), kind.size()));
  out.emplace("metadata", core::to_json_value(object.metadata));
  out.emplace("spec", spec_object_spec_to_json(object.spec));
  return out;
}

boost::json::value spec_object_spec_to_json(const TypedSpec& spec) {
  return std::visit(
      [](const auto& held) -> boost::json::value {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, LayerSpec>) {
          return layer_spec_to_json(held);
        } else if constexpr (std::is_same_v<T, RouteSpec>) {
          return route_spec_to_json(held);
        } else if constexpr (std::is_same_v<T, TemplateSpec>) {
          return template_spec_to_json(held);
        } else if constexpr (std::is_same_v<T, SettingsSpec>) {
          // SettingsSpec is itself a variant, so a second visit is needed to reach the section it
          // holds.
          return std::visit([](const auto& section) { return core::to_json_value(section); }, held);
        } else {
          return core::to_json_value(held);
        }
      },
      spec);
}

boost::json::object instances_to_json(const std::map<std::string, LayerInstance>& instances) {
  boost::json::object out;
  out.reserve(instances.size());
  for (const auto& [name, instance] : instances) {
    boost::json::object entry;
    if (instance.ensure == InstanceEnsure::Absent) entry.emplace("ensure", "absent");
    if (!instance.options.empty()) entry.emplace("options", instance.options);
    if (!instance.merge.empty()) {
      // The set orders paths segment by segment, which differs from the order of the written keys:
      // the path a, b comes before a, x.y, yet the key `a."x.y"` comes before `a.b`, since a
      // double quote (0x22) sorts below b (0x62). The map puts the keys in byte order.
      std::map<std::string, std::string> keys;  // written key to directive, in byte order
      for (const auto& path : instance.merge) keys.emplace(merge_path_key(path), "append");
      boost::json::object merge;
      for (const auto& [key, directive] : keys) merge.emplace(jv(key), jv(directive));
      entry.emplace("merge", std::move(merge));
    }
    if (instance.raw) entry.emplace("raw", jv(*instance.raw));
    if (instance.notes) entry.emplace("notes", jv(*instance.notes));
    out.emplace(jv(name), std::move(entry));
  }
  return out;
}

// precedence and selector are written even when zero or empty, because read_layer_spec rejects a
// spec that lacks either one.
boost::json::object layer_spec_to_json(const LayerSpec& layer) {
  boost::json::object out;
  out.emplace("precedence", layer.precedence);
  out.emplace("agentKind", agent_kind_json(layer.agent_kind));
  // The requirement goes out as it was written, not rebuilt from its parsed form, so parsing it
  // again gives an equal range.
  if (layer.agent_versions) out.emplace("agentVersions", jv(layer.agent_versions->text));
  if (!layer.routes.empty()) out.emplace("routes", core::to_json_value(layer.routes));
  out.emplace("selector", core::selector_to_json(layer.selector));
  if (!layer.tags.empty()) out.emplace("tags", layer.tags);
  if (!layer.tags_from_labels.empty())
    out.emplace("tagsFromLabels", core::to_json_value(layer.tags_from_labels));
  if (layer.upgrade_to) out.emplace("upgradeTo", jv(*layer.upgrade_to));
  if (!layer.use_defaults.empty())
    out.emplace("useDefaults", core::to_json_value(layer.use_defaults));
  if (!layer.uses.empty()) out.emplace("uses", core::to_json_value(layer.uses));
  if (!layer.instances.empty()) out.emplace("instances", instances_to_json(layer.instances));
  return out;
}

boost::json::object route_spec_to_json(const RouteSpec& route) {
  boost::json::object out;
  out.emplace("agentKind", agent_kind_json(route.agent_kind));
  put_usable_by(out, route.usable_by);
  out.emplace("output", route.output);
  return out;
}

boost::json::object template_spec_to_json(const TemplateSpec& tmpl) {
  boost::json::object out;
  out.emplace("agentKind", agent_kind_json(tmpl.agent_kind));
  put_usable_by(out, tmpl.usable_by);
  if (tmpl.use_tag) out.emplace("useTag", jv(*tmpl.use_tag));
  if (!tmpl.params.empty()) out.emplace("params", core::to_json_value(tmpl.params));
  if (!tmpl.instances.empty()) {
    // Template entries wrap a LayerInstance, so the plain instances are copied out first to go
    // through the same writer as a layer's.
    std::map<std::string, LayerInstance> plain;
    for (const auto& [name, entry] : tmpl.instances) plain.emplace(name, entry.instance);
    auto instances = instances_to_json(plain);
    for (const auto& [name, entry] : tmpl.instances) {
      // The lookup can't miss, since both loops run over the same names. Adding forEach afterwards
      // makes it the last member of its instance.
      if (entry.for_each)
        instances.at(jv(name)).get_object().emplace("forEach",
                                                    core::to_json_value(*entry.for_each));
    }
    out.emplace("instances", std::move(instances));
  }
  if (!tmpl.alerts.empty()) out.emplace("alerts", core::to_json_value(tmpl.alerts));
  return out;
}

std::string compute_template_version(const TemplateSpec& tmpl) {
  boost::json::object basis;
  // An absent useTag becomes null instead of being left out, so the basis has the same four keys
  // for each template.
  basis.emplace("useTag",
                tmpl.use_tag ? boost::json::value(jv(*tmpl.use_tag)) : boost::json::value(nullptr));
  boost::json::value each_tag(nullptr);
  // Stops at the first instance whose for-each has a tag; tags on later instances don't affect the
  // version.
  for (const auto& [name, entry] : tmpl.instances) {
    if (entry.for_each && entry.for_each->tag) {
      each_tag = jv(*entry.for_each->tag);
      break;
    }
  }
  basis.emplace("eachTag", std::move(each_tag));
  boost::json::array alert_params;
  for (const auto& [name, param] : tmpl.params) {
    if (param.alert) alert_params.emplace_back(jv(name));
  }
  basis.emplace("alertParams", std::move(alert_params));
  basis.emplace("alerts", core::to_json_value(tmpl.alerts));
  // Sorted keys make the hash independent of the order of the emplace calls above, but renaming a
  // key or changing how an absent value is written would change the versions of unchanged
  // templates.
  auto text = core::to_json_text(core::sort_json_object_keys(basis));
  auto digest = core::sha256(text);
  // Six digest bytes at two hex digits each give the 12 characters.
  return core::hex_encode(std::span<const std::uint8_t>(digest.data(), 6));
}

}  // namespace td::spec
