/*
 * Checks how components feed one another, and whether sources keep what pipelines publish about
 * them. Input references are checked against the outputs of sources and transforms, and patterns
 * are replaced by the references they match. The cycle search reads those rewritten lists, so it
 * belongs after the resolution: a pattern left in place names no transform, and its edge would go
 * unseen. The last check reads listen addresses and auth options, which resolution leaves alone,
 * and records the pipeline inputs that pass.
 */
#include "td-vector/wiring.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "td-core/text.hpp"
#include "td-spec/objects/pipeline.hpp"
#include "td-vector/topology.hpp"
#include "td-vector/values.hpp"

namespace td::vector {

namespace {

// A reference that a pattern may expand to, kept with its component's id so that a component's
// pattern can skip its own outputs.
struct Candidate {
  std::string owner;
  std::string reference;
};

std::string quoted_outputs(const OutputSet& outputs) {
  std::string out;
  for (const auto& name : outputs) {
    if (!out.empty()) out += ", ";
    out += core::debug_quote(name);
  }
  return out;
}

// Without a dot, `find` gives npos and the whole reference comes back.
std::string_view before_dot(std::string_view reference) {
  return reference.substr(0, reference.find('.'));
}

}  // namespace

// Cuts the pattern at its stars, pins the first piece to the start of the text and the last to its
// end, then looks for the others in order between them. `a*b*c` gives a, b and c; a star at either
// end leaves an empty piece there, which fits any text.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0;;) {
    const auto star = pattern.find('*', at);
    pieces.push_back(pattern.substr(at, star == std::string_view::npos ? star : star - at));
    if (star == std::string_view::npos) break;
    at = star + 1;
  }
  if (pieces.size() == 1) return pattern == text;
  const auto first = pieces.front();
  const auto last = pieces.back();
  // Keeps the two ends from sharing characters: `ab*ba` must not match `aba`, which has three
  // characters where the pieces need four.
  if (text.size() < first.size() + last.size()) return false;
  if (!text.starts_with(first) || !text.ends_with(last)) return false;
  std::string_view middle = text.substr(first.size(), text.size() - first.size() - last.size());
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    // Taking the leftmost place leaves the longest rest for the pieces that follow, so no other
    // place has to be tried.
    const auto found = middle.find(pieces[i]);
    if (found == std::string_view::npos) return false;
    middle.remove_prefix(found + pieces[i].size());
  }
  return true;
}

// `insert` reports false for a text already seen, which marks it for removal: a, b, a becomes a,
// b. Overlapping patterns and plain references can yield such repeats.
void keep_first_inputs(std::vector<std::string>& inputs) {
  std::unordered_set<std::string> seen;
  std::erase_if(inputs, [&](const std::string& input) { return !seen.insert(input).second; });
}

// Gathers the outputs of all sources and transforms first, so a component may refer to one listed
// after it. A list is rewritten with the references that passed even when others were refused.
Diagnostics resolve_component_inputs(std::vector<VectorComponent>& components) {
  // Sorted by id, which also orders a pattern's matches by component. Of two components with one
  // id, `emplace` keeps the first.
  std::map<std::string, OutputSet, std::less<>> outputs;  // connectable id to its outputs
  for (const auto& c : components)
    if (c.section == "sources" || c.section == "transforms")
      outputs.emplace(c.id, vector_component_outputs(c.type, c.options));
  std::vector<Candidate> candidates;
  for (const auto& [id, names] : outputs) {
    if (id.starts_with("taldrin")) continue;
    // An empty name is the default output, referred to by the bare id; output `errors` of `route`
    // becomes `route.errors`.
    for (const auto& name : names)
      candidates.push_back({id, name.empty() ? id : fmt::format("{}.{}", id, name)});
  }

  Diagnostics found;
  for (auto& c : components) {
    auto* inputs = c.options.if_contains("inputs");
    const bool takes_inputs = c.section == "transforms" || c.section == "sinks";
    if (inputs == nullptr) {
      if (takes_inputs)
        found.push_back(vector_diagnostic(
            "vector.no_inputs",
            fmt::format("{}: a {} needs inputs", c.key,
                        std::string_view(c.section).substr(0, c.section.size() - 1))));
      continue;
    }
    if (!takes_inputs) {
      found.push_back(vector_diagnostic(
          "vector.inputs", fmt::format("{}: only transforms and sinks have inputs", c.key)));
      continue;
    }
    const bool texts =
        inputs->is_array() && std::all_of(inputs->get_array().begin(), inputs->get_array().end(),
                                          [](const auto& e) { return e.is_string(); });
    if (!texts) {
      found.push_back(vector_diagnostic(
          "vector.inputs", fmt::format("{}: inputs is a list of component ids", c.key)));
      continue;
    }
    std::vector<std::string> resolved;
    for (const auto& element : inputs->get_array()) {
      const std::string_view reference = element.get_string();
      if (reference.find('*') != std::string_view::npos) {
        bool matched = false;
        for (const auto& candidate : candidates) {
          // Lets a transform use `*` without feeding itself. A plain reference to itself passes
          // here, but the cycle search finds it.
          if (candidate.owner == c.id || !glob_match(reference, candidate.reference)) continue;
          resolved.push_back(candidate.reference);
          matched = true;
        }
        if (!matched)
          found.push_back(vector_diagnostic(
              "vector.unknown_input", fmt::format("{}: input {} matches no source or transform",
                                                  c.key, core::debug_quote(reference))));
        continue;
      }
      // Only the first dot splits: `route.errors` gives id `route` and output `errors`, while a
      // bare `route` asks for the default output.
      const auto dot = reference.find('.');
      const auto id = reference.substr(0, dot);
      auto owner = outputs.find(id);
      if (owner == outputs.end() || id.starts_with("taldrin")) {
        found.push_back(
            vector_diagnostic("vector.unknown_input",
                              fmt::format("{}: input {} names no source or transform of this agent",
                                          c.key, core::debug_quote(reference))));
        continue;
      }
      const std::string output(dot == std::string_view::npos ? std::string_view()
                                                             : reference.substr(dot + 1));
      if (!owner->second.contains(output)) {
        found.push_back(vector_diagnostic(
            "vector.unknown_output",
            dot == std::string_view::npos
                ? fmt::format("{}: {} has no default output; name one of {}", c.key, id,
                              quoted_outputs(owner->second))
                : fmt::format("{}: input {} is not an output of {}, which has {}", c.key,
                              core::debug_quote(reference), id, quoted_outputs(owner->second))));
        continue;
      }
      resolved.emplace_back(reference);
    }
    keep_first_inputs(resolved);
    if (resolved.empty() && found.empty()) {
      found.push_back(
          vector_diagnostic("vector.no_inputs", fmt::format("{}: inputs is empty", c.key)));
      continue;
    }
    boost::json::array rewritten;
    for (auto& r : resolved) rewritten.emplace_back(r);
    *inputs = std::move(rewritten);
  }
  return found;
}

// Each transform is a node with edges to the transforms it reads from. Sources and sinks stay out:
// sources take no inputs and sinks offer no outputs, so neither can be part of a cycle.
std::optional<std::vector<std::string>> find_transform_cycle(
    const std::vector<VectorComponent>& components) {
  std::map<std::string, std::vector<std::string>, std::less<>> graph;
  for (const auto& c : components)
    if (c.section == "transforms") graph.emplace(c.id, std::vector<std::string>{});
  // A second pass, since an edge is kept only if its target is already a node.
  for (const auto& c : components) {
    if (c.section != "transforms") continue;
    const auto* inputs = c.options.if_contains("inputs");
    if (inputs == nullptr || !inputs->is_array()) continue;
    auto& edges = graph[c.id];
    for (const auto& e : inputs->get_array()) {
      if (!e.is_string()) continue;
      auto target = before_dot(e.get_string());
      if (graph.contains(target)) edges.emplace_back(target);
    }
  }

  // `on_path` ids are still being explored, so an edge to one closes a cycle; everything reachable
  // from a `done` id was followed without finding one.
  enum class State { on_path, done };
  std::map<std::string, State, std::less<>> state;
  std::vector<std::string> path;
  // Iterative depth-first search: each frame is an id and the next edge to follow.
  std::vector<std::pair<std::string, std::size_t>> stack;
  for (const auto& [start, unused] : graph) {
    if (state.contains(start)) continue;
    stack.push_back({start, 0});
    path.push_back(start);
    state[start] = State::on_path;
    while (!stack.empty()) {
      auto& [id, next] = stack.back();
      const auto& edges = graph[id];
      if (next == edges.size()) {
        // `id` refers into the top frame, so it is used before that frame is popped.
        state[id] = State::done;
        path.pop_back();
        stack.pop_back();
        continue;
      }
      // Advances the frame before the push below, which may move the stack and leave `next`
      // dangling.
      const std::string target = edges[next++];
      auto seen = state.find(target);
      if (seen != state.end() && seen->second == State::on_path) {
        // With a reading b, b reading c and c reading b, the path is a, b, c; cut at b and closed
        // with b, it gives b, c, b.
        auto from = std::find(path.begin(), path.end(), target);
        std::vector<std::string> cycle(from, path.end());
        cycle.push_back(target);
        return cycle;
      }
      if (seen != state.end()) continue;
      state[target] = State::on_path;
      path.push_back(target);
      stack.push_back({target, 0});
    }
  }
  return std::nullopt;
}

// Address clashes are reported even without a tree; `published` then stays as it was.
Diagnostics check_addresses_and_contracts(const std::vector<VectorComponent>& components,
                                          const std::vector<std::string>& applied_layers,
                                          const spec::SpecTree* tree, PublishedInputs& published) {
  Diagnostics found;
  std::map<std::string, std::string, std::less<>> listening;  // address to the latest key
  for (const auto& c : components) {
    if (c.section != "sources") continue;
    const auto* address = c.options.if_contains("address");
    if (address == nullptr || !address->is_string()) continue;
    std::string text(address->get_string());
    auto [at, fresh] = listening.try_emplace(text, c.key);
    if (fresh) continue;
    found.push_back(vector_diagnostic(
        "vector.address", fmt::format("{} and {} both listen on {}", at->second, c.key, text)));
    // Pairs neighbours: sources a, b and c on one address give a with b, then b with c.
    at->second = c.key;
  }

  if (tree == nullptr) return found;
  for (const auto& [path, file] : tree->objects) {
    if (file->object.kind != core::SpecKind::Pipeline) continue;
    const auto* pipeline = std::get_if<spec::Pipeline>(&file->object.spec);
    if (pipeline == nullptr || std::find(applied_layers.begin(), applied_layers.end(),
                                         pipeline->layer) == applied_layers.end())
      continue;
    const std::string& name = file->object.metadata.name;
    for (const auto& [input, published_input] : pipeline->inputs) {
      const std::string& source = published_input.source;
      // One more part than dots: `sources.http.in` has two dots and three parts. Sources of
      // another shape are passed over without a finding.
      const auto parts = std::count(source.begin(), source.end(), '.') + 1;
      if (parts < 2 || parts > 3 || !is_vector_section(before_dot(source))) continue;
      auto c = std::find_if(components.begin(), components.end(),
                            [&](const VectorComponent& v) { return v.key == source; });
      if (c == components.end()) {
        found.push_back(vector_diagnostic(
            "pipeline.contract",
            fmt::format("input {} of pipeline {}: this agent has no {}", input, name, source)));
        continue;
      }
      // Null passes through both lookups, so a missing `auth` simply makes every value read from
      // it null.
      auto text_at = [](const boost::json::object* o,
                        std::string_view key) -> const boost::json::string* {
        if (o == nullptr) return nullptr;
        const auto* v = o->if_contains(key);
        return v != nullptr && v->is_string() ? &v->get_string() : nullptr;
      };
      auto table_at = [](const boost::json::object* o,
                         std::string_view key) -> const boost::json::object* {
        if (o == nullptr) return nullptr;
        const auto* v = o->if_contains(key);
        return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
      };
      const auto* auth = table_at(&c->options, "auth");
      const auto* strategy = text_at(auth, "strategy");
      const auto* username = text_at(auth, "username");
      const auto* secret = text_at(table_at(auth, "password"), "secretRef");
      // Raw text is not read here, so a component holding some cannot be shown to keep the
      // contract. A password given as plain text fails too, as only an object with `secretRef`
      // yields `secret`.
      const bool holds = !c->raw && strategy != nullptr && *strategy == "basic" &&
                         username != nullptr && *username == published_input.username &&
                         secret != nullptr && *secret == published_input.password.secret_ref;
      if (!holds) {
        found.push_back(vector_diagnostic(
            "pipeline.contract",
            fmt::format("input {} of pipeline {}: {} must check basic auth with username {} and "
                        "password {{ secretRef = {} }}, without raw",
                        input, name, source, core::debug_quote(published_input.username),
                        core::debug_quote(published_input.password.secret_ref))));
        continue;
      }
      published.insert_or_assign(c->id, std::make_pair(name, input));
    }
  }
  return found;
}

}  // namespace td::vector
