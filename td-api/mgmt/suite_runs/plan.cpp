/*
 * Picks the Tests out of a spec tree and formats the label of a planned case.
 */
#include "td-api/mgmt/suite_runs/plan.hpp"

#include "td-spec/objects/suite.hpp"

namespace td::api::mgmt::suite_runs {

// The entries point into the tree, so the tree must outlive the returned map and stay unchanged.
// Index keys whose path has no object are skipped.
std::map<std::string, TreeTest> tree_tests(const spec::SpecTree& tree) {
  std::map<std::string, TreeTest> out;
  for (const auto& [key, path] : tree.index) {
    if (key.kind != core::SpecKind::Test) continue;
    auto found = tree.objects.find(path);
    if (found == tree.objects.end()) continue;
    if (const auto* test = std::get_if<spec::Test>(&found->second->object.spec))
      out.emplace(key.name, TreeTest{key.name, found->second.get(), test});
  }
  return out;
}

std::string case_label(const PlannedCase& c) {
  return spec::format_suite_case_label(
      c.test->name, c.variant ? std::optional<std::string_view>(*c.variant) : std::nullopt);
}

}  // namespace td::api::mgmt::suite_runs
