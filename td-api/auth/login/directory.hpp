#pragma once
// Directory sign-in: the settings of a directory connection that a login
// reads, the tenant's directories that offer sign-in, their service
// credential, and one attempt against each in turn (search with the
// service account, check the password by binding as the entry, read the
// mapped groups).

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "td-api/auth/login/service.hpp"
#include "td-api/directory/session.hpp"
#include "td-core/http_client.hpp"
#include "td-core/record/describe.hpp"
#include "td-store/connections.hpp"

namespace td::api::auth::login {

inline constexpr std::string_view DEFAULT_USER_FILTER =
    "(&(objectClass=person)(|(sAMAccountName={username})(uid={username})))";

// A team whose members are the members of a directory group.
struct DirectoryTeamMap {
  std::string team;   // the team's slug
  std::string group;  // the group's DN

  static constexpr auto describe() {
    using core::field;
    return core::record<DirectoryTeamMap>("TeamMapping", {.strict = true},
                                          field("team", &DirectoryTeamMap::team),
                                          field("group", &DirectoryTeamMap::group));
  }
};

// How a person who signs in with OpenID Connect is found in the directory:
// the ID token's claim whose value the attribute holds.
struct DirectoryLinkRule {
  std::string claim;
  std::string attribute;

  static constexpr auto describe() {
    using core::field;
    return core::record<DirectoryLinkRule>("LinkRule", {.strict = true},
                                           field("claim", &DirectoryLinkRule::claim),
                                           field("attribute", &DirectoryLinkRule::attribute));
  }
};

// The members of a directory connection's settings that sign-in reads;
// the connection's other members (inventory, schedule, ...) are skipped.
struct SignInDirectoryConfig {
  std::string url;
  bool start_tls = false;
  std::string bind_dn;
  std::optional<std::string> ca_pem;
  std::string user_base;
  std::string user_filter{DEFAULT_USER_FILTER};
  std::string id_attribute = "objectGUID";
  std::string email_attribute = "mail";
  std::string name_attribute = "displayName";
  std::optional<DirectoryLinkRule> link;
  bool nested = false;
  std::vector<DirectoryTeamMap> teams;

  static constexpr auto describe() {
    using core::field;
    using C = SignInDirectoryConfig;
    return core::record<C>(
        "DirectoryConfig", {}, field("url", &C::url), field("start_tls", &C::start_tls).defaulted(),
        field("bind_dn", &C::bind_dn), field("ca_pem", &C::ca_pem),
        field("user_base", &C::user_base), field("user_filter", &C::user_filter).defaulted(),
        field("id_attribute", &C::id_attribute).defaulted(),
        field("email_attribute", &C::email_attribute).defaulted(),
        field("name_attribute", &C::name_attribute).defaulted(), field("link", &C::link),
        field("nested", &C::nested).defaulted(), field("teams", &C::teams).defaulted());
  }
};

// The settings, or the reader's message: "url is ldaps://… or ldap://…",
// "ldap:// needs start_tls: credentials never travel in clear text",
// "user_filter must contain {username}", or the record reader's.
td::Result<SignInDirectoryConfig, std::string> read_sign_in_config(
    const boost::json::value& config);

// Enabled directory connections whose stored settings hold "sign_in": true
// (the JSON boolean), by name.
bool offers_sign_in(const store::ConnectionRecord& connection);
td::Result<std::vector<store::ConnectionRecord>, ApiError> list_sign_in_directories(
    const state::AppState& state, const core::Uuid& tenant);

struct DirectoryAccess {
  SignInDirectoryConfig config;
  directory::DirectoryTarget target;
  core::WipedText password;  // the service account's
};

// The settings read, the destination passed through the egress check, the
// service credential opened. Refusals: 422 "connection.config", 422
// "egress.denied", 422 "connection.credential" "the connection has no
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
