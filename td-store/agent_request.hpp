#pragma once
// What every request of an enrolled agent reads before anything else.

#include <optional>

#include "td-store/agents.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/tenant.hpp"

namespace td::store {

struct TenantAndAgent {
  std::optional<TenantRecord> tenant;
  std::optional<AgentInstance> agent;
};

// find_tenant_by_id and find_agent_instance_by_id, sent together in one
// round trip (on a fresh transaction, with its opening too).
StoreResult<TenantAndAgent> find_tenant_and_agent_instance(Tx& tx, const Uuid& tenant_id,
                                                           const Uuid& agent_id);

}  // namespace td::store
