#include "td-elastic/policy.hpp"

#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-elastic/render.hpp"

namespace td::elastic {

namespace json = boost::json;

namespace {

// Optional sign and at least one digit, within 32 bits.
std::optional<std::int32_t> parse_version(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

td::Result<std::string, std::string> resolve_marker(const json::object& marker,
                                                    const SecretResolver& resolver) {
  const auto& tag = marker.at(kSecretMarker);
  const std::string_view text = tag.is_string() ? std::string_view(tag.get_string()) : "";
  const auto at = text.rfind("@v");
  if (at == std::string_view::npos) return std::unexpected(std::string("bad placeholder"));
  const auto version = parse_version(text.substr(at + 2));
  if (!version) return std::unexpected(std::string("bad placeholder"));
  const auto name = text.substr(0, at);
  auto answer = resolver(name, *version);
  if (!answer) return std::unexpected(fmt::format("secret {} not delivered", name));
  const auto* format = marker.if_contains("format");
  if (format == nullptr || !format->is_string()) return std::move(*answer);
  std::string out(format->get_string());
  if (const auto hole = out.find("{}"); hole != std::string::npos) out.replace(hole, 2, *answer);
  return out;
}

std::string_view text_member(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value != nullptr && value->is_string() ? std::string_view(value->get_string()) : "";
}

}  // namespace

std::optional<std::string> display_secret(std::string_view name, std::int32_t version) {
  return fmt::format("<secret:{}@v{}>", name, version);
}

td::Result<void, std::string> resolve_secret_markers(json::value& value,
                                                     const SecretResolver& resolver) {
  if (value.is_array()) {
    for (auto& element : value.get_array()) {
      auto done = resolve_secret_markers(element, resolver);
      if (!done) return done;
    }
    return {};
  }
  if (!value.is_object()) return {};
  auto& object = value.get_object();
  if (object.contains(kSecretMarker)) {
    auto text = resolve_marker(object, resolver);
    if (!text) return std::unexpected(std::move(text.error()));
    value = json::string(*text);
    return {};
  }
  for (auto& member : object) {
    auto done = resolve_secret_markers(member.value(), resolver);
    if (!done) return done;
  }
  return {};
}

std::string elastic_serve_text(std::string_view text) {
  auto parsed = core::read_json(text);
  json::value value = parsed ? std::move(*parsed) : json::value(nullptr);
  (void)resolve_secret_markers(value, display_secret);
  return core::write_pretty_json(value);
}

td::Result<std::vector<spec::RenderInstance>, std::string> elastic_read_instances(
    std::string_view text, std::string_view agent_version) {
  auto parsed = core::read_json(text);
  if (!parsed) return std::unexpected(std::string("rendered policy is not JSON"));
  std::vector<spec::RenderInstance> out;
  out.push_back(spec::new_static_render_instance("policy", "schema", "policy", *parsed, "policy"));
  const auto* inputs = parsed->is_object() ? parsed->get_object().if_contains("inputs") : nullptr;
  if (inputs == nullptr || !inputs->is_array()) return out;
  for (const auto& element : inputs->get_array()) {
    std::string_view type;
    std::string_view id;
    if (element.is_object()) {
      type = text_member(element.get_object(), "type");
      id = text_member(element.get_object(), "id");
    }
    out.push_back(spec::new_render_pair_record(
        "inputs", type, fmt::format("inputs.{}", id),
        fmt::format("input type {} is not supported by Elastic Agent {}", type, agent_version)));
  }
  return out;
}

td::Result<json::value, std::string> prepare_fleet_policy(std::string_view text,
                                                          std::string_view policy_id,
                                                          std::int64_t revision,
                                                          const SecretResolver& resolver) {
  auto parsed = core::read_json(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  auto resolved = resolve_secret_markers(*parsed, resolver);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (parsed->is_object()) {
    auto& policy = parsed->get_object();
    if (auto it = policy.find("upgrade"); it != policy.end()) policy.stable_erase(it);
    policy.insert_or_assign("id", policy_id);
    policy.insert_or_assign("revision", revision);
  }
  return std::move(*parsed);
}

std::optional<json::value> read_elastic_policy_upgrade_version(std::string_view text) {
  auto parsed = core::read_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto* upgrade = parsed->get_object().if_contains("upgrade");
  if (upgrade == nullptr || !upgrade->is_object()) return std::nullopt;
  const auto* version = upgrade->get_object().if_contains("version");
  if (version == nullptr || !version->is_string()) return std::nullopt;
  return *upgrade;
}

td::Result<lscl::PipelineTopology, std::string> elastic_policy_topology(std::string_view text) {
  auto parsed = core::read_json(text);
  if (!parsed) return std::unexpected(std::string("artifact is not JSON"));
  lscl::PipelineTopology topology;
  if (!parsed->is_object()) return topology;
  const auto& policy = parsed->get_object();

  if (const auto* outputs = policy.if_contains("outputs"); outputs && outputs->is_object()) {
    for (const auto& member : outputs->get_object()) {
      lscl::PipelineComponent component;
      component.id = fmt::format("outputs.{}", std::string_view(member.key()));
      component.section = "outputs";
      if (member.value().is_object())
        component.component_type = text_member(member.value().get_object(), "type");
      topology.components.push_back(std::move(component));
    }
  }

  const auto* inputs = policy.if_contains("inputs");
  if (inputs == nullptr || !inputs->is_array()) return topology;
  std::set<std::string_view> ids;
  for (const auto& element : inputs->get_array()) {
    if (!element.is_object()) continue;
    const auto* id = element.get_object().if_contains("id");
    if (id != nullptr && id->is_string()) ids.insert(id->get_string());
  }
  for (const auto& element : inputs->get_array()) {
    if (!element.is_object()) continue;
    const auto& input = element.get_object();
    const auto* id_value = input.if_contains("id");
    if (id_value == nullptr || !id_value->is_string()) continue;
    const std::string_view id = id_value->get_string();
    const auto* use_output = input.if_contains("use_output");
    std::string_view base = id;
    if (use_output != nullptr && use_output->is_string()) {
      const std::string suffix = fmt::format("-{}", std::string_view(use_output->get_string()));
      if (id.ends_with(suffix) && ids.contains(id.substr(0, id.size() - suffix.size())))
        base = id.substr(0, id.size() - suffix.size());
    }
    lscl::PipelineComponent component;
    component.id = fmt::format("inputs.{}", id);
    component.section = "inputs";
    component.component_type = text_member(input, "type");
    component.instance_key = fmt::format("inputs.{}", base);
    topology.components.push_back(component);
    if (use_output != nullptr && use_output->is_string())
      topology.edges.push_back(lscl::PipelineEdge{
          component.id, fmt::format("outputs.{}", std::string_view(use_output->get_string())),
          std::nullopt});
  }
  return topology;
}

}  // namespace td::elastic
