#pragma once
// What the Alloy agent API records on an instance beyond the common
// recorders: its "alloy" facts member, merged in one statement so that
// concurrent requests of one instance never undo each other's members,
// and the reload-failure mark of its sync state.

#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "td-store/agents.hpp"

namespace td::store {

// facts.alloy := (facts.alloy minus `remove`) with `set` laid over it;
// a facts value or member that is no object counts as an empty one.
// Writes only on a change.
StoreResult<void> merge_alloy_facts(Tx& tx, const Uuid& tenant, const Uuid& agent,
                                    const boost::json::object& set,
                                    const std::vector<std::string>& remove = {});

}  // namespace td::store
