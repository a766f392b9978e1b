/*
 * Loads, saves and deletes web sessions, hashing the session id before each statement so that the
 * raw id is not sent to the database.
 */
#include "td-store/sessions.hpp"

#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"

namespace td::store {

std::string web_session_key(std::string_view session_id) { return core::sha256_hex(session_id); }

StoreResult<std::optional<Bytes>> load_web_session(Tx& tx, std::string_view session_id) {
  // Expiry is compared with the database's clock, and an expired row looks the same to the caller
  // as a missing one.
  auto row = tx.query_opt("SELECT data FROM web_session WHERE id = $1 AND expiry_date > now()",
                          web_session_key(session_id));
  if (!row) return store_fail(std::move(row.error()));
  if (!*row) return std::optional<Bytes>();
  auto data = (*row)->get<Bytes>("data");
  if (!data) return store_fail(std::move(data.error()));
  return std::optional<Bytes>(std::move(*data));
}

StoreResult<std::int64_t> save_web_session(Tx& tx, std::string_view session_id, const Bytes& data,
                                           Timestamp expiry) {
  // A single statement covers both a new and a known session, so there is no gap between looking
  // and writing.
  return tx.execute(
      "INSERT INTO web_session (id, data, expiry_date) VALUES ($1, $2, $3) "
      "ON CONFLICT (id) DO UPDATE SET data = EXCLUDED.data, expiry_date = EXCLUDED.expiry_date",
      web_session_key(session_id), data, expiry);
}

StoreResult<std::int64_t> delete_web_session(Tx& tx, std::string_view session_id) {
  return tx.execute("DELETE FROM web_session WHERE id = $1", web_session_key(session_id));
}

}  // namespace td::store
