/*
 * Judges agent versions against fixed minimums and the catalog's bundles, and turns the outcome
 * into an agent's flag list. next_agent_flags asks agent_version_supported about the minimum and,
 * on a memo miss, reads the bundles and passes their versions to catalog_version_matches, which
 * builds on match_bundle_version. Requested and bundle versions both go through
 * parse_loose_version there, and compare_loose ranks the bundles. The memo passed in carries
 * results from one call to the next.
 */
#include "td-render/reconcile/flags.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "td-core/enum_text.hpp"
#include "td-core/unicode.hpp"
#include "td-store/catalog.hpp"

namespace td::render {

std::optional<core::Version> minimum_agent_version(core::AgentKind kind) {
  using K = core::AgentKind;
  // There is no default case, so a compiler's enum warning can point out a new kind that lacks a
  // minimum. The minimums are plain releases: a pre-release such as 1.19.0-rc.1 is below 1.19.0
  // and so not supported.
  switch (kind) {
    case K::telegraf: return core::Version{1, 39, 0, {}, {}};
    case K::elastic_agent: return core::Version{9, 0, 0, {}, {}};
    case K::taldrin_agent: return std::nullopt;
    case K::vector: return core::Version{0, 58, 0, {}, {}};
    case K::logstash: return core::Version{8, 19, 0, {}, {}};
    case K::alloy: return core::Version{1, 19, 0, {}, {}};
  }
  return std::nullopt;
}

namespace {

// Major, minor, then the major.minor form above the exact ones of that
// minor release, then patch, pre-release and build.
std::strong_ordering compare_loose(const LooseVersion& a, const LooseVersion& b) {
  // With the form compared after major and minor, "1.4" ranks above "1.4.9" but still below
  // "1.5.0".
  auto head =
      std::tie(a.version.major, a.version.minor) <=> std::tie(b.version.major, b.version.minor);
  if (head != 0) return head;
  if (a.major_minor != b.major_minor)
    return a.major_minor ? std::strong_ordering::greater : std::strong_ordering::less;
  return a.version <=> b.version;
}

}  // namespace

bool agent_version_supported(core::AgentKind kind, const std::optional<std::string>& version) {
  if (!version) return true;
  auto parsed = core::parse_lenient_version(*version);
  if (!parsed) return true;
  auto minimum = minimum_agent_version(kind);
  return !minimum || *parsed >= *minimum;
}

std::optional<LooseVersion> parse_loose_version(std::string_view text) {
  text = core::trim_white_space(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  auto version = core::parse_lenient_version(text);
  if (!version) return std::nullopt;
  auto core_part = text.substr(0, text.find_first_of("-+"));
  // The dots are counted before any "-" or "+": "1.40" has one and is major.minor, "1" has none
  // and is exact, and "1.40-rc.1" is exact because of its pre-release part. This must be settled
  // before the version is moved from below.
  const bool major_minor = std::count(core_part.begin(), core_part.end(), '.') == 1 &&
                           version->pre.empty() && version->build.empty();
  return LooseVersion{std::move(*version), major_minor};
}

std::optional<BundleVersionChoice> match_bundle_version(std::span<const std::string> versions,
                                                        std::string_view requested) {
  // Each candidate keeps its index in `versions`, since unreadable texts are left out and
  // positions shift: in {"junk", "1.2.0"} the first candidate has index 1.
  std::vector<std::pair<std::size_t, LooseVersion>> candidates;
  for (std::size_t i = 0; i < versions.size(); ++i)
    if (auto parsed = parse_loose_version(versions[i])) candidates.emplace_back(i, std::move(*parsed));
  // The greatest by the bundle order; the first of equals wins.
  auto greatest = [&](auto keep) -> std::optional<std::size_t> {
    // Points into `candidates`, which no longer grows, so the subtraction below gives a position
    // in `candidates`, not in `versions`. Callers must still map it through `first`.
    const std::pair<std::size_t, LooseVersion>* best = nullptr;
    for (const auto& c : candidates)
      if (keep(c.second) && (!best || compare_loose(c.second, best->second) > 0)) best = &c;
    if (!best) return std::nullopt;
    return static_cast<std::size_t>(best - candidates.data());
  };
  auto agent = parse_loose_version(requested);
  if (!agent) {
    auto best = greatest([](const LooseVersion&) { return true; });
    if (!best) return std::nullopt;
    return BundleVersionChoice{candidates[*best].first, false};
  }
  // A major.minor request skips this step, so "1.4" prefers the bundle "1.4" even when "1.4.0" is
  // listed before it.
  if (!agent->major_minor)
    for (const auto& [index, b] : candidates)
      if (!b.major_minor && b.version == agent->version) return BundleVersionChoice{index, true};
  for (const auto& [index, b] : candidates)
    if (b.major_minor && b.version.major == agent->version.major &&
        b.version.minor == agent->version.minor)
      return BundleVersionChoice{index, true};
  auto best = greatest([&](const LooseVersion& b) { return b.version <= agent->version; });
  if (!best) return std::nullopt;
  const auto& chosen = candidates[*best];
  // An exact request that equals a bundle has returned above, so this is true only for a
  // major.minor request: "1.40" reads as 1.40.0 and equals the bundle "1.40.0".
  return BundleVersionChoice{chosen.first, chosen.second.version == agent->version};
}

bool catalog_version_matches(std::span<const std::string> bundle_versions,
                             std::string_view agent_version) {
  if (!parse_loose_version(agent_version)) return false;
  auto choice = match_bundle_version(bundle_versions, agent_version);
  return choice && choice->exact;
}

store::StoreResult<std::vector<std::string>> next_agent_flags(store::Tx& tx,
                                                              const store::ReconcileAgent& agent,
                                                              CatalogMatchMemo& memo) {
  std::vector<std::string> flags;
  // Both managed flags are dropped first and added again only if their cause still holds, so a
  // flag goes away once the agent is upgraded or the catalog catches up.
  for (const auto& flag : agent.flags)
    if (flag != UNSUPPORTED_VERSION_FLAG && flag != CATALOG_MISMATCH_FLAG) flags.push_back(flag);
  if (!agent_version_supported(agent.kind, agent.version))
    flags.emplace_back(UNSUPPORTED_VERSION_FLAG);
  if (agent.kind != core::AgentKind::taldrin_agent && agent.version) {
    // The key holds the text as stored, so "1.40" and "v1.40" get separate entries.
    auto key = std::make_pair(agent.kind, *agent.version);
    auto it = memo.find(key);
    if (it == memo.end()) {
      auto bundles = store::select_catalog_bundle_by_agent_kind(tx, agent.kind);
      // Returns before anything enters the memo, so a failed read is not remembered as a result.
      if (!bundles) return std::unexpected(std::move(bundles.error()));
      std::vector<std::string> versions;
      for (const auto& b : *bundles) versions.push_back(b.version);
      it = memo.emplace(std::move(key), catalog_version_matches(versions, *agent.version)).first;
    }
    if (!it->second) flags.emplace_back(CATALOG_MISMATCH_FLAG);
  }
  std::sort(flags.begin(), flags.end());
  return flags;
}

}  // namespace td::render
