#include "td-render/reconcile/elastic.hpp"

#include <boost/json/parse.hpp>

#include "td-core/semver.hpp"

namespace td::render {

std::optional<boost::json::value> read_elastic_policy_upgrade_version(std::string_view policy) {
  boost::system::error_code ec;
  auto parsed = boost::json::parse(policy, ec);
  if (ec || !parsed.is_object()) return std::nullopt;
  const auto* upgrade = parsed.as_object().if_contains("upgrade");
  if (upgrade == nullptr || !upgrade->is_object()) return std::nullopt;
  const auto* version = upgrade->as_object().if_contains("version");
  if (version == nullptr || !version->is_string()) return std::nullopt;
  return *upgrade;
}

bool agent_versions_equal(const std::optional<std::string>& a,
                          const std::optional<std::string>& b) {
  if (!a || !b) return false;
  auto va = core::parse_lenient_version(*a);
  auto vb = core::parse_lenient_version(*b);
  return va && vb && *va == *vb;
}

}  // namespace td::render
