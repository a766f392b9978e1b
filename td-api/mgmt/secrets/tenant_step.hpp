#pragma once
// The first step of a tenant route that requires an action: marks the
// request with the action (unless a route gate marked it already), then
// takes the tenant context, which refuses a caller none of whose roles
// grants the action (403 "authz.denied" "no role grants <action>") and
// has the handler's transaction check it again.

#include <memory>

#include "td-api/auth/tenant_context.hpp"

namespace td::api::mgmt {

inline auto gated_tenant_step(std::shared_ptr<auth::AppState> state, auth::Action action) {
  return [state = std::move(state), action](http::Request& request) {
    if (!request.extensions.get<auth::Gated>()) request.extensions.insert(auth::Gated{action});
    return auth::extract_tenant_context_cached(request, state);
  };
}

}  // namespace td::api::mgmt
