/*
 * Each function here runs its SQL in the caller's transaction and leaves the commit to the caller.
 * Setting or clearing a hash picks a statement by the kind of owner and then goes through
 * notify_credential_revoked, so the row change and its notice commit or vanish together. Token and
 * grant reads pass only a FROM clause to the row helpers, which take the columns from the record's
 * RowShape. Tenant functions compare tenant_id with a value and platform ones test it for NULL, so
 * neither group reaches the other's tokens.
 */
#include "td-store/credentials.hpp"

#include "td-store/pg/notify.hpp"

namespace td::store {
namespace {

// Both statements number their parameters alike (tenant, id, hash), so set_credential_hash binds
// the same arguments whichever is chosen. A new enumerator needs a case here and in
// clear_statement.
std::string_view set_statement(CredentialOwner owner) {
  switch (owner) {
    case CredentialOwner::agent_instance:
      return "UPDATE agent_instance SET credential_hash = $3 WHERE tenant_id = $1 AND id = $2";
    case CredentialOwner::connector:
      return "UPDATE connector SET credential_hash = $3 WHERE tenant_id = $1 AND id = $2";
  }
  return {};
}

// The IS NOT NULL condition makes the row count meaningful: 1 when a credential was removed, 0
// when there was none.
std::string_view clear_statement(CredentialOwner owner) {
  switch (owner) {
    case CredentialOwner::agent_instance:
      return "UPDATE agent_instance SET credential_hash = NULL "
             "WHERE tenant_id = $1 AND id = $2 AND credential_hash IS NOT NULL";
    case CredentialOwner::connector:
      return "UPDATE connector SET credential_hash = NULL "
             "WHERE tenant_id = $1 AND id = $2 AND credential_hash IS NOT NULL";
  }
  return {};
}

}  // namespace

std::string credential_notice_payload(const Uuid& owner_id) {
  return "credential:" + owner_id.to_string();
}

// Sent for a new hash as well as for a removed one, since a cached entry is stale in both cases.
StoreResult<void> notify_credential_revoked(Tx& tx, const Uuid& owner_id) {
  auto r = publish_notification(tx, "td_cache", credential_notice_payload(owner_id));
  if (!r) return store_fail(std::move(r.error()));
  return {};
}

StoreResult<void> set_credential_hash(Tx& tx, CredentialOwner owner, const Uuid& tenant_id,
                                      const Uuid& owner_id, const Bytes& hash) {
  auto n = tx.execute(set_statement(owner), tenant_id, owner_id, hash);
  if (!n) return store_fail(std::move(n.error()));
  return notify_credential_revoked(tx, owner_id);
}

StoreResult<bool> clear_credential_hash(Tx& tx, CredentialOwner owner, const Uuid& tenant_id,
                                        const Uuid& owner_id) {
  auto n = tx.execute(clear_statement(owner), tenant_id, owner_id);
  if (!n) return store_fail(std::move(n.error()));
  // Zero rows covers an unknown id, a row outside the tenant and a hash that was already NULL; the
  // caller can't tell them apart.
  if (*n == 0) return false;
  // The UPDATE has run by now, but a failed notice still fails the call, so true is never returned
  // for a change the replicas won't hear of.
  if (auto done = notify_credential_revoked(tx, owner_id); !done)
    return store_fail(std::move(done.error()));
  return true;
}

StoreResult<std::optional<ApiTokenRecord>> find_api_token_by_hash(Tx& tx, const Bytes& token_hash) {
  return query_opt_row<ApiTokenRecord>(tx, "FROM api_token WHERE token_hash = $1", token_hash);
}

// The NULL test is needed because a comparison with NULL is not true, so an unused token would
// never get its first stamp. With a stamp of 12:00:00, a call at 12:00:30 writes nothing and one
// at 12:01:01 writes.
StoreResult<std::int64_t> touch_api_token(Tx& tx, const Uuid& token_id) {
  return tx.execute(
      "UPDATE api_token SET last_used_at = now() WHERE id = $1 "
      "AND (last_used_at IS NULL OR last_used_at < now() - interval '1 minute')",
      token_id);
}

StoreResult<std::optional<OAuthGrantRecord>> find_oauth_grant_by_access_hash(
    Tx& tx, const Bytes& access_hash) {
  // The aliases must stay g and c, because the RowShape prefixes its columns with "g." and reads
  // the client's name as c.name.
  return query_opt_row<OAuthGrantRecord>(
      tx,
      "FROM oauth_grant g JOIN oauth_client c ON c.id = g.client_id "
      "WHERE g.access_hash = $1 AND g.access_expires_at > now()",
      access_hash);
}

StoreResult<std::int64_t> touch_oauth_grant(Tx& tx, const Uuid& grant_id) {
  return tx.execute(
      "UPDATE oauth_grant SET last_used_at = now() WHERE id = $1 "
      "AND (last_used_at IS NULL OR last_used_at < now() - interval '1 minute')",
      grant_id);
}

StoreResult<ApiTokenRecord> insert_api_token(Tx& tx, const NewApiToken& t) {
  // Built once, on the first call. RETURNING brings back created_at, which the database fills in,
  // without a second query.
  static const std::string q =
      "INSERT INTO api_token (id, tenant_id, name, token_prefix, token_hash, user_id, roles, "
      "expires_at) VALUES ($1, $2, $3, $4, $5, $6, $7::role_name[], $8) RETURNING " +
      select_list<ApiTokenRecord>();
  auto row = tx.query_one(q, t.id, t.tenant_id, t.name, t.token_prefix, t.token_hash, t.user_id,
                          t.roles, t.expires_at);
  if (!row) return store_fail(std::move(row.error()));
  return decode_row<ApiTokenRecord>(*row);
}

StoreResult<std::vector<ApiTokenRecord>> list_api_tokens(Tx& tx, const Uuid& tenant_id,
                                                         const std::optional<Uuid>& owner) {
  // A null owner makes the first half of the condition true and so lists the whole tenant; the
  // cast gives the parameter a type there.
  return query_rows<ApiTokenRecord>(tx,
                                    "FROM api_token WHERE tenant_id = $1 AND "
                                    "($2::uuid IS NULL OR user_id = $2) ORDER BY created_at DESC",
                                    tenant_id, owner);
}

StoreResult<std::optional<ApiTokenRecord>> find_api_token(Tx& tx, const Uuid& tenant_id,
                                                          const Uuid& token_id) {
  return query_opt_row<ApiTokenRecord>(tx, "FROM api_token WHERE tenant_id = $1 AND id = $2",
                                       tenant_id, token_id);
}

StoreResult<void> revoke_api_token(Tx& tx, const Uuid& tenant_id, const Uuid& token_id) {
  // coalesce keeps the first time: revoked at 10:00 and again at 11:00, the token still says
  // 10:00. An id without a row is also a success.
  auto done = tx.execute(
      "UPDATE api_token SET revoked_at = coalesce(revoked_at, now()) "
      "WHERE tenant_id = $1 AND id = $2",
      tenant_id, token_id);
  if (!done) return store_fail(std::move(done.error()));
  return {};
}

StoreResult<std::vector<ApiTokenRecord>> list_platform_tokens(Tx& tx) {
  return query_rows<ApiTokenRecord>(tx, "FROM api_token WHERE tenant_id IS NULL "
                                        "ORDER BY created_at DESC");
}

StoreResult<std::optional<ApiTokenRecord>> find_platform_token(Tx& tx, const Uuid& token_id) {
  // IS NULL is required, as "= NULL" matches no row. The id of a tenant's token finds nothing
  // here.
  return query_opt_row<ApiTokenRecord>(tx, "FROM api_token WHERE tenant_id IS NULL AND id = $1",
                                       token_id);
}

StoreResult<void> revoke_platform_token(Tx& tx, const Uuid& token_id) {
  auto done = tx.execute(
      "UPDATE api_token SET revoked_at = coalesce(revoked_at, now()) "
      "WHERE tenant_id IS NULL AND id = $1",
      token_id);
  if (!done) return store_fail(std::move(done.error()));
  return {};
}

}  // namespace td::store
