#pragma once
// What the sign-in routes share: the application state, the failed-login
// counts of this process and the OpenID Connect client state (null when
// the installation has no provider), and the handlers' blocking bodies.

#include <memory>
#include <optional>
#include <string>

#include "td-api/auth/login/frame.hpp"
#include "td-api/auth/login/throttle.hpp"
#include "td-api/error.hpp"
#include "td-api/http/message.hpp"
#include "td-api/oidc/client.hpp"
#include "td-core/api/auth.hpp"
#include "td-core/api/login.hpp"
#include "td-core/api/queries.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::auth::login {

struct LoginService {
  std::shared_ptr<state::AppState> state;
  LoginThrottle throttle;
  std::shared_ptr<oidc::OidcState> oidc;
};

// Builds the service; OpenID Connect settings that do not read are logged
// and leave the provider off.
std::shared_ptr<LoginService> make_login_service(std::shared_ptr<state::AppState> state);

using LoginAnswer = td::Result<http::Response, ApiError>;

// 204 with the session cookie.
http::Response session_cookie_answer(const std::string& cookie);

// 429 "auth.throttled" "too many failed logins" with the seconds to wait.
ApiError throttled_error(std::int64_t retry_after);

LoginAnswer local_login(LoginService& service, const http::Request& request,
                        const LocalLogin& body);

// A password sign-in whose body was refused: the throttle is consulted and
// the failure counted like a wrong password (against the user name when
// the body names one as text, and the client address); `refusal`, or 429
// while the throttle refuses.
ApiError refused_sign_in(LoginService& service, const http::Request& request, ApiError refusal);

AuthProviders list_auth_providers(LoginService& service);
LoginAnswer list_session_choices(LoginService& service, http::Request& request);
LoginAnswer choose_session(LoginService& service, http::Request& request,
                           const SessionChoice& choice);
LoginAnswer logout(LoginService& service, const http::Request& request);

// Whether the tenant has a directory connection that offers sign-in; any
// failure reads as false.
bool directory_sign_in_offered(LoginService& service, const core::Uuid& tenant);

}  // namespace td::api::auth::login
