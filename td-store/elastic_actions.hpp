#pragma once
// The policy-change and upgrade actions that a new desired artifact of an
// Elastic Agent calls for. Each new action wakes the agent's waiters on
// "agent_actions" at commit.

#include <string_view>

#include <boost/json/value.hpp>

#include "td-store/pg/db.hpp"

namespace td::store {

// A policy change carrying the artifact and the agent's next policy
// sequence number; it withdraws the agent's older policy changes that were
// not acknowledged. Returns the new action's id.
StoreResult<Uuid> insert_policy_change_action(Tx& tx, const Uuid& tenant, const Uuid& agent,
                                              const Bytes& artifact);

// Whether an upgrade to the version is pending or done: neither withdrawn
// nor acknowledged with an error.
StoreResult<bool> upgrade_action_exists(Tx& tx, const Uuid& tenant, const Uuid& agent,
                                        std::string_view version);

// An upgrade carrying the policy's upgrade section; it withdraws the
// agent's older upgrades that were not delivered. Returns its id.
StoreResult<Uuid> insert_upgrade_action(Tx& tx, const Uuid& tenant, const Uuid& agent,
                                        const boost::json::value& upgrade);

}  // namespace td::store
