#include "td-store/idempotency.hpp"

#include <boost/json/object.hpp>

#include "td-store/pg_json.hpp"

namespace td::store {

namespace {

// Marks a record stored without its body. Kept among the stored headers
// under a name that is no valid header name and with a value that is no
// string, so that a replay of the headers can never emit it; lookups strip
// it and report body_withheld instead.
constexpr std::string_view BODY_WITHHELD_MEMBER = "taldrin:body-withheld";

// The headers without the marker, members in their order.
boost::json::value without_marker(const boost::json::value& headers, bool* had_marker) {
  if (had_marker) *had_marker = false;
  const auto* obj = headers.if_object();
  if (!obj || !obj->contains(BODY_WITHHELD_MEMBER)) return headers;
  boost::json::object out;
  for (const auto& [name, value] : *obj) {
    if (name == BODY_WITHHELD_MEMBER) {
      if (had_marker) *had_marker = value.is_bool() && value.get_bool();
      continue;
    }
    out.emplace(name, value);
  }
  return out;
}

StoreResult<void> update_answer(Tx& tx, const IdempotencyScope& scope, std::string_view key,
                                std::int32_t status, const Bytes& body,
                                const boost::json::value& headers) {
  auto r = tx.execute(
      "UPDATE idempotency_key SET response_status = $4, response_body = $5, "
      "response_headers = $6 "
      "WHERE principal_id = $1 AND tenant_id IS NOT DISTINCT FROM $2 AND key = $3",
      scope.principal_id, scope.tenant_id, key, status, body, headers);
  if (!r) return store_fail(std::move(r.error()));
  return {};
}

}  // namespace

StoreResult<std::optional<IdempotencyRecord>> find_idempotency_record(Tx& tx,
                                                                      const IdempotencyScope& scope,
                                                                      std::string_view key) {
  auto row = tx.query_opt(
      "SELECT request_hash, response_status, response_body, response_headers "
      "FROM idempotency_key "
      "WHERE principal_id = $1 AND tenant_id IS NOT DISTINCT FROM $2 AND key = $3 "
      "AND created_at > now() - interval '24 hours'",
      scope.principal_id, scope.tenant_id, key);
  if (!row) return store_fail(std::move(row.error()));
  if (!*row) return std::optional<IdempotencyRecord>();
  RowReader r(**row);
  IdempotencyRecord rec;
  rec.request_hash = r.get<Bytes>("request_hash");
  rec.response_status = r.get<std::int32_t>("response_status");
  rec.response_body = r.get<Bytes>("response_body");
  auto headers = r.get<boost::json::value>("response_headers");
  if (auto s = r.status(); !s) return store_fail(s.error());
  rec.response_headers = without_marker(headers, &rec.body_withheld);
  return std::optional<IdempotencyRecord>(std::move(rec));
}

StoreResult<bool> claim_idempotency_key(Tx& tx, const IdempotencyScope& scope,
                                        std::string_view key, const Bytes& request_hash) {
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
  return *inserted == 1;
}

StoreResult<void> store_idempotent_response(Tx& tx, const IdempotencyScope& scope,
                                            std::string_view key, std::int32_t status,
                                            const Bytes& body, const boost::json::value& headers) {
  // Only store_idempotent_status marks a record withheld.
  return update_answer(tx, scope, key, status, body, without_marker(headers, nullptr));
}

StoreResult<void> store_idempotent_status(Tx& tx, const IdempotencyScope& scope,
                                          std::string_view key, std::int32_t status,
                                          const boost::json::value& headers) {
  boost::json::object marked;
  if (const auto* obj = headers.if_object())
    for (const auto& [name, value] : *obj)
      if (name != BODY_WITHHELD_MEMBER) marked.emplace(name, value);
  marked.emplace(BODY_WITHHELD_MEMBER, true);
  return update_answer(tx, scope, key, status, Bytes(), marked);
}

StoreResult<std::int64_t> purge_idempotency_records(Tx& tx) {
  return tx.execute("DELETE FROM idempotency_key WHERE created_at < now() - interval '24 hours'");
}

}  // namespace td::store
