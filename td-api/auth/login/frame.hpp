#pragma once
// The steps every successful browser login ends with, and the web session
// they create: the automatic binding (the installation's tenant for its
// enabled members, else the platform for a platform administrator), the
// login time, the session row and its cookie. Also the caller check of the
// session routes and the login audit event.
//
// Every function here blocks on the database: call it on the blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "td-api/auth/principal.hpp"
#include "td-api/config.hpp"
#include "td-api/error.hpp"
#include "td-core/result.hpp"
#include "td-store/identity.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/tenant.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::auth::login {

// The largest auth.session_hours whose lifetime in seconds fits 64 bits.
inline constexpr std::int64_t MAX_SESSION_HOURS = 2'562'047'788'015'215;

// 32 random bytes as lower-case unpadded base32 (52 characters of a-z, 2-7).
std::string new_session_token();

// "td_session=<id>; Path=/; HttpOnly; SameSite=Lax; Max-Age=<seconds>",
// then "; Secure" when the public URL begins with exactly "https://".
std::string build_session_cookie(std::string_view public_url, std::string_view session_id,
                                 std::int64_t lifetime_seconds);

struct NewSession {
  std::string id;
  std::string cookie;  // the Set-Cookie value
};

// Stores a new session of the user with the binding (tenant, platform or
// none) for auth.session_hours, in a transaction of its own.
td::Result<NewSession, ApiError> create_web_session(const state::AppState& state,
                                                    const core::Uuid& user,
                                                    const PrincipalScope& binding);

// The tenant with the smallest slug, whatever its state.
store::StoreResult<std::optional<store::TenantRecord>> find_installation_tenant(store::Tx& tx);

// The installation's tenant when it is active and the user an enabled
// member of it; else the platform for a platform admin; else 401.
td::Result<PrincipalScope, ApiError> choose_login_binding(store::Tx& tx,
                                                          const store::UserRecord& user);

// Scopes the transaction to the tenant and appends "user.login" (actor and
// object: the user) with the details.
td::Result<void, ApiError> audit_user_login(store::Tx& tx, const core::Uuid& tenant,
                                            const core::Uuid& user, boost::json::value details);

// choose_login_binding, the last-login stamp and the session, each in the
// order of the login frame. The 401 of the binding is not a failed login.
td::Result<std::pair<NewSession, PrincipalScope>, ApiError> finish_login(
    const state::AppState& state, const store::UserRecord& user);

// The caller of a session route: came with the session cookie and is not
// disabled; bearer callers and disabled users get 401.
td::Result<Principal, ApiError> require_session_caller(const state::AppState& state,
                                                       http::Request& request);

}  // namespace td::api::auth::login
