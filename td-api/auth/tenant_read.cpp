#include "td-api/auth/tenant_read.hpp"

#include <algorithm>
#include <utility>

#include "td-api/auth/checks.hpp"
#include "td-api/auth/member_access.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"
#include "td-store/request_auth.hpp"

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

td::Result<void, ApiError> accept_tenant_access(TenantAuth& auth,
                                                td::Result<PrincipalAccess, ApiError> access) {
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
  return {};
}

td::Result<std::vector<store::Rows>, ApiError> read_in_tenant_transaction(
    TenantAuth& auth, std::span<const store::BoundStatement> reads) {
  {
    auto tx = store::begin_tenant_tx(auth.state->db, auth.tenant_id());
    if (!tx) return std::unexpected(convert_db_error_to_api_error(tx.error()));
    // A service account has no teams: they are not read.
    const auto access = store::tenant_access_statement(auth.tenant_id(), auth.principal.id(),
                                                       !auth.principal.is_service());
    std::vector<store::Connection::Statement> batch;
    batch.reserve(reads.size() + 2);
    batch.push_back({"SET TRANSACTION READ ONLY", {}});
    batch.push_back(access.statement());
    for (const auto& read : reads) batch.push_back(read.statement());
    auto rows = store::run_batch_and_commit(*tx, batch);
    if (rows) {
      // The access first: the reads' rows, and any failure of theirs, are
      // the caller's only once it is accepted.
      auto accepted = accept_tenant_access(
          auth, member_access_from_rows(store::read_tenant_access_rows((*rows)[1]),
                                        auth.principal.allowed_roles, auth.principal,
                                        auth.tenant_id()));
      if (!accepted) return std::unexpected(std::move(accepted.error()));
      rows->erase(rows->begin(), rows->begin() + 2);
      return std::move(*rows);
    }
  }
  auto tx = open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto r = tx->execute("SET TRANSACTION READ ONLY"); !r)
    return std::unexpected(convert_db_error_to_api_error(r.error()));
  std::vector<store::Rows> out;
  out.reserve(reads.size());
  for (const auto& read : reads) {
    auto rows = tx->run(read.sql, read.params);
    if (!rows) return std::unexpected(convert_db_error_to_api_error(rows.error()));
    out.push_back(std::move(*rows));
  }
  if (auto done = tx->commit(); !done)
    return std::unexpected(convert_db_error_to_api_error(done.error()));
  return out;
}

}  // namespace td::api::auth
