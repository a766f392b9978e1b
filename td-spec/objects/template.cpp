/*
 * Reads a template object's JSON into a TemplateSpec, stopping at the first failure. Instances go
 * through the layer instance reader without their forEach clauses: these are split off first, read
 * on their own and joined to the results by instance name. Errors from forEach, params and alerts
 * get the path of their key put in front.
 */
#include "td-spec/objects/template.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "td-core/record/core.hpp"
#include "td-spec/objects/envelope.hpp"
#include "td-spec/objects/route.hpp"

namespace td::spec {

Result<std::map<std::string, TemplateInstance>> read_template_instances(
    const boost::json::value* instances) {
  std::map<std::string, TemplateInstance> out;
  // An absent key is no error and gives no instances; a present value that is no table, null
  // included, is refused.
  if (instances == nullptr) return out;
  const auto* table = instances->if_object();
  if (table == nullptr) return fail("instances must be a table");

  // forEach, ensure and merge of every instance are looked at before the
  // instance checks of any.
  boost::json::value rest(boost::json::object{});
  auto& collected = rest.get_object();
  std::map<std::string, ForEach> for_each;
  for (const auto& entry : *table) {
    std::string_view name(entry.key().data(), entry.key().size());
    const auto* body = entry.value().if_object();
    if (body == nullptr) return fail(fmt::format("instances.{} must be a table", name));
    // The rest keeps its order: the instance checks name the first
    // offending key.
    boost::json::object copy;
    copy.reserve(body->size());
    for (const auto& member : *body) {
      if (member.key() == "forEach") {
        auto read = read_record_with_path<ForEach>(member.value());
        if (!read) return fail(fmt::format("instances.{}.forEach: {}", name, read.error().message));
        for_each.insert_or_assign(std::string(name), std::move(*read));
      } else {
        copy.emplace(member.key(), member.value());
      }
    }
    // The copy still holds these keys, and finding either ends the read before
    // read_layer_instances sees any instance.
    for (std::string_view key : {"ensure", "merge"}) {
      if (copy.contains(key))
        return fail(fmt::format("instances.{}: template instances take no {}", name, key));
    }
    collected.insert_or_assign(entry.key(), std::move(copy));
  }

  // By now each name in for_each is also a key of `rest`, since a failure for any instance has
  // already returned. That lets the join below go by name.
  auto read = read_layer_instances(&rest);
  if (!read) return std::unexpected(std::move(read.error()));
  for (auto& [name, instance] : *read) {
    TemplateInstance paired{std::move(instance), std::nullopt};
    // An instance without forEach has no entry here and keeps an empty for_each.
    if (auto it = for_each.find(name); it != for_each.end())
      paired.for_each = std::move(it->second);
    out.insert_or_assign(name, std::move(paired));
  }
  return out;
}

Result<TemplateSpec> read_template_spec(const boost::json::value& value) {
  // A new key has to be added here as well as read below.
  static constexpr std::array<std::string_view, 6> kKeys = {"agentKind", "usableBy",  "useTag",
                                                            "params",    "instances", "alerts"};
  auto checked = check_allowed_keys(value, kKeys);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const auto& spec = **checked;
  TemplateSpec tmpl;

  auto kind = read_agent_kind_key(spec);
  if (!kind) return std::unexpected(std::move(kind.error()));
  tmpl.agent_kind = *kind;

  // A missing useTag leaves the optional empty, while an explicit null is refused as not a string.
  if (const auto* use_tag = spec.if_contains("useTag")) {
    if (!use_tag->is_string()) return fail("useTag must be a string");
    tmpl.use_tag = std::string(use_tag->get_string().data(), use_tag->get_string().size());
  }
  if (const auto* params = spec.if_contains("params")) {
    auto read = read_record_with_path<std::map<std::string, Param>>(*params);
    if (!read) return fail(fmt::format("params: {}", read.error().message));
    tmpl.params = std::move(*read);
  }
  if (const auto* alerts = spec.if_contains("alerts")) {
    auto read = read_record_with_path<std::map<std::string, Alert>>(*alerts);
    if (!read) return fail(fmt::format("alerts: {}", read.error().message));
    tmpl.alerts = std::move(*read);
  }
  auto usable_by = read_usable_by(spec);
  if (!usable_by) return std::unexpected(std::move(usable_by.error()));
  tmpl.usable_by = std::move(*usable_by);

  // if_contains gives nullptr when the key is absent, which reads as an empty map.
  auto instances = read_template_instances(spec.if_contains("instances"));
  if (!instances) return std::unexpected(std::move(instances.error()));
  tmpl.instances = std::move(*instances);
  return tmpl;
}

}  // namespace td::spec
