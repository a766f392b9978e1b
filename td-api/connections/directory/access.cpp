/*
 * Turns a stored connection row into what is needed to reach its directory server: the target, the
 * settings and the password in the clear. `open_directory_access` reads the settings, checks the
 * destination against the egress deny list, and only then opens the sealed password in a
 * transaction of the tenant. Each failed step ends the work with an API error, so a caller gets
 * either the complete access or none.
 */
#include "td-api/connections/directory/access.hpp"

#include <boost/url/parse.hpp>

#include "td-api/connections/runs/limits.hpp"
#include "td-api/egress/destination.hpp"
#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/unicode.hpp"
#include "td-core/url.hpp"
#include "td-secrets/sealed.hpp"

namespace td::api::connections {

ApiError directory_config_error(std::string message) {
  return make_api_error_with_detail(422, "connection.config", std::move(message));
}

td::Result<void, ApiError> check_directory_destination(const state::AppState& state,
                                                       const directory::DirectoryConfig& config) {
  auto url = td::core::parse_uri(config.url);
  if (!url) return std::unexpected(directory_config_error("url: " + url.error().message()));
  if (!url->has_authority() || url->encoded_host().empty())
    return std::unexpected(directory_config_error("url has no host"));
  std::uint16_t port = url->scheme() == "ldaps" ? 636 : 389;
  if (url->has_port()) port = url->port_number();
  const std::string host = url->host_address();
  if (auto checked = check_egress_destination(host, port, state.config.egress.deny); !checked)
    return std::unexpected(
        make_api_error_with_detail(422, "egress.denied", checked.error().message));
  return {};
}

// Holds no password; that travels beside the target in `DirectoryAccess`.
directory::DirectoryTarget directory_target(const state::AppState& state,
                                            const directory::DirectoryConfig& config) {
  directory::DirectoryTarget target;
  target.url = config.url;
  target.start_tls = config.start_tls;
  target.bind_dn = config.bind_dn;
  target.ca_pem = config.ca_pem;
  target.egress_deny.assign(state.config.egress.deny.begin(), state.config.egress.deny.end());
  return target;
}

ApiError directory_error_to_api(const directory::DirectoryError& error) {
  // The same code as in `check_directory_destination`, so a denied destination looks alike to the
  // client whichever step refused it.
  if (error.denied) return make_api_error_with_detail(422, "egress.denied", error.text());
  return make_api_error_with_detail(422, "connection.unavailable", error.text());
}

td::Result<DirectoryAccess, ApiError> open_directory_access(const state::AppState& state,
                                                            const core::Uuid& tenant,
                                                            const store::ConnectionRecord& row) {
  auto config = directory::read_directory_config(row.config);
  if (!config) return std::unexpected(directory_config_error(config.error()));
  if (auto checked = check_directory_destination(state, *config); !checked)
    return std::unexpected(std::move(checked.error()));
  // The credential and the keys are checked before the transaction begins, so a connection that
  // cannot work costs no database access.
  if (!row.credential_id)
    return std::unexpected(
        make_api_error(422, "connection.credential", "the connection has no credential"));
  if (!state.keys)
    return std::unexpected(convert_secrets_error_to_api_error(secrets::SecretsError::wrong_key()));

  auto tx = store::begin_tenant_tx(state.db, tenant);
  if (!tx) return std::unexpected(convert_db_error_to_api_error(tx.error()));
  auto opened = secrets::open_tenant_value(*tx, *state.keys, tenant, *row.credential_id,
                                           format_connection_owner(row.id));
  if (!opened) return std::unexpected(convert_secrets_error_to_api_error(opened.error()));
  // Only a view into `opened`, so it must not be used after that is gone.
  const std::string_view plain(reinterpret_cast<const char*>(opened->data()), opened->size());
  if (!core::is_valid_utf8(plain))
    return std::unexpected(
        convert_secrets_error_to_api_error(secrets::SecretsError::other("not UTF-8 text")));
  DirectoryAccess access;
  access.password = core::WipedText(plain);
  // A failed commit is an error even though the password is already open; the access is then not
  // handed out.
  if (auto done = tx->commit(); !done)
    return std::unexpected(convert_db_error_to_api_error(done.error()));
  // Must come before the next line, which moves the settings away.
  access.target = directory_target(state, *config);
  access.config = std::move(*config);
  return access;
}

}  // namespace td::api::connections
