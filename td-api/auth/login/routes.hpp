#pragma once
// The sign-in and session routes of the management API (tag `auth`):
// login methods, local, directory and OpenID Connect login, the tenant
// choice of a session, and logout.

#include <memory>

#include "td-api/http/router.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::auth::login {

http::Router login_routes(std::shared_ptr<state::AppState> state);

}  // namespace td::api::auth::login
