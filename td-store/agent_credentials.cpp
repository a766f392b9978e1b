/*
 * Looks up who holds a credential or which enrollment token a text belongs to, by digest alone and
 * without a tenant filter, since the tenant is part of what the caller learns.
 */
#include "td-store/agent_credentials.hpp"

namespace td::store {

StoreResult<std::optional<CredentialHolder>> find_credential_holder(Tx& tx, CredentialOwner owner,
                                                                    const Bytes& credential_hash) {
  // The table comes from the owner value, never from input.
  auto row =
      tx.query_opt(owner == CredentialOwner::connector
                       ? "SELECT tenant_id, id FROM connector WHERE credential_hash = $1"
                       : "SELECT tenant_id, id FROM agent_instance WHERE credential_hash = $1",
                   credential_hash);
  if (!row) return store_fail(std::move(row.error()));
  // An unknown digest is a successful result without a value; errors are kept for a failed query
  // or a column that does not decode.
  if (!*row) return std::nullopt;
  auto tenant = (*row)->get<Uuid>(0);
  if (!tenant) return store_fail(std::move(tenant.error()));
  auto id = (*row)->get<Uuid>(1);
  if (!id) return store_fail(std::move(id.error()));
  return CredentialHolder{*tenant, *id};
}

StoreResult<std::optional<EnrollmentToken>> find_enrollment_token_by_hash(Tx& tx,
                                                                          const Bytes& token_hash) {
  return query_opt_row<EnrollmentToken>(tx, "FROM enrollment_token WHERE token_hash = $1",
                                        token_hash);
}

}  // namespace td::store
