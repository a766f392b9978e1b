/*
 * Keeps OAuth clients, authorization requests and grants in the database. A request is created
 * with its redirect and code challenge, found while pending, approved with a tenant, a user and a
 * code hash, and deleted as it is taken by that hash. A grant holds the token hashes, which a
 * refresh replaces through rotate_oauth_grant_tokens. The database functions run on the caller's
 * transaction and never commit, so a step lasts only once the caller does.
 */
#include "td-store/oauth.hpp"

#include <openssl/crypto.h>

#include "td-core/hash.hpp"

namespace td::store {

StoreResult<std::optional<OAuthClientRecord>> find_oauth_client_by_id(Tx& tx,
                                                                      const Uuid& client_id) {
  return query_opt_row<OAuthClientRecord>(tx, "FROM oauth_client WHERE id = $1", client_id);
}

// A client may be stored without a secret hash; oauth_client_secret_matches then refuses whatever
// secret is presented for it.
StoreResult<OAuthClientRecord> insert_oauth_client(Tx& tx, const Uuid& id, std::string_view name,
                                                   const std::optional<std::string>& client_uri,
                                                   const std::vector<std::string>& redirect_uris,
                                                   const std::optional<Bytes>& secret_hash) {
  const std::string sql =
      "INSERT INTO oauth_client (id, name, client_uri, redirect_uris, secret_hash) "
      "VALUES ($1, $2, $3, $4, $5) RETURNING " +
      select_list<OAuthClientRecord>();
  auto row = decode_opt_row<OAuthClientRecord>(
      tx.query_opt(sql, id, name, client_uri, redirect_uris, secret_hash));
  if (!row) return store_fail(std::move(row.error()));
  // A successful insert with RETURNING yields its row, so an empty answer is reported as an error
  // instead of being passed on as none.
  if (!*row) return store_fail(StoreError::database("insert returned no row"));
  return std::move(**row);
}

// An unknown id updates nothing and still succeeds, as the row count is not looked at.
StoreResult<void> touch_oauth_client(Tx& tx, const Uuid& client_id) {
  auto n = tx.execute("UPDATE oauth_client SET last_used_at = now() WHERE id = $1", client_id);
  if (!n) return store_fail(std::move(n.error()));
  return {};
}

StoreResult<Uuid> create_oauth_request(Tx& tx, const Uuid& client_id,
                                       std::string_view redirect_uri,
                                       const std::optional<std::string>& state,
                                       std::string_view code_challenge) {
  // Each new request first clears out the expired ones of all clients. The pending lookup and the
  // approval test the age themselves, so a row that has expired but is not yet purged cannot be
  // approved.
  auto purged = tx.execute(
      "DELETE FROM oauth_request WHERE created_at < now() - make_interval(secs => $1)",
      OAUTH_REQUEST_LIFETIME_SECONDS);
  if (!purged) return store_fail(std::move(purged.error()));
  return tx.query_value<Uuid>(
      "INSERT INTO oauth_request (id, client_id, redirect_uri, state, code_challenge) "
      "VALUES ($1, $2, $3, $4, $5) RETURNING id",
      Uuid::v7(), client_id, redirect_uri, state, code_challenge);
}

// None stands for unknown, expired and already approved alike; the caller cannot tell them apart.
StoreResult<std::optional<OAuthRequestRecord>> find_pending_oauth_request(Tx& tx, const Uuid& id) {
  return query_opt_row<OAuthRequestRecord>(
      tx,
      "FROM oauth_request WHERE id = $1 AND approved_at IS NULL "
      "AND created_at >= now() - make_interval(secs => $2)",
      id, OAUTH_REQUEST_LIFETIME_SECONDS);
}

// Gives the number of rows updated: 1 when approved, 0 when the request is unknown, expired or
// already approved. The pending condition is part of the update itself, so a second approval
// matches nothing and cannot replace the first one's user or code hash.
StoreResult<std::int64_t> approve_oauth_request(Tx& tx, const Uuid& id, const Uuid& tenant_id,
                                                const Uuid& user_id,
                                                const std::optional<std::vector<std::string>>& roles,
                                                const Bytes& code_hash) {
  return tx.execute(
      "UPDATE oauth_request SET tenant_id = $2, user_id = $3, roles = $4::text[]::role_name[], "
      "code_hash = $5, approved_at = now()\n"
      "          WHERE id = $1 AND approved_at IS NULL "
      "AND created_at >= now() - make_interval(secs => $6)",
      id, tenant_id, user_id, roles, code_hash, OAUTH_REQUEST_LIFETIME_SECONDS);
}

// Removes the request whether approved or not; one that is already gone counts as success.
StoreResult<void> delete_oauth_request(Tx& tx, const Uuid& id) {
  auto n = tx.execute("DELETE FROM oauth_request WHERE id = $1", id);
  if (!n) return store_fail(std::move(n.error()));
  return {};
}

StoreResult<std::optional<OAuthRequestRecord>> take_oauth_request_by_code_hash(
    Tx& tx, const Bytes& code_hash) {
  // Reading and deleting are one statement, so a code works once: of two callers with the same
  // hash, one gets the row and the other none. A rollback by the caller brings the request back.
  const std::string sql =
      "DELETE FROM oauth_request WHERE code_hash = $1 RETURNING " + select_list<OAuthRequestRecord>();
  return decode_opt_row<OAuthRequestRecord>(tx.query_opt(sql, code_hash));
}

// The access and refresh hashes share one row, each with its own expiry, so a rotation replaces
// both together and deleting the grant ends both.
StoreResult<void> insert_oauth_grant(Tx& tx, const NewOAuthGrant& grant) {
  auto n = tx.execute(
      "INSERT INTO oauth_grant (id, tenant_id, client_id, user_id, roles, access_hash, "
      "access_expires_at, refresh_hash, refresh_expires_at) "
      "VALUES ($1, $2, $3, $4, $5::text[]::role_name[], $6, $7, $8, $9)",
      grant.id, grant.tenant_id, grant.client_id, grant.user_id, grant.roles, grant.access_hash,
      grant.access_expires_at, grant.refresh_hash, grant.refresh_expires_at);
  if (!n) return store_fail(std::move(n.error()));
  return {};
}

// An expired refresh token gives none, just as an unknown one does.
StoreResult<std::optional<OAuthGrantRecord>> find_oauth_grant_by_refresh_hash(
    Tx& tx, const Bytes& refresh_hash) {
  return query_opt_row<OAuthGrantRecord>(
      tx,
      "FROM oauth_grant g JOIN oauth_client c ON c.id = g.client_id "
      "WHERE g.refresh_hash = $1 AND g.refresh_expires_at > now()",
      refresh_hash);
}

// Accepts the hash of either token and ignores expiry, unlike the lookup by refresh hash, so a
// grant is found even when its tokens have run out.
StoreResult<std::optional<OAuthGrantRecord>> find_oauth_grant_by_token_hash(Tx& tx,
                                                                            const Bytes& hash) {
  return query_opt_row<OAuthGrantRecord>(
      tx,
      "FROM oauth_grant g JOIN oauth_client c ON c.id = g.client_id "
      "WHERE g.access_hash = $1 OR g.refresh_hash = $1",
      hash);
}

// A grant of another tenant gives none, even when its id is right.
StoreResult<std::optional<OAuthGrantRecord>> find_oauth_grant_in_tenant(Tx& tx,
                                                                        const Uuid& tenant_id,
                                                                        const Uuid& grant_id) {
  return query_opt_row<OAuthGrantRecord>(
      tx,
      "FROM oauth_grant g JOIN oauth_client c ON c.id = g.client_id "
      "WHERE g.tenant_id = $1 AND g.id = $2",
      tenant_id, grant_id);
}

// Swaps the tokens only while the presented refresh hash is still the stored one. If two calls
// present the same token, the first replaces the hash and the second matches nothing and returns
// 0, so the caller must check for 1 before handing out the new tokens. Expiry is not tested here
// but in find_oauth_grant_by_refresh_hash.
StoreResult<std::int64_t> rotate_oauth_grant_tokens(Tx& tx, const Uuid& grant_id,
                                                    const Bytes& presented_refresh_hash,
                                                    const Bytes& access_hash,
                                                    Timestamp access_expires_at,
                                                    const Bytes& refresh_hash,
                                                    Timestamp refresh_expires_at) {
  return tx.execute(
      "UPDATE oauth_grant SET access_hash = $3, access_expires_at = $4, refresh_hash = $5, "
      "refresh_expires_at = $6 WHERE id = $1 AND refresh_hash = $2",
      grant_id, presented_refresh_hash, access_hash, access_expires_at, refresh_hash,
      refresh_expires_at);
}

StoreResult<bool> delete_oauth_grant(Tx& tx, const Uuid& grant_id) {
  auto n = tx.execute("DELETE FROM oauth_grant WHERE id = $1", grant_id);
  if (!n) return store_fail(std::move(n.error()));
  // False means that no grant had this id, for example because it was deleted before.
  return *n == 1;
}

bool oauth_client_secret_matches(const OAuthClientRecord& client, std::string_view secret) {
  // A SHA-256 digest has 32 bytes, so a stored hash of another length cannot match, and the check
  // keeps the comparison below from reading past its end.
  if (!client.secret_hash || client.secret_hash->size() != 32) return false;
  auto digest = core::sha256(secret);
  // CRYPTO_memcmp takes a time that depends on the length and not on where the bytes differ, so a
  // refusal does not show how much of the hash matched.
  return CRYPTO_memcmp(digest.data(), client.secret_hash->data(), digest.size()) == 0;
}

}  // namespace td::store
