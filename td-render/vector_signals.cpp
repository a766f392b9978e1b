/*
 * Finds connections in a Vector configuration where a component accepts none of the signals that
 * its input sends. The check first collects the components from the TOML text, then looks up the
 * stated signals for each, and last resolves each input and compares the sets. Resolving recurses
 * upstream through pass-through components, with a memo shared over the whole check. Throughout,
 * an absent set means "unknown" and silences the check, while an empty set means "sends nothing"
 * and is reported.
 */
#include "td-render/vector_signals.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>

#include "td-core/toml_read.hpp"
#include "td-core/unicode.hpp"

namespace td::render {

namespace {

// Bounds the recursion through pass-through components. It is what ends a cycle, such as a reading
// from b while b reads from a.
constexpr std::size_t kMaxDepth = 64;

// Anything but an array gives no set, which reads as unknown. An empty array gives an empty set, a
// definite "none". Elements that are not strings are dropped.
std::optional<SignalSet> string_set(const boost::json::value* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  SignalSet out;
  for (const auto& element : value->get_array())
    if (element.is_string()) out.emplace(element.get_string());
  return out;
}

// The set is sorted, so messages come out the same whatever order the catalog used: metrics and
// logs give "logs, metrics".
std::string joined(const SignalSet& set) {
  std::string out;
  for (const auto& s : set) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

std::optional<SignalSet> resolve_uncached(std::string_view input,
                                          const VectorComponents& components,
                                          const SignalsById& signals, SignalMemo& memo,
                                          std::size_t depth) {
  // Without a dot, find gives npos and substr keeps the whole text, so "app" and "app.errors" both
  // have the id "app".
  const std::size_t dot = input.find('.');
  const std::string_view id = input.substr(0, dot);
  auto component = components.find(id);
  if (component == components.end()) return std::nullopt;
  const auto& type = component->second.plugin_type;
  // Ports are settled before the signals lookup, so "otel.logs" has an answer even when the schema
  // states no signals. A port not named here falls through to the signals of the whole component.
  if (dot != std::string_view::npos && (type == "opentelemetry" || type == "datadog_agent")) {
    const std::string_view port = input.substr(dot + 1);
    if (port == "logs" || port == "llmobs") return SignalSet{"logs"};
    if (port == "metrics") return SignalSet{"metrics"};
    if (port == "traces") return SignalSet{"traces"};
  }
  auto own = signals.find(id);
  if (own == signals.end()) return std::nullopt;
  const PluginSignals& ps = own->second;
  if (!ps.out) return std::nullopt;
  if (component->second.section == "sources") return ps.out;
  if (!ps.in) return std::nullopt;
  // Different sets mean the component converts, so its output doesn't depend on what arrives.
  // Equal sets mark a pass-through, which needs the upstream walk below.
  if (*ps.in != *ps.out) return ps.out;
  // A pass-through component sends what reaches it, as far as it accepts it.
  SignalSet received;
  for (const auto& upstream : component->second.inputs) {
    auto sent = resolve_vector_input_signals(upstream, components, signals, memo, depth + 1);
    // One unknown upstream makes the whole answer unknown, since it might send the very signal
    // that a partial union would lack.
    if (!sent) return std::nullopt;
    received.insert(sent->begin(), sent->end());
  }
  SignalSet out;
  // Needs sorted ranges, which std::set provides. With inputs sending logs and traces and an
  // accepted set of logs and metrics, the result is logs.
  std::set_intersection(received.begin(), received.end(), ps.in->begin(), ps.in->end(),
                        std::inserter(out, out.end()));
  return out;
}

}  // namespace

std::optional<PluginSignals> plugin_signals_of_schema(const boost::json::value& schema) {
  if (!schema.is_object()) return std::nullopt;
  const auto* ext = schema.get_object().if_contains("x-taldrin-signals");
  if (ext == nullptr) return std::nullopt;
  PluginSignals out;
  // An extension that is not an object still gives a result, with both sets unknown.
  if (ext->is_object()) {
    out.in = string_set(ext->get_object().if_contains("in"));
    out.out = string_set(ext->get_object().if_contains("out"));
  }
  return out;
}

std::optional<SignalSet> resolve_vector_input_signals(std::string_view input,
                                                      const VectorComponents& components,
                                                      const SignalsById& signals, SignalMemo& memo,
                                                      std::size_t depth) {
  // The memo is keyed by the full text, port included, because "otel.logs" and "otel" have
  // different answers. A remembered "unknown" is a hit too.
  if (auto hit = memo.find(input); hit != memo.end()) return hit->second;
  // Neither a cut at the depth limit nor an input naming no component is
  // remembered: the same text may be worked out again at a lower depth.
  if (depth > kMaxDepth) return std::nullopt;
  if (!components.contains(input.substr(0, input.find('.')))) return std::nullopt;
  auto answer = resolve_uncached(input, components, signals, memo, depth);
  memo.insert_or_assign(std::string(input), answer);
  return answer;
}

std::vector<core::Diagnostic> check_vector_signals(std::string_view artifact,
                                                   std::string_view agent_version,
                                                   const SignalsLookup& lookup) {
  std::vector<core::Diagnostic> out;
  // Invalid UTF-8 is swapped for empty text, so it never reaches the parser and yields no
  // components.
  const std::string_view text = core::is_valid_utf8(artifact) ? artifact : std::string_view();
  auto doc = core::read_toml(text);
  if (!doc) return out;

  VectorComponents components;
  for (std::string_view section :
       std::array<std::string_view, 3>{"sources", "transforms", "sinks"}) {
    const auto* table = doc->get_as<toml::table>(section);
    if (table == nullptr) continue;
    for (const auto& [key, node] : *table) {
      const auto* entry = node.as_table();
      if (entry == nullptr) continue;
      const auto* type = entry->get_as<std::string>("type");
      if (type == nullptr) continue;
      VectorComponent component{std::string(section), type->get(), {}};
      if (const auto* inputs = entry->get_as<toml::array>("inputs")) {
        for (const auto& element : *inputs)
          if (const auto* s = element.as_string()) component.inputs.push_back(s->get());
      }
      // Ids share one map across sections, so a sink replaces a transform or source with the same
      // id.
      components.insert_or_assign(std::string(key.str()), std::move(component));
    }
  }

  SignalsById signals;
  for (const auto& [id, component] : components)
    if (auto found = lookup(component.section, component.plugin_type))
      signals.emplace(id, std::move(*found));
  if (signals.empty()) return out;

  // One memo can serve the whole loop because components and signals no longer change from here
  // on.
  SignalMemo memo;
  for (const auto& [id, component] : components) {
    if (component.section == "sources") continue;
    auto own = signals.find(id);
    if (own == signals.end() || !own->second.in || component.inputs.empty()) continue;
    const SignalSet& accepts = *own->second.in;
    for (const auto& input : component.inputs) {
      auto sent = resolve_vector_input_signals(input, components, signals, memo);
      // Unknown is skipped, but an empty set goes on: any_of over it is false, so it is reported
      // as sending "nothing".
      if (!sent) continue;
      const bool shared = std::any_of(sent->begin(), sent->end(),
                                      [&](const std::string& s) { return accepts.contains(s); });
      if (shared) continue;
      core::Diagnostic d;
      d.level = core::Level::schema;
      d.severity = core::Severity::error;
      d.code = "vector.signal_mismatch";
      d.message = fmt::format("{} ({}) accepts {} but its input {} sends {}", id,
                              component.plugin_type, joined(accepts), input,
                              sent->empty() ? std::string("nothing") : joined(*sent));
      d.agent_kind = std::string(core::enum_text(core::AgentKind::vector));
      d.agent_version = std::string(agent_version);
      out.push_back(std::move(d));
    }
  }
  return out;
}

}  // namespace td::render
