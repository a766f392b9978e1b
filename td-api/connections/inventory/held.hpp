#pragma once
// Applying a held inventory run that someone decided to apply: the records
// kept in its payload are planned again against the hosts, labels and
// teams as they are now (so the effect applied may differ from the one
// held), the caller accepts that effect, and the plan is applied on the
// caller's transaction, whatever the limits.

#include "td-api/connections/driver.hpp"

namespace td::api::connections {

// A payload without a readable `records` list is 500 "internal", its
// reason logged. Nothing is written before the caller accepts.
ApiResult<Effect> apply_held_inventory_run(state::AppState& state, store::Tx& tx,
                                           const core::Uuid& tenant_id,
                                           const store::ConnectionRecord& connection,
                                           const store::ConnectionRunRecord& held,
                                           const RunAcceptance& accept);

}  // namespace td::api::connections
