#pragma once
// What an agent's poll is answered from, read for many agents at once: the
// instance rows with their credential hashes, their tenants, and which of
// them have a tap waiting or running.

#include <vector>

#include "td-store/agents.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/tenant.hpp"

namespace td::store {

struct ServedAgentRow {
  AgentInstance agent;
  std::optional<Bytes> credential_hash;
};

struct ServingRows {
  std::vector<TenantRecord> tenants;
  std::vector<ServedAgentRow> agents;
  // Agents with a tap served to them queued (and not expired) or running.
  std::vector<Uuid> tap_busy;
};

// The rows of the agents (pairs of tenant and agent id, in step) and of
// their tenants, in one round trip; agents gone are simply absent. Run on
// a platform transaction.
StoreResult<ServingRows> read_serving_rows(Tx& tx, const std::vector<Uuid>& tenant_ids,
                                           const std::vector<Uuid>& agent_ids);

}  // namespace td::store
