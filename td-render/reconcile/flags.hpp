#pragma once
// The two flags the reconcile pass keeps on every agent: a version below
// what the system supports for the kind (the agent is then not rendered),
// and a version that no catalog bundle of the kind matches (rendered
// anyway). Other flags of the list are kept as they are.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "td-core/semver.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-store/agents.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/reconcile_rows.hpp"

namespace td::render {

inline constexpr std::string_view UNSUPPORTED_VERSION_FLAG = "unsupported_version";
inline constexpr std::string_view CATALOG_MISMATCH_FLAG = "catalog_mismatch";

// True without a version, for a version that does not read, for the host
// agent, and for versions at or above the kind's minimum.
bool agent_version_supported(core::AgentKind kind, const std::optional<std::string>& version);
// The lowest version of the kind that is rendered; none when any is.
std::optional<core::Version> minimum_agent_version(core::AgentKind kind);

// A catalog or agent version: "1.39" is of major.minor form (it stands for
// the whole minor release), "1.39.2" or "1.39.0-rc.1" of exact form.
struct LooseVersion {
  core::Version version;
  bool major_minor = false;
};
std::optional<LooseVersion> parse_loose_version(std::string_view text);

// The bundle, of these versions in their order, that serves an agent of
// the requested version: the first exact bundle of that very version, else
// the first major.minor bundle of its minor release (both exact), else the
// highest bundle not above it (exact only when it equals it). An
// unreadable request takes the highest bundle, not exact; unreadable
// bundle versions are never chosen. Of equal bundles the first wins.
struct BundleVersionChoice {
  std::size_t index = 0;  // into the versions given
  bool exact = false;
};
std::optional<BundleVersionChoice> match_bundle_version(std::span<const std::string> versions,
                                                        std::string_view requested);

// Whether the bundle `match_bundle_version` chooses is an exact match.
bool catalog_version_matches(std::span<const std::string> bundle_versions,
                             std::string_view agent_version);

// (kind, version as stored) to whether the catalog matches it, for one pass.
using CatalogMatchMemo = std::map<std::pair<core::AgentKind, std::string>, bool>;

// The agent's new flag list, sorted; reads the kind's catalog bundles once
// per distinct kind and version of the pass.
store::StoreResult<std::vector<std::string>> next_agent_flags(store::Tx& tx,
                                                              const store::ReconcileAgent& agent,
                                                              CatalogMatchMemo& memo);

}  // namespace td::render
