#include "td-api/auth/tenant_tx.hpp"

#include "td-api/auth/checks.hpp"
#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::auth {

TxResult open_tenant_transaction(TenantAuth& auth) {
  auto tx = store::begin_tenant_tx(auth.state->db, auth.tenant_id());
  if (!tx) return std::unexpected(convert_db_error_to_api_error(tx.error()));
  // A failure below drops the transaction, which rolls it back.
  auto access =
      load_member_access(*tx, auth.principal.allowed_roles, auth.principal, auth.tenant_id());
  if (!access) return std::unexpected(std::move(access.error()));
  auth.access = std::move(*access);
  if (auth.action) {
    if (auto allowed = require_action_allowed(auth, *auth.action); !allowed)
      return std::unexpected(std::move(allowed.error()));
  }
  return std::move(*tx);
}

boost::asio::awaitable<TxResult> begin_tenant_transaction(TenantAuth& auth) {
  std::shared_ptr<AppState> state = auth.state;
  co_return co_await state::run_blocking(*state->blocking,
                                         [&] { return open_tenant_transaction(auth); });
}

}  // namespace td::api::auth
