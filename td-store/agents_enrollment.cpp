/*
 * Stores and reads what agents need in order to join a tenant: enrollment tokens, class defaults,
 * records of what was served to which address, and trust anchors. Reads pass only the part of the
 * query from FROM onward, and the column list comes from the record's RowShape, so a column added
 * there reaches the reads and the RETURNING clauses alike. Rules that concurrent callers must not
 * break, such as the use limit of a token, sit in the WHERE clause of a single statement instead
 * of in a read followed by a write.
 */
#include "td-store/agents_enrollment.hpp"

#include "td-store/pg/pg_json.hpp"

namespace td::store {

StoreResult<std::vector<EnrollmentToken>> list_enrollment_tokens(Tx& tx, const Uuid& tenant) {
  return query_rows<EnrollmentToken>(
      tx, "FROM enrollment_token WHERE tenant_id = $1 ORDER BY created_at DESC", tenant);
}

StoreResult<EnrollmentToken> insert_enrollment_token(Tx& tx, const NewEnrollmentToken& t) {
  // Built once, on the first call. RETURNING uses the same shape that decode_row reads, so the two
  // stay in step, and the token hash is written but not read back. The arguments below must keep
  // the order of $1 to $15.
  static const std::string q =
      "INSERT INTO enrollment_token (id, tenant_id, name, agent_kind, token_prefix, token_hash, "
      "labels, host_kind, host_availability, mode, requires_approval, max_uses, expires_at, "
      "created_by, owner_team_id) VALUES ($1, $2, $3, $4::agent_kind, $5, $6, $7, $8::host_kind, "
      "$9::host_availability, $10, $11, $12, $13, $14, $15) RETURNING " +
      select_list<EnrollmentToken>();
  auto row = tx.query_one(q, t.id, t.tenant_id, t.name, t.agent_kind, t.token_prefix, t.token_hash,
                          t.labels, t.host_kind, t.host_availability, t.mode, t.requires_approval,
                          t.max_uses, t.expires_at, t.created_by, t.owner_team_id);
  if (!row) return store_fail(std::move(row.error()));
  return decode_row<EnrollmentToken>(*row);
}

StoreResult<void> set_enrollment_token_revoked(Tx& tx, const Uuid& tenant, const Uuid& id) {
  // coalesce keeps an earlier revocation time. An id that matches no row in the tenant is not
  // reported.
  auto n = tx.execute(
      "UPDATE enrollment_token SET revoked_at = coalesce(revoked_at, now()) "
      "WHERE tenant_id = $1 AND id = $2",
      tenant, id);
  if (!n) return store_fail(std::move(n.error()));
  return {};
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
  // The count of updated rows is the verdict. With max_uses 1 and uses 0, the first call passes 0
  // < 1 and stores 1; the next fails 1 < 1, updates nothing and returns false. The reason for a
  // refusal is not given.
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
  // The WHERE on the conflict branch spares a write for repeated requests: the same artifact
  // served again within a day changes nothing and yields 0. Once the row is over a day old,
  // served_at is refreshed.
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

StoreResult<TrustAnchor> insert_trust_anchor(Tx& tx, const Uuid& id, const Uuid& tenant,
                                             std::string_view name, std::string_view ca_pem,
                                             const std::optional<std::string>& crl_url,
                                             std::string_view host_mapping) {
  static const std::string q =
      "INSERT INTO trust_anchor (id, tenant_id, name, ca_pem, crl_url, host_mapping) "
      "VALUES ($1, $2, $3, $4, $5, $6) RETURNING " +
      select_list<TrustAnchor>();
  auto row = tx.query_one(q, id, tenant, name, ca_pem, crl_url, host_mapping);
  if (!row) return store_fail(std::move(row.error()));
  return decode_row<TrustAnchor>(*row);
}

StoreResult<void> remove_trust_anchor(Tx& tx, const Uuid& tenant, const Uuid& id) {
  // The references must go before the anchor does, since a remaining one would block the delete.
  // All four identity columns are cleared together, so no instance keeps part of an identity.
  auto unbound = tx.execute(
      "UPDATE agent_instance SET identity_subject = NULL, identity_fingerprint = NULL, "
      "identity_anchor_id = NULL, identity_not_after = NULL "
      "WHERE tenant_id = $1 AND identity_anchor_id = $2",
      tenant, id);
  if (!unbound) return store_fail(std::move(unbound.error()));
  auto deleted =
      tx.execute("DELETE FROM trust_anchor WHERE tenant_id = $1 AND id = $2", tenant, id);
  // The identities are already cleared at this point, so after a failure the caller has to roll
  // back to restore them.
  if (!deleted) return store_fail(std::move(deleted.error()));
  return {};
}

}  // namespace td::store
