#pragma once
// Forgetting a tenant's silent agents: agents that have not reported for
// longer than the tenant's `retention.silentAgents` lose their credential
// and their row, and their host goes too when nothing else holds it. Each
// removal is audited, asks the controllers to reconcile and is announced
// on the tenant's event stream.

#include <cstdint>
#include <optional>
#include <string_view>

#include "td-controllers/context.hpp"
#include "td-core/duration.hpp"

namespace td::controllers {

inline constexpr std::string_view FORGOT_SILENT_AGENT_MESSAGE = "forgot silent agent";
inline constexpr std::int64_t SILENT_AGENT_BATCH = 1000;

struct SilentCutoff {
  core::Duration after;
  // Silence before this does not count (the tenant's shard resumed then).
  std::optional<Timestamp> floor;
};

// Blocking. Success or the first database failure; agents forgotten before
// it stay forgotten.
Result<void> forget_silent_agents(const store::StorePool& pool, const Uuid& tenant,
                                  const SilentCutoff& cutoff);

// {"tenant","topic":"agents","kind","id","ts"} on td_events, outside any
// transaction; a failure to send is dropped.
void publish_agents_event(const store::StorePool& pool, const Uuid& tenant, std::string_view kind,
                          const Uuid& id);

}  // namespace td::controllers
