#pragma once
// OAuth clients of the MCP authorization server (installation-wide) and the
// deletion of a client's grant. Runs on the caller's transaction.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

StoreResult<std::optional<OAuthClientRecord>> find_oauth_client_by_id(Tx& tx,
                                                                      const Uuid& client_id);

// True when exactly one grant was deleted. Outside the platform scope,
// row-level security keeps other tenants' grants out of reach.
StoreResult<bool> delete_oauth_grant(Tx& tx, const Uuid& grant_id);

// Whether the presented client secret is the client's: its SHA-256 digest
// compared with the stored one in constant time. A public client has no
// secret and matches none.
bool oauth_client_secret_matches(const OAuthClientRecord& client, std::string_view secret);

}  // namespace td::store
