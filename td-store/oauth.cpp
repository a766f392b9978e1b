#include "td-store/oauth.hpp"

#include <openssl/crypto.h>

#include "td-core/hash.hpp"

namespace td::store {

StoreResult<std::optional<OAuthClientRecord>> find_oauth_client_by_id(Tx& tx,
                                                                      const Uuid& client_id) {
  auto row = tx.query_opt(
      "SELECT id, name, client_uri, redirect_uris, secret_hash, created_at "
      "FROM oauth_client WHERE id = $1",
      client_id);
  if (!row) return store_fail(std::move(row.error()));
  if (!*row) return std::optional<OAuthClientRecord>();
  RowReader r(**row);
  OAuthClientRecord c;
  c.id = r.get<Uuid>("id");
  c.name = r.get<std::string>("name");
  c.client_uri = r.get<std::optional<std::string>>("client_uri");
  c.redirect_uris = r.get<std::vector<std::string>>("redirect_uris");
  c.secret_hash = r.get<std::optional<Bytes>>("secret_hash");
  c.created_at = r.get<Timestamp>("created_at");
  if (auto s = r.status(); !s) return store_fail(s.error());
  return std::optional<OAuthClientRecord>(std::move(c));
}

StoreResult<bool> delete_oauth_grant(Tx& tx, const Uuid& grant_id) {
  auto n = tx.execute("DELETE FROM oauth_grant WHERE id = $1", grant_id);
  if (!n) return store_fail(std::move(n.error()));
  return *n == 1;
}

bool oauth_client_secret_matches(const OAuthClientRecord& client, std::string_view secret) {
  if (!client.secret_hash || client.secret_hash->size() != 32) return false;
  auto digest = core::sha256(secret);
  return CRYPTO_memcmp(digest.data(), client.secret_hash->data(), digest.size()) == 0;
}

}  // namespace td::store
