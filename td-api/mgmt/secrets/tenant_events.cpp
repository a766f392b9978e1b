/*
 * Forwards a tenant event's topic, kind and id unchanged to the common publisher and keeps no
 * state of its own.
 */
#include "td-api/mgmt/secrets/tenant_events.hpp"

#include "td-api/common/audit.hpp"

#include "td-api/state/app_state.hpp"

namespace td::api::mgmt {

void publish_tenant_event(const state::AppState& state, const core::Uuid& tenant_id,
                          std::string_view topic, std::string_view kind, std::string_view id) {
  common::publish_tenant_event_now(state, tenant_id, topic, kind, id);
}

}  // namespace td::api::mgmt
