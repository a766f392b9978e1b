#include "td-api/auth/tenant_tx.hpp"

#include <algorithm>

#include "td-api/auth/checks.hpp"
#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::auth {

namespace {

// Member by member; the bindings below list every member, so that one added
// to either record stops the build here until it is compared too.
bool same_binding(const PrincipalBinding& a, const PrincipalBinding& b) {
  const auto& [id, subject_kind, subject_id, role, scope] = a;
  return id == b.id && subject_kind == b.subject_kind && subject_id == b.subject_id &&
         role == b.role && scope == b.scope;
}

bool same_access(const PrincipalAccess& a, const PrincipalAccess& b) {
  const auto& [tenant_id, id, service_account, team_ids, role_bindings, role_ceiling] = a;
  return tenant_id == b.tenant_id && id == b.id && service_account == b.service_account &&
         team_ids == b.team_ids && role_ceiling == b.role_ceiling &&
         std::ranges::equal(role_bindings, b.role_bindings, same_binding);
}

}  // namespace

TxResult open_tenant_transaction(TenantAuth& auth) {
  auto tx = store::begin_tenant_tx(auth.state->db, auth.tenant_id());
  if (!tx) return std::unexpected(convert_db_error_to_api_error(tx.error()));
  // A failure below drops the transaction, which rolls it back.
  auto access =
      load_member_access(*tx, auth.principal.allowed_roles, auth.principal, auth.tenant_id());
  if (!access) return std::unexpected(std::move(access.error()));
  // A context carries its action only once the action was allowed on the
  // access it holds (at the door, or by the extraction the Gated mark
  // asked). The decision depends on nothing but that access, the action and
  // the tenant's policies, so the same access read again here is allowed
  // again; a changed one is decided afresh.
  const bool decided = auth.action && same_access(*access, auth.access);
  auth.access = std::move(*access);
  if (auth.action && !decided) {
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
