#pragma once
// The secrets routes: the tenant's Secrets with their versions and usage,
// writing a new value as a new version, disabling a version, the delivery
// log, and the first values staged for the Secrets a change set adds. No
// answer ever carries a value: a written value is sealed before it reaches
// the database, and its plaintext copies in the request are wiped.
//
//   GET  /api/v1/secrets                                    listSecrets
//   GET  /api/v1/secrets/{name}                             getSecret
//   POST /api/v1/secrets/{name}/versions                    writeSecretValue
//   POST /api/v1/secrets/{name}/versions/{version}/disable  disableSecretVersion
//   GET  /api/v1/secrets/{name}/deliveries                  listSecretDeliveries
//   GET  /api/v1/change-sets/{id}/secrets                   listChangeSetSecrets
//   PUT  /api/v1/change-sets/{id}/secrets/{name}            stageSecretValue

#include <memory>

#include "td-api/http/router.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::mgmt::secrets {

http::Router secrets_routes(std::shared_ptr<state::AppState> state);

}  // namespace td::api::mgmt::secrets
