#pragma once
// Reaching a directory connection's directory: its settings read, its
// destination passed through the egress policy, its service account's
// password opened. Shared by runs, settings checks, sign-in and the
// linking of OpenID Connect logins.

#include <string>

#include "td-api/directory/config.hpp"
#include "td-api/directory/session.hpp"
#include "td-api/error.hpp"
#include "td-core/http_client.hpp"
#include "td-core/result.hpp"
#include "td-store/connections.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::connections {

// 422 "connection.config" with the message as detail.
ApiError directory_config_error(std::string message);

// The URL's host and port (636 for ldaps, else 389, unless given) through
// the egress check: 422 "connection.config" "url: ..." or "url has no
// host", 422 "egress.denied" with the check's message.
td::Result<void, ApiError> check_directory_destination(const state::AppState& state,
                                                       const directory::DirectoryConfig& config);

// How the directory client reaches the configured directory, the server's
// egress.deny checked again against the connected peer.
directory::DirectoryTarget directory_target(const state::AppState& state,
                                            const directory::DirectoryConfig& config);

// A directory failure as an answer: a denied peer is 422 "egress.denied",
// anything else 422 "connection.unavailable" with the error's text.
ApiError directory_error_to_api(const directory::DirectoryError& error);

struct DirectoryAccess {
  directory::DirectoryConfig config;
  directory::DirectoryTarget target;
  core::WipedText password;  // the service account's
};

// Settings, destination, then the credential: 422 "connection.config",
// 422 "egress.denied", 422 "connection.credential" "the connection has no
// credential", and the database's and the secrets service's refusals. No
// transaction stays open.
td::Result<DirectoryAccess, ApiError> open_directory_access(const state::AppState& state,
                                                            const core::Uuid& tenant,
                                                            const store::ConnectionRecord& row);

}  // namespace td::api::connections
