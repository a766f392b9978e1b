#pragma once
// Bearer credentials, kept only as the SHA-256 digest of their text and
// looked up by it.
//
// The live credentials of agent instances and connectors (credential_hash):
// every change is announced on the channel td_cache as "credential:<owner
// id>", delivered when the caller's transaction commits, so each replica
// drops its cached entry.
//
// The API tokens of users and service accounts (api_token) and the MCP
// access tokens of OAuth grants (oauth_grant): read by digest when a
// management request authenticates, their last use stamped at most once a
// minute so that a busy token costs few writes.

#include <optional>
#include <string>
#include <vector>

#include "td-store/pg/db.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

// Whose credential: the table is chosen from this value, never from input.
enum class CredentialOwner { agent_instance, connector };

// "credential:" followed by the lower-case hyphenated owner id.
std::string credential_notice_payload(const Uuid& owner_id);

StoreResult<void> notify_credential_revoked(Tx& tx, const Uuid& owner_id);

// Sets the owner's credential hash, then announces the change (also when no
// row of the tenant has that id). A hash another owner holds fails at the
// unique key and announces nothing.
StoreResult<void> set_credential_hash(Tx& tx, CredentialOwner owner, const Uuid& tenant_id,
                                      const Uuid& owner_id, const Bytes& hash);

// Revokes the owner's credential: true and one notice when there was one,
// false and no notice otherwise.
StoreResult<bool> clear_credential_hash(Tx& tx, CredentialOwner owner, const Uuid& tenant_id,
                                        const Uuid& owner_id);

// --- API tokens and MCP access tokens -------------------------------------------

struct ApiTokenRecord {
  Uuid id;
  std::optional<Uuid> tenant_id;  // absent: a platform token
  std::string name;
  std::string token_prefix;
  Uuid user_id;
  // Role texts; absent: no restriction.
  std::optional<std::vector<std::string>> roles;
  std::optional<Timestamp> expires_at;
  std::optional<Timestamp> last_used_at;
  Timestamp created_at{};
  std::optional<Timestamp> revoked_at;
};

// A grant with the name of its client; read through the aliases g and c.
struct OAuthGrantRecord {
  Uuid id;
  Uuid tenant_id;
  Uuid client_id;
  std::string client_name;
  Uuid user_id;
  std::optional<std::vector<std::string>> roles;  // absent: all of the user's
  Timestamp access_expires_at{};
  Timestamp refresh_expires_at{};
  Timestamp created_at{};
  std::optional<Timestamp> last_used_at;
};

template <>
struct RowShape<ApiTokenRecord> {
  using T = ApiTokenRecord;
  static constexpr auto columns =
      row_columns<T>(col("id", &T::id), col("tenant_id", &T::tenant_id), col("name", &T::name),
                     col("token_prefix", &T::token_prefix), col("user_id", &T::user_id),
                     col("roles", &T::roles).cast_to("text[]"), col("expires_at", &T::expires_at),
                     col("last_used_at", &T::last_used_at), col("created_at", &T::created_at),
                     col("revoked_at", &T::revoked_at));
};

template <>
struct RowShape<OAuthGrantRecord> {
  using T = OAuthGrantRecord;
  static constexpr std::string_view prefix = "g.";
  static constexpr auto columns = row_columns<T>(
      col("id", &T::id), col("tenant_id", &T::tenant_id), col("client_id", &T::client_id),
      col("client_name", &T::client_name).computed("c.name"), col("user_id", &T::user_id),
      col("roles", &T::roles).cast_to("text[]"), col("access_expires_at", &T::access_expires_at),
      col("refresh_expires_at", &T::refresh_expires_at), col("created_at", &T::created_at),
      col("last_used_at", &T::last_used_at));
};

// The token whose digest this is, revoked and expired ones too: the caller
// judges them. Needs a platform transaction (tokens of every tenant).
StoreResult<std::optional<ApiTokenRecord>> find_api_token_by_hash(Tx& tx, const Bytes& token_hash);

// Stamps last_used_at unless it was stamped less than a minute ago
// (database clock). Returns the rows written (0 or 1).
StoreResult<std::int64_t> touch_api_token(Tx& tx, const Uuid& token_id);

// The grant whose current access token has this digest, while that access
// has not expired (database clock).
StoreResult<std::optional<OAuthGrantRecord>> find_oauth_grant_by_access_hash(
    Tx& tx, const Bytes& access_hash);

// As touch_api_token, for a grant.
StoreResult<std::int64_t> touch_oauth_grant(Tx& tx, const Uuid& grant_id);

// --- API tokens managed through the management API -------------------------------

struct NewApiToken {
  Uuid id;
  std::optional<Uuid> tenant_id;  // none: a platform token
  std::string name;
  std::string token_prefix;
  Bytes token_hash;  // SHA-256 of the token text; the text is kept nowhere
  Uuid user_id;
  std::optional<std::vector<std::string>> roles;  // absent: no restriction
  std::optional<Timestamp> expires_at;
};

StoreResult<ApiTokenRecord> insert_api_token(Tx& tx, const NewApiToken& token);

// The tenant's tokens, of one owner when given, newest first; revoked and
// expired ones included.
StoreResult<std::vector<ApiTokenRecord>> list_api_tokens(Tx& tx, const Uuid& tenant_id,
                                                         const std::optional<Uuid>& owner);

StoreResult<std::optional<ApiTokenRecord>> find_api_token(Tx& tx, const Uuid& tenant_id,
                                                          const Uuid& token_id);

// Sets revoked_at unless it is set: the first revocation time stays.
StoreResult<void> revoke_api_token(Tx& tx, const Uuid& tenant_id, const Uuid& token_id);

// Platform tokens (no tenant), visible only in the platform scope: all of
// them newest first, one by id, and its revocation (the first time kept).
StoreResult<std::vector<ApiTokenRecord>> list_platform_tokens(Tx& tx);
StoreResult<std::optional<ApiTokenRecord>> find_platform_token(Tx& tx, const Uuid& token_id);
StoreResult<void> revoke_platform_token(Tx& tx, const Uuid& token_id);

}  // namespace td::store
