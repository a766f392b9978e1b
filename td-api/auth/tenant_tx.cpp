/*
 * Opens a transaction in the tenant's scope, reads the caller's access again inside it and hands
 * the transaction out once accept_tenant_access agrees; otherwise the caller gets an ApiError. The
 * coroutine form runs the same work on the blocking pool.
 */
#include "td-api/auth/tenant_tx.hpp"

#include "td-api/auth/tenant_read.hpp"
#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::auth {

TxResult open_tenant_transaction(TenantAuth& auth) {
  auto tx = store::begin_tenant_tx(auth.state->db, auth.tenant_id());
  if (!tx) return std::unexpected(convert_db_error_to_api_error(tx.error()));
  // A failure below drops the transaction, which rolls it back.
  auto accepted = accept_tenant_access(
      auth, load_member_access(*tx, auth.principal.allowed_roles, auth.principal, auth.tenant_id()));
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  return std::move(*tx);
}

boost::asio::awaitable<TxResult> begin_tenant_transaction(TenantAuth& auth) {
  // This copy keeps the state, and the pool it owns, alive across the suspension. `auth` is used
  // by reference, so it must outlive the await.
  std::shared_ptr<AppState> state = auth.state;
  co_return co_await state::run_blocking(*state->blocking,
                                         [&] { return open_tenant_transaction(auth); });
}

}  // namespace td::api::auth
