/*
 * Counts what a change set does to the agents it touches and fits such counts into a page of
 * results. summarize_impact walks the entries once, asking group_value_of_agent for one value per
 * grouping key, and ImpactPage::of joins a summary with a page of agents. Nothing is kept between
 * calls.
 */
#include "td-core/api/change_sets.hpp"

#include <set>
#include <string>
#include <utility>

namespace td::api {

ImpactPage ImpactPage::of(ImpactSummary summary, bool details_kept, std::vector<ImpactAgent> items,
                          std::optional<std::string> next_cursor) {
  ImpactPage page;
  page.agents_changed = summary.agents_changed;
  page.agents_render_error = summary.agents_render_error;
  page.distinct_artifacts = summary.distinct_artifacts;
  page.by_kind = std::move(summary.by_kind);
  page.groups = std::move(summary.groups);
  page.details_kept = details_kept;
  page.items = std::move(items);
  page.next_cursor = std::move(next_cursor);
  return page;
}

std::string group_value_of_agent(const ImpactEntry& entry, const TeamSlugMap& teams,
                                 std::string_view key) {
  auto label = [&](std::string_view name) -> std::string {
    auto it = entry.labels.find(std::string(name));
    return it == entry.labels.end() ? std::string() : it->second;
  };
  if (key == "kind") return entry.kind;
  if (key == "host") return entry.host;
  if (key == "version") return entry.version.value_or(std::string());
  if (key == "owner") {
    // An agent without a team and one whose team is not in the map both get the empty string, and
    // so fall together when grouped by owner.
    if (!entry.owner_team) return {};
    auto it = teams.find(*entry.owner_team);
    return it == teams.end() ? std::string() : it->second;
  }
  constexpr std::string_view label_prefix = "label.";
  // The prefix reaches labels whose names are taken above: "label.kind" reads the label "kind",
  // while plain "kind" gives the agent's kind.
  if (key.starts_with(label_prefix)) return label(key.substr(label_prefix.size()));
  return label(key);
}

ImpactSummary summarize_impact(std::span<const ImpactEntry> entries, const TeamSlugMap& teams,
                               std::span<const std::string> group_by) {
  ImpactSummary summary;
  std::set<core::Sha256Digest> artifacts;
  // Groups sort by their values in the order of the grouping keys; each
  // keeps its key object beside its count.
  std::map<std::vector<std::string>, ImpactGroup> groups;
  for (const auto& entry : entries) {
    ++summary.agents_changed;
    // For artifacts A, A and none this gives three agents changed, one render error and one
    // distinct artifact.
    if (entry.artifact) {
      artifacts.insert(*entry.artifact);
    } else {
      ++summary.agents_render_error;
    }
    ++summary.by_kind[entry.kind];
    if (!group_by.empty()) {
      std::vector<std::string> values;
      values.reserve(group_by.size());
      for (const auto& name : group_by) values.push_back(group_value_of_agent(entry, teams, name));
      // The key is copied in, not moved, because the loop below still reads values when the group
      // is new.
      auto [it, added] = groups.try_emplace(values);
      if (added) {
        for (std::size_t i = 0; i < group_by.size(); ++i) it->second.key.insert_or_assign(group_by[i], values[i]);
      }
      ++it->second.count;
    }
  }
  summary.distinct_artifacts = artifacts.size();
  summary.groups.reserve(groups.size());
  for (auto& [values, group] : groups) summary.groups.push_back(std::move(group));
  return summary;
}

}  // namespace td::api
