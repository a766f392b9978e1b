#include "td-spec/compose/merge.hpp"

#include <utility>

#include "td-core/text.hpp"

namespace td::spec {

namespace {

bool is_bare_segment(std::string_view segment) {
  if (segment.empty()) return false;
  for (char c : segment) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void add_entry(ProvenanceMap& provenance, const OptionPath& path, ProvenanceEntry entry) {
  provenance.try_emplace(path).first->second.push_back(std::move(entry));
}

// Sets `key` to a copy of `value`; an existing key keeps its place.
void set_member(boost::json::object& target, std::string_view key,
                const boost::json::value& value) {
  if (auto* held = target.if_contains(key)) {
    *held = value;
  } else {
    target.emplace(key, value);
  }
}

}  // namespace

bool is_atomic_table(const boost::json::object& table) {
  if (table.contains("secretRef")) return true;
  if (table.size() != 1) return false;
  const auto& only = *table.begin();
  std::string_view key = only.key();
  if (key == "ref") return only.value().is_string();
  if (key == "literal") return true;
  if (key == "attachment") return only.value().is_bool() && only.value().get_bool();
  return false;
}

void record_leaf_provenance(const boost::json::value& value, OptionPath& path,
                            const OriginRef& origin, ProvenanceMap& provenance) {
  if (const auto* table = value.if_object();
      table != nullptr && !table->empty() && !is_atomic_table(*table)) {
    for (const auto& member : *table) {
      path.emplace_back(member.key());
      record_leaf_provenance(member.value(), path, origin, provenance);
      path.pop_back();
    }
    return;
  }
  add_entry(provenance, path, ProvenanceEntry{origin, value, false});
}

void merge_option_tables(boost::json::object& target, const boost::json::object& source,
                         OptionPath& path, const std::set<OptionPath>& merge_paths,
                         const OriginRef& origin, ProvenanceMap& provenance) {
  for (const auto& member : source) {
    std::string_view key = member.key();
    const auto& value = member.value();
    path.emplace_back(key);
    if (!merge_paths.empty() && merge_paths.contains(path)) {
      auto* held = target.if_contains(key);
      if (held != nullptr && held->is_array() && value.is_array()) {
        auto& array = held->get_array();
        for (const auto& element : value.get_array()) array.push_back(element);
      } else {
        set_member(target, key, value);
      }
      add_entry(provenance, path, ProvenanceEntry{origin, value, true});
    } else if (const auto* table = value.if_object(); table == nullptr || is_atomic_table(*table)) {
      set_member(target, key, value);
      record_leaf_provenance(value, path, origin, provenance);
    } else {
      auto* held = target.if_contains(key);
      auto* held_table = held != nullptr ? held->if_object() : nullptr;
      if (held_table != nullptr && !is_atomic_table(*held_table)) {
        merge_option_tables(*held_table, *table, path, merge_paths, origin, provenance);
      } else if (held != nullptr) {
        *held = value;
        record_leaf_provenance(value, path, origin, provenance);
      } else {
        target.emplace(key, value);
        record_leaf_provenance(value, path, origin, provenance);
      }
    }
    path.pop_back();
  }
}

std::optional<MergedInstance> merge_instance_contributions(
    const std::vector<Contribution>& contributions) {
  std::optional<MergedInstance> merged;
  ProvenanceMap provenance;
  OptionPath path;
  for (const auto& contribution : contributions) {
    const auto& definition = *contribution.definition;
    if (definition.ensure == InstanceEnsure::Absent) {
      add_entry(provenance, OptionPath{},
                ProvenanceEntry{contribution.origin, std::nullopt, false});
      merged.reset();
      continue;
    }
    if (!merged) merged.emplace();
    merged->origins.push_back(contribution.origin);
    merge_option_tables(merged->options, definition.options, path, definition.merge,
                        contribution.origin, provenance);
    if (definition.raw) merged->raw = definition.raw;
    if (definition.notes) merged->notes = definition.notes;
  }
  if (merged) merged->provenance = std::move(provenance);
  return merged;
}

std::string format_option_path(const OptionPath& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += '.';
    const auto& segment = path[i];
    if (is_bare_segment(segment)) {
      out += segment;
    } else {
      out += core::debug_quote(segment);
    }
  }
  return out;
}

}  // namespace td::spec
