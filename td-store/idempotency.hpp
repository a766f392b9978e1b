#pragma once
// Stored answers of requests sent with an Idempotency-Key: claiming a key,
// storing the answer, reading it back, removing old records. A record lives
// 24 hours: lookups ignore older ones and a claim replaces them.
//
// Answers that carry a secret (a new token, an enrollment token, a client
// secret) are stored without their body (store_idempotent_status): the key
// stays used, so the request is not run twice, but the secret is never kept.
// A lookup reports such a record with body_withheld, and the caller answers
// a repetition without replaying a body.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "td-store/pg/db.hpp"
#include "td-store/pg/error.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

// Whose key it is: the calling user or service account, and the request's
// tenant (none for platform requests; none matches only none).
struct IdempotencyScope {
  Uuid principal_id;
  std::optional<Uuid> tenant_id;
};

struct IdempotencyRecord {
  Bytes request_hash;
  std::int32_t response_status = 0;  // 0 while the first request still runs
  Bytes response_body;               // empty while running, and when withheld
  boost::json::value response_headers;
  // The answer was stored without its body because it carried a secret.
  bool body_withheld = false;
};

template <>
struct RowShape<IdempotencyRecord> {
  using T = IdempotencyRecord;
  static constexpr auto columns = row_columns<T>(
      col("request_hash", &T::request_hash), col("response_status", &T::response_status),
      col("response_body", &T::response_body), col("response_headers", &T::response_headers),
      col("body_withheld", &T::body_withheld));
};

// The deployment's wrapped key of the request digests (one row), if one
// was stored.
StoreResult<std::optional<Bytes>> select_idempotency_digest_key(Tx& tx);

// Stores the wrapped key unless one is stored already (by another replica
// at the same time): the caller reads the stored one back.
StoreResult<void> insert_idempotency_digest_key(Tx& tx, std::string_view provider,
                                                const Bytes& wrapped_key);

// Keys are at most this many characters (checked by the table).
inline constexpr std::size_t IDEMPOTENCY_KEY_MAX_LENGTH = 255;

// The live (younger than 24 hours) record of the key, if any.
StoreResult<std::optional<IdempotencyRecord>> find_idempotency_record(Tx& tx,
                                                                      const IdempotencyScope& scope,
                                                                      std::string_view key);

// Deletes an expired record of the key, then inserts a running one (status
// 0, empty body). True when this call created it; false when a record of
// the key exists. A concurrent claim of the same key waits for this
// transaction to end.
StoreResult<bool> claim_idempotency_key(Tx& tx, const IdempotencyScope& scope, std::string_view key,
                                        const Bytes& request_hash);

// Stores the answer of the claimed key. `headers` is a JSON object.
StoreResult<void> store_idempotent_response(Tx& tx, const IdempotencyScope& scope,
                                            std::string_view key, std::int32_t status,
                                            const Bytes& body, const boost::json::value& headers);

// Stores the status and headers of an answer whose body must not be kept,
// marking the record body_withheld.
StoreResult<void> store_idempotent_status(Tx& tx, const IdempotencyScope& scope,
                                          std::string_view key, std::int32_t status,
                                          const boost::json::value& headers);

// Removes records older than 24 hours. Platform transaction to reach every
// tenant's records.
StoreResult<std::int64_t> purge_idempotency_records(Tx& tx);

}  // namespace td::store
