/*
 * Turns a composed configuration into the policy text: routes become outputs, and an instance is
 * either merged into the agent settings or becomes one input plus a copy per further output.
 * Options and route values pass through mark_secret_refs before they are placed, while raw JSON is
 * merged on top afterwards. Findings gather in one list that is checked twice, first after the
 * inputs and settings, then after the variable scan of the finished document, so unclosed
 * variables are reported only when nothing else was wrong. Sorting and writing come last.
 */
#include "td-elastic/render.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>
#include <boost/json/array.hpp>

#include "td-core/json.hpp"
#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"

namespace td::elastic {

namespace json = boost::json;

namespace {

// Leaves path unset; the unclosed-variable check fills it in itself.
core::Diagnostic policy_diagnostic(std::string code, std::string message) {
  core::Diagnostic d;
  d.level = core::Level::spec;
  d.severity = core::Severity::error;
  d.code = std::move(code);
  d.message = std::move(message);
  return d;
}

// The base that "settings.agent" instances merge into, so a setting they do not name keeps its
// value here. The empty features object is written even when nothing sets it.
json::object default_agent_settings() {
  json::object agent;
  agent["monitoring"] = json::object{{"enabled", false}};
  agent["logging"] = json::object{{"level", "info"}};
  agent["features"] = json::object();
  return agent;
}

// Strips the prefix as often as it occurs: "inputs.inputs.x" gives "x". The result points into the
// key's own storage.
std::string_view strip_input_prefix(std::string_view key) {
  while (key.starts_with("inputs.")) key.remove_prefix(7);
  return key;
}

// Walks (creating empty objects) to the object a settings key addresses;
// nothing when a member on the way holds something else, which would have
// to be overwritten.
json::object* settings_target(json::object& agent, std::string_view key, std::string& blocked) {
  // Without this return the empty rest would count as one empty segment and create a member named
  // "".
  if (key == "settings.agent") return &agent;
  // Expects a key that starts with "settings.agent"; a shorter one makes substr throw. The cut is
  // by length alone, so "settings.agentx" addresses x, and "settings.agent..features" addresses
  // features once the leading dots are gone.
  std::string_view rest = key.substr(std::string_view("settings.agent").size());
  while (rest.starts_with('.')) rest.remove_prefix(1);
  json::object* at = &agent;
  std::string walked;
  for (;;) {
    const auto dot = rest.find('.');
    const auto segment = rest.substr(0, dot);
    walked += walked.empty() ? "" : ".";
    walked += segment;
    auto* slot = at->if_contains(segment);
    // After the first missing member every further one is missing too, so a walk that ends blocked
    // has created nothing.
    if (slot == nullptr) slot = &at->emplace(segment, json::object()).first->value();
    // The last segment must be an object as well. For "settings.agent.logging.level.x" the walk
    // passes logging, finds the text "info" at level and reports "logging.level".
    if (!slot->is_object()) {
      blocked = std::move(walked);
      return nullptr;
    }
    at = &slot->get_object();
    if (dot == std::string_view::npos) return at;
    rest.remove_prefix(dot + 1);
  }
}

std::vector<std::string> output_list(const json::value* use_outputs) {
  std::vector<std::string> list;
  if (use_outputs == nullptr || !use_outputs->is_array()) return list;
  for (const auto& element : use_outputs->get_array()) {
    // One element that is not a text voids the whole list: ["a",1] counts as naming no output, not
    // as naming a.
    if (!element.is_string()) return {};
    list.emplace_back(element.get_string());
  }
  return list;
}

// The path is one shared buffer: each descent appends a part and cuts it back afterwards, so it is
// unchanged on return and siblings do not see each other's parts.
void scan_variables(const json::value& value, std::string& path, std::vector<std::string>& out) {
  switch (value.kind()) {
    case json::kind::string: {
      std::string_view text = value.get_string();
      for (std::size_t at = text.find("${"); at != std::string_view::npos;
           at = text.find("${", at)) {
        // Searching starts behind the "${", so a "}" in front of it closes nothing. In "${x} ${y"
        // the first variable closes, the search goes on after it, and the second has no end. The
        // text is then reported once and left.
        const auto close = text.find('}', at + 2);
        if (close == std::string_view::npos) {
          out.push_back(path);
          return;
        }
        at = close + 1;
      }
      return;
    }
    case json::kind::array: {
      std::size_t i = 0;
      for (const auto& element : value.get_array()) {
        const auto size = path.size();
        if (!path.empty()) path += '.';
        path += std::to_string(i++);
        scan_variables(element, path, out);
        path.resize(size);
      }
      return;
    }
    case json::kind::object:
      for (const auto& member : value.get_object()) {
        const auto size = path.size();
        if (!path.empty()) path += '.';
        path += member.key();
        scan_variables(member.value(), path, out);
        path.resize(size);
      }
      return;
    default: return;
  }
}

}  // namespace

json::value mark_secret_refs(const json::value& value, const spec::SecretVersions& versions) {
  if (value.is_array()) {
    json::array out;
    out.reserve(value.get_array().size());
    for (const auto& element : value.get_array())
      out.push_back(mark_secret_refs(element, versions));
    return out;
  }
  if (!value.is_object()) return value;
  const auto& object = value.get_object();
  if (const auto* ref = object.if_contains("secretRef")) {
    // A reference that is not a text does not fail; it yields an empty name, as {"secretRef":7}
    // giving "@v0" shows.
    const std::string_view name = ref->is_string() ? std::string_view(ref->get_string()) : "";
    const auto it = versions.find(name);
    json::object marker;
    marker[kSecretMarker] = fmt::format("{}@v{}", name, it == versions.end() ? 0 : it->second);
    // Copied whatever its kind, null included. Other members beside secretRef are dropped.
    if (const auto* format = object.if_contains("format")) marker["format"] = *format;
    return marker;
  }
  json::object out;
  out.reserve(object.size());
  for (const auto& member : object)
    out.emplace(member.key(), mark_secret_refs(member.value(), versions));
  return out;
}

// The source must not be part of the target, since inserting can move the target's members.
void merge_into_object(json::object& target, const json::object& source) {
  for (const auto& member : source) {
    auto* existing = target.if_contains(member.key());
    if (existing != nullptr && existing->is_object() && member.value().is_object())
      merge_into_object(existing->get_object(), member.value().get_object());
    else
      target.insert_or_assign(member.key(), member.value());
  }
}

std::vector<std::string> find_unclosed_variables(const json::value& value) {
  std::vector<std::string> out;
  std::string path;
  scan_variables(value, path, out);
  return out;
}

// The steps for an input depend on their order: the output list is taken out before raw is merged,
// tags are added after raw because a raw processors array replaces the earlier one, and copies are
// made last so that they carry all of it.
spec::RenderOutcome render_elastic_policy(const spec::EffectiveConfig& config,
                                          const ElasticRenderInput& input,
                                          const spec::SecretVersions& versions) {
  std::vector<core::Diagnostic> diagnostics;

  json::object outputs;
  for (const auto& [name, route] : config.routes)
    outputs.emplace(name, mark_secret_refs(route.output, versions));

  json::object agent = default_agent_settings();
  json::array inputs;
  for (const auto& [key, component] : config.instances) {
    if (std::string_view(key).starts_with("settings.agent")) {
      json::value marked = mark_secret_refs(component.options, versions);
      std::string blocked;
      json::object* target = settings_target(agent, key, blocked);
      if (target == nullptr) {
        // Merging through a text or number would replace a setting the
        // agent needs with an object it does not expect.
        diagnostics.push_back(policy_diagnostic(
            "elastic.settings",
            fmt::format("{}: agent setting {} is not an object; nothing can be set inside it", key,
                        blocked)));
        continue;
      }
      // Options without members still leave the object that settings_target created, so
      // "settings.agent.a.b" with {} gives "b":{}.
      if (marked.is_object()) merge_into_object(*target, marked.get_object());
      continue;
    }

    const std::string input_id(strip_input_prefix(key));
    json::object item;
    // Set first so that an id in the options replaces it.
    item["id"] = input_id;
    json::value marked = mark_secret_refs(component.options, versions);
    for (auto& member : marked.get_object())
      item.insert_or_assign(member.key(), std::move(member.value()));
    // Checked before raw is merged, so a type given only in raw does not satisfy it.
    if (!item.contains("type"))
      diagnostics.push_back(
          policy_diagnostic("elastic.input_type", fmt::format("input {} has no type", input_id)));

    std::vector<std::string> routes_used;
    // The list is removed even when output_list rejects it.
    if (auto it = item.find("use_outputs"); it != item.end()) {
      routes_used = output_list(&it->value());
      item.stable_erase(it);
    }
    if (!routes_used.empty()) item.insert_or_assign("use_output", routes_used.front());
    // With exactly one route the choice is clear; with none or several the input stays without
    // use_output.
    if (!item.contains("use_output") && config.routes.size() == 1)
      item["use_output"] = config.routes.begin()->first;

    if (component.raw) {
      // Unreadable text and JSON of another kind give the same finding. Raw is not passed through
      // mark_secret_refs, so a secretRef inside it stays as written.
      auto raw = core::read_json(*component.raw);
      if (!raw || !raw->is_object()) {
        diagnostics.push_back(policy_diagnostic(
            "elastic.raw", fmt::format("input {}: raw must be a JSON object", input_id)));
      } else if (raw->get_object().contains("use_output") ||
                 raw->get_object().contains("use_outputs")) {
        // The outputs are already settled at this point, and the copies below are made from that
        // list.
        diagnostics.push_back(policy_diagnostic(
            "elastic.raw",
            fmt::format("input {}: raw must not set use_output or use_outputs", input_id)));
      } else {
        merge_into_object(item, raw->get_object());
      }
    }

    if (!config.tags.empty()) {
      // Appended behind the input's own processors. A processors member that is not an array is
      // left as it is.
      auto* processors = item.if_contains("processors");
      if (processors == nullptr)
        processors = &item.emplace("processors", json::array()).first->value();
      if (processors->is_array())
        processors->get_array().push_back(
            json::object{{"add_fields", json::object{{"target", ""}, {"fields", config.tags}}}});
    }

    // One copy per further output, named after the component key.
    std::vector<json::object> copies;
    // Starts at 1 because the item itself serves the first output. Key "inputs.x" with outputs a,
    // b and c gives ids x, x-b and x-c.
    for (std::size_t i = 1; i < routes_used.size(); ++i) {
      const auto& route = routes_used[i];
      json::object copy = item;
      copy["id"] = fmt::format("{}-{}", input_id, route);
      copy.insert_or_assign("use_output", route);
      // Stream ids get the same suffix so that they differ between copies; streams that are not
      // objects and ids that are not texts stay unchanged.
      if (auto* streams = copy.if_contains("streams"); streams != nullptr && streams->is_array()) {
        for (auto& stream : streams->get_array()) {
          if (!stream.is_object()) continue;
          auto* id = stream.get_object().if_contains("id");
          if (id != nullptr && id->is_string())
            *id = fmt::format("{}-{}", std::string_view(id->get_string()), route);
        }
      }
      copies.push_back(std::move(copy));
    }
    // Moved only now, because the copies are taken from the item.
    inputs.push_back(std::move(item));
    for (auto& copy : copies) inputs.push_back(std::move(copy));
  }

  // Runs over the finished list, so an id made for a copy can also clash with another input. Each
  // repeat after the first is a finding: three equal ids give two.
  std::set<std::string, std::less<>> seen;
  for (const auto& element : inputs) {
    const auto* id = element.get_object().if_contains("id");
    if (id == nullptr || !id->is_string()) continue;
    if (!seen.emplace(id->get_string()).second)
      diagnostics.push_back(policy_diagnostic(
          "elastic.input_id",
          fmt::format("input id {} appears twice", std::string_view(id->get_string()))));
  }
  if (!diagnostics.empty()) return std::unexpected(std::move(diagnostics));

  std::string fleet_host = input.agent_base_url;
  while (fleet_host.ends_with('/')) fleet_host.pop_back();

  json::object policy;
  policy["outputs"] = std::move(outputs);
  policy["fleet"] = json::object{{"hosts", json::array{json::value(fleet_host)}}};
  policy["agent"] = std::move(agent);
  policy["inputs"] = std::move(inputs);
  if (config.upgrade_to) {
    json::object upgrade;
    upgrade["version"] = config.upgrade_to->value;
    if (input.settings.upgrade_source_uri)
      upgrade["source_uri"] = *input.settings.upgrade_source_uri;
    policy["upgrade"] = std::move(upgrade);
  }

  // The whole document is scanned before sorting, so findings follow the order in which the
  // sections were added, and a path begins with its section, as in "outputs.default.hosts.0".
  const json::value document(std::move(policy));
  for (const auto& path : find_unclosed_variables(document)) {
    auto d = policy_diagnostic(
        "elastic.variable",
        fmt::format("{}: a ${{ without its closing }}; the agent refuses the whole policy", path));
    d.path = path;
    diagnostics.push_back(std::move(d));
  }
  if (!diagnostics.empty()) return std::unexpected(std::move(diagnostics));
  // Sorting makes the text independent of the order in which members were merged.
  return core::write_pretty_json(core::sort_json_object_keys(document));
}

}  // namespace td::elastic
