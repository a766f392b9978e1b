#include "td-store/oauth.hpp"

#include <openssl/crypto.h>

#include "td-core/hash.hpp"

namespace td::store {

StoreResult<std::optional<OAuthClientRecord>> find_oauth_client_by_id(Tx& tx,
                                                                      const Uuid& client_id) {
  return query_opt_row<OAuthClientRecord>(tx, "FROM oauth_client WHERE id = $1", client_id);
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
