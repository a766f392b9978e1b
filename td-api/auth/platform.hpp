#pragma once
// The context of a platform API request (tenants of the installation, the
// platform audit log, catalog imports): the caller resolved under the
// platform scope and refused unless it is a platform administrator. A
// token bound to a tenant, or limited to a list of roles, never acts on
// the platform: platform actions by token need a platform token.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "td-api/auth/principal.hpp"
#include "td-api/config/ip.hpp"
#include "td-api/error.hpp"
#include "td-api/http/message.hpp"
#include "td-authz/platform.hpp"
#include "td-core/result.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::auth {

using authz::PlatformAction;

struct PlatformAuth {
  Principal principal;
  std::string request_id;
  std::optional<IpAddress> client_address;
};

using PrincipalResult = td::Result<Principal, ApiError>;
using PlatformResult = td::Result<PlatformAuth, ApiError>;

// 403 "auth.platform_session_required" "open a platform session for the
// platform API".
ApiError platform_session_required_error();
// 403 "authz.denied" "platform admins only".
ApiError platform_admins_only_error();
// The same refusal for a platform administrator whose token may not act on
// the platform (a tenant's token, or one limited to roles), naming the
// token it takes and where to make one.
ApiError platform_token_required_error();

// The request step of a platform route.
boost::asio::awaitable<PlatformResult> extract_platform_context(
    std::shared_ptr<state::AppState> state, http::Request& request);
PlatformResult build_platform_context(const std::shared_ptr<state::AppState>& state,
                                      http::Request& request);

// The context step of a platform route's handler call.
inline auto platform_context_step(std::shared_ptr<state::AppState> state) {
  return [state = std::move(state)](http::Request& request) {
    return extract_platform_context(state, request);
  };
}

// The caller, resolved in a platform transaction of its own that is
// committed (so its last-use stamp stays), without further checks.
boost::asio::awaitable<PrincipalResult> resolve_platform_principal(
    std::shared_ptr<state::AppState> state, http::Request& request);
PrincipalResult resolve_platform_principal_now(const state::AppState& state,
                                               http::Request& request);

// Whether the principal may take a platform action: a platform
// administrator, coming with a session or with a platform token.
td::Result<void, ApiError> check_platform_action_allowed(const state::AppState& state,
                                                         const Principal& principal,
                                                         PlatformAction action);

}  // namespace td::api::auth
