/*
 * Answers two questions about parsed spec data: which labels an agent kind's Settings project, and
 * whether a list of grants covers a name. The first picks the settings finder that belongs to the
 * kind; the second walks loosely typed JSON and skips whatever has the wrong shape instead of
 * reporting it.
 */
#include "td-spec/file/lookups.hpp"

#include "td-core/glob.hpp"

namespace td::spec {

std::vector<std::string> projected_labels_for_agent_kind(const SpecTree& tree,
                                                         core::AgentKind kind) {
  switch (kind) {
    case core::AgentKind::telegraf: return find_telegraf_settings(tree).projected_labels;
    case core::AgentKind::elastic_agent: return find_elastic_agent_settings(tree).projected_labels;
    case core::AgentKind::taldrin_agent: return {};
    case core::AgentKind::vector: return find_vector_settings(tree).projected_labels;
    case core::AgentKind::logstash: return find_logstash_settings(tree).projected_labels;
    case core::AgentKind::alloy: return find_alloy_settings(tree).projected_labels;
  }
  return {};
}

bool grant_names_match(std::span<const boost::json::value> grants, std::string_view name) {
  for (const auto& grant : grants) {
    const auto* entry = grant.if_object();
    if (entry == nullptr) continue;
    const auto* names = entry->if_contains("names");
    if (names == nullptr || !names->is_array()) continue;
    for (const auto& element : names->get_array()) {
      if (!element.is_string()) continue;
      // The pattern is copied so it can be lowered without touching the grant. The name is not
      // lowered, so "DB-*" matches "db-01" but not "DB-01".
      std::string pattern(element.get_string().data(), element.get_string().size());
      for (auto& c : pattern) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      auto glob = core::compile_glob_pattern(pattern);
      if (glob && core::glob_matches(*glob, name)) return true;
    }
  }
  return false;
}

}  // namespace td::spec
