/*
 * Reads Beats YAML into nested tables and edits those tables by dotted path. Expansion works from
 * the inside out, while taking and setting recurse with one key part per level. Both look up
 * single parts, so they need tables that are already expanded: a member literally named "a.b" is
 * not found by the key "a.b".
 */
#include "td-elastic/values.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json/array.hpp>

#include "td-core/yaml_read.hpp"

namespace td::elastic {

namespace json = boost::json;

namespace {

// Always yields at least one part, which callers rely on when they use the last one. "a..b" gives
// "a", "" and "b". The parts point into the key, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view key) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = key.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(key.substr(start));
      return parts;
    }
    parts.push_back(key.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace

td::Result<json::value, std::string> parse_beats_yaml(std::string_view name,
                                                      std::string_view text) {
  auto value = core::read_yaml_value(text);
  if (!value) return std::unexpected(fmt::format("{}: not valid YAML: {}", name, value.error()));
  return expand_dotted_keys(*value);
}

json::value expand_dotted_keys(const json::value& value) {
  if (value.is_array()) {
    json::array out;
    out.reserve(value.get_array().size());
    for (const auto& element : value.get_array()) out.push_back(expand_dotted_keys(element));
    return out;
  }
  if (!value.is_object()) return value;
  json::object out;
  for (const auto& entry : value.get_object()) {
    // Expanded before it is placed, so the merge below compares nested forms on both sides.
    json::value expanded = expand_dotted_keys(entry.value());
    const auto parts = split_dots(entry.key());
    json::object* table = &out;
    // Walks all parts but the last. A value in the way gives way to a table: with {"a":1,"a.b":2}
    // the 1 is lost and a becomes {"b":2}.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      auto* slot = table->if_contains(parts[i]);
      if (slot == nullptr)
        slot = &table->emplace(parts[i], json::object()).first->value();
      else if (!slot->is_object())
        *slot = json::object();
      table = &slot->get_object();
    }
    auto* existing = table->if_contains(parts.back());
    // Merges only the direct members. After "o.e.h":1, a later "o":{"e":{"u":3}} replaces e as a
    // whole, and h is gone.
    if (existing != nullptr && existing->is_object() && expanded.is_object()) {
      auto& into = existing->get_object();
      for (auto& member : expanded.get_object())
        into.insert_or_assign(member.key(), std::move(member.value()));
    } else {
      table->insert_or_assign(parts.back(), std::move(expanded));
    }
  }
  return out;
}

std::optional<json::value> take_dotted(json::object& table, std::string_view key) {
  const auto dot = key.find('.');
  if (dot == std::string_view::npos) {
    auto it = table.find(key);
    if (it == table.end()) return std::nullopt;
    json::value taken = std::move(it->value());
    table.stable_erase(it);
    return taken;
  }
  const auto head = key.substr(0, dot);
  auto it = table.find(head);
  if (it == table.end() || !it->value().is_object()) return std::nullopt;
  auto& inner = it->value().get_object();
  auto taken = take_dotted(inner, key.substr(dot + 1));
  // Runs at each level as the recursion returns, so taking a.b.c from {"a":{"b":{"c":1}}} leaves
  // {}. It also removes a table that was empty before and yielded nothing. The erase destroys
  // inner, so it must come last.
  if (inner.empty()) table.stable_erase(table.find(head));
  return taken;
}

void set_dotted(json::object& table, std::string_view key, json::value value) {
  const auto dot = key.find('.');
  if (dot == std::string_view::npos) {
    table.insert_or_assign(key, std::move(value));
    return;
  }
  const auto head = key.substr(0, dot);
  auto* slot = table.if_contains(head);
  if (slot == nullptr) slot = &table.emplace(head, json::object()).first->value();
  // The caller gets no sign that the value was dropped.
  if (!slot->is_object()) return;
  set_dotted(slot->get_object(), key.substr(dot + 1), std::move(value));
}

}  // namespace td::elastic
