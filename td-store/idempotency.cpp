/*
 * Keeps one record per principal, tenant and key through its life: a claim inserts it as running,
 * one of the two store functions fills in the answer, a lookup hands it to a repeated request, and
 * the purge removes it. The functions never commit, so a claim and its answer take effect with the
 * caller's transaction. The wrapped digest key is kept separately in a table of its own.
 */
#include "td-store/idempotency.hpp"

#include "td-core/json_write.hpp"

namespace td::store {

namespace {

// Only updates, so the key must have been claimed before. IS NOT DISTINCT FROM lets an empty
// tenant match a NULL one, where = would match nothing. created_at is not touched: storing an
// answer does not extend the record's life.
StoreResult<void> update_answer(Tx& tx, const IdempotencyScope& scope, std::string_view key,
                                std::int32_t status, const Bytes& body,
                                const boost::json::value& headers, bool body_withheld) {
  auto r = tx.execute(
      "UPDATE idempotency_key SET response_status = $4, response_body = $5, "
      "response_headers = $6::json, body_withheld = $7 "
      "WHERE principal_id = $1 AND tenant_id IS NOT DISTINCT FROM $2 AND key = $3",
      scope.principal_id, scope.tenant_id, key, status, body, core::to_json_text(headers),
      body_withheld);
  if (!r) return store_fail(std::move(r.error()));
  return {};
}

}  // namespace

StoreResult<std::optional<Bytes>> select_idempotency_digest_key(Tx& tx) {
  // The id column is boolean and serves as the whole condition.
  auto row = tx.query_opt("SELECT wrapped_key FROM idempotency_digest_key WHERE id");
  if (!row) return store_fail(std::move(row.error()));
  if (!*row) return std::nullopt;
  return (*row)->get<Bytes>(0);
}

StoreResult<void> insert_idempotency_digest_key(Tx& tx, std::string_view provider,
                                                const Bytes& wrapped_key) {
  auto r = tx.execute(
      "INSERT INTO idempotency_digest_key (provider, wrapped_key) VALUES ($1, $2) "
      "ON CONFLICT DO NOTHING",
      provider, wrapped_key);
  if (!r) return store_fail(std::move(r.error()));
  return {};
}

StoreResult<std::optional<IdempotencyRecord>> find_idempotency_record(Tx& tx,
                                                                      const IdempotencyScope& scope,
                                                                      std::string_view key) {
  // The statement starts at FROM because the column list comes from the record's RowShape. The age
  // test is the exact complement of the one in claim_idempotency_key: a record exactly 24 hours
  // old is not found, and a claim replaces it.
  return query_opt_row<IdempotencyRecord>(
      tx,
      "FROM idempotency_key "
      "WHERE principal_id = $1 AND tenant_id IS NOT DISTINCT FROM $2 AND key = $3 "
      "AND created_at > now() - interval '24 hours'",
      scope.principal_id, scope.tenant_id, key);
}

StoreResult<bool> claim_idempotency_key(Tx& tx, const IdempotencyScope& scope, std::string_view key,
                                        const Bytes& request_hash) {
  // The delete has to come first: an expired record still holds the unique key, so the insert
  // would do nothing and the claim would be refused although a lookup finds no record.
  auto expired = tx.execute(
      "DELETE FROM idempotency_key "
      "WHERE principal_id = $1 AND tenant_id IS NOT DISTINCT FROM $2 AND key = $3 "
      "AND created_at <= now() - interval '24 hours'",
      scope.principal_id, scope.tenant_id, key);
  if (!expired) return store_fail(std::move(expired.error()));
  auto inserted = tx.execute(
      "INSERT INTO idempotency_key "
      "(principal_id, key, tenant_id, request_hash, response_status, response_body) "
      "VALUES ($1, $2, $3, $4, 0, '') ON CONFLICT DO NOTHING",
      scope.principal_id, key, scope.tenant_id, request_hash);
  if (!inserted) return store_fail(std::move(inserted.error()));
  // ON CONFLICT DO NOTHING reports a taken key as zero rows, not as an error.
  return *inserted == 1;
}

StoreResult<void> store_idempotent_response(Tx& tx, const IdempotencyScope& scope,
                                            std::string_view key, std::int32_t status,
                                            const Bytes& body, const boost::json::value& headers) {
  return update_answer(tx, scope, key, status, body, headers, false);
}

StoreResult<void> store_idempotent_status(Tx& tx, const IdempotencyScope& scope,
                                          std::string_view key, std::int32_t status,
                                          const boost::json::value& headers) {
  // The flag tells this empty body apart from an answer that really had none.
  return update_answer(tx, scope, key, status, Bytes(), headers, true);
}

StoreResult<std::int64_t> purge_idempotency_records(Tx& tx) {
  return tx.execute("DELETE FROM idempotency_key WHERE created_at < now() - interval '24 hours'");
}

}  // namespace td::store
