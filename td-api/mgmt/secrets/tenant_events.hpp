#pragma once
// The notices a tenant change sends: the reconcile request to the
// controllers (inside the change's transaction, so delivered at commit)
// and, after the commit, the change event on the tenant's event stream.

#include <memory>
#include <string_view>

#include "td-core/uuid.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/reconcile.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::mgmt {

// The reconcile request of a change (inside its transaction).
using store::notify_reconcile;

// {"tenant", "topic", "kind", "id", "ts"} on td_events after the commit;
// a notification that cannot be sent is dropped, never answered.
void publish_tenant_event(const state::AppState& state, const core::Uuid& tenant_id,
                          std::string_view topic, std::string_view kind, std::string_view id);

}  // namespace td::api::mgmt
