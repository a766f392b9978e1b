/*
 * Compares two optional version texts after parsing, so "1.40" equals "1.40.0", while two absent
 * versions are not equal.
 */
#include "td-render/reconcile/elastic.hpp"

#include "td-core/semver.hpp"

namespace td::render {

bool agent_versions_equal(const std::optional<std::string>& a,
                          const std::optional<std::string>& b) {
  if (!a || !b) return false;
  auto va = core::parse_lenient_version(*a);
  auto vb = core::parse_lenient_version(*b);
  return va && vb && *va == *vb;
}

}  // namespace td::render
