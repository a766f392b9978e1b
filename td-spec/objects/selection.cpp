/*
 * Decides which names a star pattern covers and builds on that to select tests. The environment
 * check asks whether one pattern of a test's list matches; the suite selection runs each pattern
 * over the tests in turn, then applies the label selector, and keeps the first place at which a
 * name turns up.
 */
#include "td-spec/objects/selection.hpp"

#include <algorithm>
#include <set>

namespace td::spec {

bool match_star_pattern(std::string_view pattern, std::string_view name) {
  const auto first_star = pattern.find('*');
  if (first_star == std::string_view::npos) return pattern == name;
  const auto last_star = pattern.rfind('*');
  const auto prefix = pattern.substr(0, first_star);
  const auto suffix = pattern.substr(last_star + 1);
  // Prefix and suffix must not share bytes: "a*a" needs two of them and does not match "a".
  if (name.size() < prefix.size() + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  // The middle parts, in order, each at its first occurrence after the
  // previous one, inside the stretch between prefix and suffix.
  std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // For "a*b*c" this is "b*". With a single star it is empty and the loop is skipped.
  std::string_view middle =
      pattern.substr(first_star + 1, last_star - first_star);  // ends with '*'
  while (!middle.empty()) {
    const auto star = middle.find('*');
    const auto part = middle.substr(0, star);
    // This relies on `middle` ending with a star, so that find succeeds on every round.
    middle.remove_prefix(star + 1);
    // Taking the earliest match leaves the most text for later parts. An empty part, as in "**",
    // matches at once and uses nothing up.
    const auto at = rest.find(part);
    if (at == std::string_view::npos) return false;
    rest.remove_prefix(at + part.size());
  }
  return true;
}

bool test_allows_environment(const Test& test, std::string_view environment) {
  if (test.environments.empty()) return true;
  return std::ranges::any_of(test.environments, [&](const std::string& pattern) {
    return match_star_pattern(pattern, environment);
  });
}

std::vector<std::string> suite_run_test_names(const Suite& suite,
                                              std::span<const TestEntry> tests) {
  std::vector<std::string> out;
  std::set<std::string_view> taken;
  std::vector<std::string_view> found;
  // Sorts one group of matches and appends the names not yet taken. Sorting happens per group, so
  // the order of the suite's patterns outranks byte order.
  auto append_sorted = [&] {
    std::ranges::sort(found);
    for (auto name : found) {
      if (taken.insert(name).second) out.emplace_back(name);
    }
    found.clear();
  };
  for (const auto& pattern : suite.tests) {
    for (const auto& t : tests) {
      if (match_star_pattern(pattern, t.name)) found.push_back(t.name);
    }
    append_sorted();
  }
  if (suite.test_selector) {
    // A test without labels is matched against an empty set, so the selector still decides about
    // it.
    static const core::Labels kNoLabels;
    for (const auto& t : tests) {
      if (core::selector_matches_labels(*suite.test_selector, t.labels ? *t.labels : kNoLabels)) {
        found.push_back(t.name);
      }
    }
    append_sorted();
  }
  return out;
}

}  // namespace td::spec
