#pragma once
// The spec revision each agent shall run, decided in this order: the
// agent's own newest active pin, the newest active selector pin for its
// kind matching its host's labels, the active rollout that took it, the
// release of its kind, and revision 1 when the kind has no release.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "td-core/selector.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/uuid.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/rollouts.hpp"

namespace td::render {

// Everything that can decide an agent's revision, loaded once per pass.
struct RevisionLookup {
  std::vector<store::PinRecord> pins;  // active now: agent pins first, each newest first
  std::unordered_map<core::AgentKind, std::int64_t> releases;
  std::unordered_map<core::Uuid, std::int64_t> rollout_assignments;
};

enum class RevisionSource { pin, rollout, release };

struct ResolvedRevision {
  std::int64_t revision_id = 0;
  RevisionSource source = RevisionSource::release;
  std::optional<core::Uuid> pin_id;  // the deciding pin

  friend bool operator==(const ResolvedRevision&, const ResolvedRevision&) = default;
};

store::StoreResult<RevisionLookup> load_release_pins_and_assignments(store::Tx& tx,
                                                                     const core::Uuid& tenant);

// Never fails: a selector pin whose stored selector does not read applies
// to nobody.
ResolvedRevision resolve_agent_revision(const RevisionLookup& lookup, const core::Uuid& agent_id,
                                        core::AgentKind kind, const core::Labels& host_labels);

// The agent's revision is fixed by a pin: its own, or a selector pin for
// its kind that matches the labels of its host (empty when the host is
// unknown). Rollouts pass such an agent by.
bool agent_revision_is_pinned(const RevisionLookup& lookup, const core::Uuid& agent_id,
                              core::AgentKind kind, const core::Labels& host_labels);

}  // namespace td::render
