#pragma once
// OAuth clients of the MCP authorization server (installation-wide) and the
// deletion of a client's grant. Runs on the caller's transaction.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-store/credentials.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

struct OAuthClientRecord {
  Uuid id;
  std::string name;
  std::optional<std::string> client_uri;
  std::vector<std::string> redirect_uris;
  std::optional<Bytes> secret_hash;  // absent: a public client
  Timestamp created_at;
};

// An authorization request as its handlers read it back (the code hash is
// not part of it).
struct OAuthRequestRecord {
  Uuid id;
  Uuid client_id;
  std::string redirect_uri;
  std::optional<std::string> state;
  std::string code_challenge;
  Timestamp created_at;
  std::optional<Uuid> tenant_id;
  std::optional<Uuid> user_id;
  std::optional<std::vector<std::string>> roles;
  std::optional<Timestamp> approved_at;
};

template <>
struct RowShape<OAuthClientRecord> {
  using T = OAuthClientRecord;
  static constexpr auto columns =
      row_columns<T>(col("id", &T::id), col("name", &T::name), col("client_uri", &T::client_uri),
                     col("redirect_uris", &T::redirect_uris), col("secret_hash", &T::secret_hash),
                     col("created_at", &T::created_at));
};

template <>
struct RowShape<OAuthRequestRecord> {
  using T = OAuthRequestRecord;
  static constexpr auto columns = row_columns<T>(
      col("id", &T::id), col("client_id", &T::client_id), col("redirect_uri", &T::redirect_uri),
      col("state", &T::state), col("code_challenge", &T::code_challenge),
      col("created_at", &T::created_at), col("tenant_id", &T::tenant_id),
      col("user_id", &T::user_id), col("roles", &T::roles).cast_to("text[]"),
      col("approved_at", &T::approved_at));
};

// How long an authorization request waits for a decision.
inline constexpr double OAUTH_REQUEST_LIFETIME_SECONDS = 600.0;

StoreResult<std::optional<OAuthClientRecord>> find_oauth_client_by_id(Tx& tx,
                                                                      const Uuid& client_id);

// A new client; the stored row (created_at from the database clock).
StoreResult<OAuthClientRecord> insert_oauth_client(Tx& tx, const Uuid& id, std::string_view name,
                                                   const std::optional<std::string>& client_uri,
                                                   const std::vector<std::string>& redirect_uris,
                                                   const std::optional<Bytes>& secret_hash);

// Stamps the client's last use (database clock).
StoreResult<void> touch_oauth_client(Tx& tx, const Uuid& client_id);

// Deletes the requests older than the lifetime, then stores a new pending
// one with a random (version 4) id; returns that id.
StoreResult<Uuid> create_oauth_request(Tx& tx, const Uuid& client_id,
                                       std::string_view redirect_uri,
                                       const std::optional<std::string>& state,
                                       std::string_view code_challenge);

// The request while it is pending: not approved and not older than the
// lifetime (database clock, boundary included).
StoreResult<std::optional<OAuthRequestRecord>> find_pending_oauth_request(Tx& tx, const Uuid& id);

// Approves a pending request for the user of the tenant with the code's
// digest; the number of rows changed (0 when it is no longer pending).
StoreResult<std::int64_t> approve_oauth_request(Tx& tx, const Uuid& id, const Uuid& tenant_id,
                                                const Uuid& user_id,
                                                const std::optional<std::vector<std::string>>& roles,
                                                const Bytes& code_hash);

StoreResult<void> delete_oauth_request(Tx& tx, const Uuid& id);

// Deletes the request whose code has this digest and returns it.
StoreResult<std::optional<OAuthRequestRecord>> take_oauth_request_by_code_hash(
    Tx& tx, const Bytes& code_hash);

struct NewOAuthGrant {
  Uuid id;
  Uuid tenant_id;
  Uuid client_id;
  Uuid user_id;
  std::optional<std::vector<std::string>> roles;
  Bytes access_hash;
  Timestamp access_expires_at{};
  Bytes refresh_hash;
  Timestamp refresh_expires_at{};
};

StoreResult<void> insert_oauth_grant(Tx& tx, const NewOAuthGrant& grant);

// The grant whose refresh token has this digest while that token has not
// expired (database clock).
StoreResult<std::optional<OAuthGrantRecord>> find_oauth_grant_by_refresh_hash(
    Tx& tx, const Bytes& refresh_hash);

// The grant holding a token (access or refresh) of this digest, expired or
// not.
StoreResult<std::optional<OAuthGrantRecord>> find_oauth_grant_by_token_hash(Tx& tx,
                                                                            const Bytes& hash);

StoreResult<std::optional<OAuthGrantRecord>> find_oauth_grant_in_tenant(Tx& tx,
                                                                        const Uuid& tenant_id,
                                                                        const Uuid& grant_id);

// Replaces the grant's token pair, but only while its refresh token is
// still the presented one: of two refreshes with one token, one changes
// the row and the other finds nothing. The rows changed (0 or 1).
StoreResult<std::int64_t> rotate_oauth_grant_tokens(Tx& tx, const Uuid& grant_id,
                                                    const Bytes& presented_refresh_hash,
                                                    const Bytes& access_hash,
                                                    Timestamp access_expires_at,
                                                    const Bytes& refresh_hash,
                                                    Timestamp refresh_expires_at);

// True when exactly one grant was deleted. Outside the platform scope,
// row-level security keeps other tenants' grants out of reach.
StoreResult<bool> delete_oauth_grant(Tx& tx, const Uuid& grant_id);

// Whether the presented client secret is the client's: its SHA-256 digest
// compared with the stored one in constant time. A public client has no
// secret and matches none.
bool oauth_client_secret_matches(const OAuthClientRecord& client, std::string_view secret);

}  // namespace td::store
