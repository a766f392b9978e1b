#pragma once
// The run of a secret-source connection (kinds vault and cyberark): it
// reads the value of every Secret of the head spec whose source names the
// connection and stores the changed ones as new versions ("synced").
//
// Two short transactions: one reads the connection, the spec and the
// current versions and is committed before the store is asked; the other
// writes the versions, their audit events, the reconcile notice and the
// run. Values read from the store are sealed at once and never logged or
// repeated in a result's detail or the run's error.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "td-api/connections/driver.hpp"
#include "td-api/connections/secret_sources.hpp"

namespace td::api::connections {

// The owner's entries admit the path: an entry of the same team whose
// prefix the path begins with, ending there or at a "/" (a prefix ending
// in "/" needs none). A path with a "." or ".." segment is never admitted.
bool secret_path_admitted(std::span<const PathPrefix> prefixes, std::string_view owner,
                          std::string_view path);

SecretResult make_secret_result(std::string secret, std::string_view state,
                                std::optional<std::string> detail,
                                std::optional<std::string> source_version);

// Blocking. A connection that is gone is 404; settings that no longer
// read are 422 "connection.config"; database and sealing failures store
// nothing. A failed login is a stored "failed" run with its detail as the
// error; a failure on one Secret is that Secret's "failed" result.
ApiResult<store::ConnectionRunRecord> run_secret_source_connection(
    state::AppState& state, const core::Uuid& tenant_id, const core::Uuid& connection_id,
    std::string_view trigger, const std::optional<core::Uuid>& created_by);

}  // namespace td::api::connections
