#include "td-store/agents_enrollment.hpp"

#include "td-store/pg/pg_json.hpp"

namespace td::store {

StoreResult<std::vector<EnrollmentToken>> list_enrollment_tokens(Tx& tx, const Uuid& tenant) {
  return query_rows<EnrollmentToken>(
      tx, "FROM enrollment_token WHERE tenant_id = $1 ORDER BY created_at DESC", tenant);
}

StoreResult<std::optional<EnrollmentToken>> find_enrollment_token_by_id(Tx& tx, const Uuid& tenant,
                                                                        const Uuid& id) {
  return find_tenant_row<EnrollmentToken>(tx, tenant, id);
}

StoreResult<bool> consume_enrollment_token_use(Tx& tx, const Uuid& id) {
  auto n = tx.execute(
      "UPDATE enrollment_token SET uses = uses + 1 WHERE id = $1 AND revoked_at IS NULL "
      "AND (max_uses IS NULL OR uses < max_uses) AND (expires_at IS NULL OR expires_at > now())",
      id);
  if (!n) return store_fail(std::move(n.error()));
  return *n == 1;
}

StoreResult<std::vector<ClassDefaultRecord>> list_class_defaults(Tx& tx, const Uuid& tenant) {
  return query_rows<ClassDefaultRecord>(tx, "FROM class_default WHERE tenant_id = $1", tenant);
}

StoreResult<std::optional<ClassDefaultRecord>> find_class_default(Tx& tx, const Uuid& tenant,
                                                                  const Uuid& token,
                                                                  std::string_view agent_version) {
  return query_opt_row<ClassDefaultRecord>(
      tx,
      "FROM class_default WHERE tenant_id = $1 AND enrollment_token_id = $2 AND agent_version = $3",
      tenant, token, agent_version);
}

StoreResult<std::int64_t> record_class_served(Tx& tx, const Uuid& tenant, const Uuid& token,
                                              const InetAddress& address, const Bytes& artifact) {
  InetAddress host = address;
  host.prefix = address.family == 4 ? 32 : 128;
  return tx.execute(
      "INSERT INTO class_served (tenant_id, enrollment_token_id, address, artifact) "
      "VALUES ($1, $2, $3, $4) ON CONFLICT (enrollment_token_id, address) DO UPDATE "
      "SET artifact = EXCLUDED.artifact, served_at = now() "
      "WHERE class_served.artifact <> EXCLUDED.artifact "
      "OR class_served.served_at < now() - interval '1 day'",
      tenant, token, host, artifact);
}

StoreResult<std::vector<TrustAnchor>> list_trust_anchors(Tx& tx, const Uuid& tenant) {
  return query_rows<TrustAnchor>(tx, "FROM trust_anchor WHERE tenant_id = $1 ORDER BY name",
                                 tenant);
}

}  // namespace td::store
