#pragma once
// Directory sign-in: the settings of a directory connection that a login
// reads, the tenant's directories that offer sign-in, their service
// credential, and one attempt against each in turn (search the entries
// directly under the user base with the service account, check the
// password by binding as the entry, read the mapped groups).

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "td-api/auth/login/service.hpp"
#include "td-api/connections/directory/access.hpp"
#include "td-api/directory/session.hpp"
#include "td-core/http_client.hpp"
#include "td-store/connections.hpp"

namespace td::api::auth::login {

// Enabled directory connections whose stored settings hold "sign_in": true
// (the JSON boolean), by name.
bool offers_sign_in(const store::ConnectionRecord& connection);
td::Result<std::vector<store::ConnectionRecord>, ApiError> list_sign_in_directories(
    const state::AppState& state, const core::Uuid& tenant);

using connections::DirectoryAccess;

// The settings read strictly, the destination passed through the egress
// check, the service credential opened. Refusals: 422 "connection.config",
// 422 "egress.denied", 422 "connection.credential" "the connection has no
// credential", and the database's and the secrets service's.
td::Result<DirectoryAccess, ApiError> open_directory_for_sign_in(
    const state::AppState& state, const core::Uuid& tenant, const store::ConnectionRecord& row);

struct DirectoryMatch {
  store::ConnectionRecord connection;
  std::string entry_id;
  std::string dn;
  std::vector<std::string> teams;  // slugs of the mapped teams whose group holds the entry
  std::optional<std::string> email;
  std::optional<std::string> name;
};

// One directory: no match (nothing found, several entries, no id, a
// refused password, an empty user name or password), a match, or the
// directory's error.
td::Result<std::optional<DirectoryMatch>, directory::DirectoryError> try_directory(
    const DirectoryAccess& access, const store::ConnectionRecord& row, std::string_view username,
    std::string_view password);

// The least time a directory login takes once it reaches the directories.
inline constexpr std::chrono::milliseconds DIRECTORY_LOGIN_FLOOR{500};

// Before the floor: the throttle's and the "no directory" refusals, which
// are answered at once.
struct DirectoryAttempt {
  std::optional<DirectoryMatch> match;
  std::optional<ApiError> error;  // a database failure while listing
};
using DirectoryStart = std::variant<ApiError, DirectoryAttempt>;
// Everything up to the wait: throttle, tenant, directories tried.
DirectoryStart start_directory_login(LoginService& service, const http::Request& request,
                                     const LocalLogin& body,
                                     std::chrono::steady_clock::time_point& started);
// After the wait: the failure counted, or the user recorded and signed in.
LoginAnswer finish_directory_login(LoginService& service, const http::Request& request,
                                   const LocalLogin& body, DirectoryAttempt attempt);

// Links a user who signed in with OpenID Connect to their entry in each
// enabled directory connection with a link rule: the one entry below
// `user_base` whose attribute equals the token's claim. Never fails the
// login: the first failure is logged and ends the step.
void link_oidc_user_to_directories(const state::AppState& state, const core::Uuid& tenant,
                                   const core::Uuid& user, const std::optional<std::string>& email,
                                   const boost::json::object& claims);

}  // namespace td::api::auth::login
