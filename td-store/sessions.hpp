#pragma once
// Browser sessions of the management web interface (table web_session).
//
// The session id that the td_session cookie carries is a bearer secret: the
// table keeps only its SHA-256 digest (lower-case hex), so a copy of the
// database does not hand out live sessions. Callers pass the cookie's value;
// the digest is taken here and nowhere else.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "td-store/pg/db.hpp"

namespace td::store {

// The key a session id is stored under: its SHA-256 digest in lower-case hex.
std::string web_session_key(std::string_view session_id);

// The session document, while the session has not expired.
StoreResult<std::optional<Bytes>> load_web_session(Tx& tx, std::string_view session_id);

// Writes the session whole (data and expiry replace an existing row's).
// Returns the rows affected.
StoreResult<std::int64_t> save_web_session(Tx& tx, std::string_view session_id, const Bytes& data,
                                           Timestamp expiry);

// Removes the session; no row is no error. Returns the rows affected.
StoreResult<std::int64_t> delete_web_session(Tx& tx, std::string_view session_id);

}  // namespace td::store
