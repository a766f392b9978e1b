/*
 * Seals a connection's plain credential within the caller's transaction and hands back the sealed
 * value's id; it neither commits nor keeps the plain text.
 */
#include "td-api/mgmt/connections/credential.hpp"

#include <cstdint>
#include <span>

#include "td-api/connections/runs/limits.hpp"
#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"
#include "td-secrets/sealed.hpp"

namespace td::api::mgmt::connections {

td::Result<core::Uuid, ApiError> seal_connection_credential(store::Tx& tx,
                                                            const auth::TenantAuth& auth,
                                                            const core::Uuid& connection_id,
                                                            const std::string& credential) {
  // The keys are dereferenced in the sealing call, so their absence must end here. Reporting it as
  // a wrong key sends it through the same error mapping as real sealing faults.
  if (!auth.state->keys)
    return std::unexpected(
        convert_secrets_error_to_api_error(td::secrets::SecretsError::wrong_key()));
  // The span only views the string's bytes, so the credential must stay unwiped until this call
  // returns.
  auto sealed = td::secrets::seal_tenant_value(
      tx, *auth.state->keys, auth.tenant_id(),
      api::connections::format_connection_owner(connection_id),
      std::span(reinterpret_cast<const std::uint8_t*>(credential.data()), credential.size()));
  if (!sealed) return std::unexpected(convert_secrets_error_to_api_error(sealed.error()));
  return *sealed;
}

}  // namespace td::api::mgmt::connections
