#include "td-store/agents_enrollment.hpp"

#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/rows.hpp"

namespace td::store {

const std::string_view enrollment_token_columns =
    "id, tenant_id, name, agent_kind::text AS agent_kind, token_prefix, labels, "
    "host_kind::text AS host_kind, host_availability::text AS host_availability, owner_team_id, mode, "
    "requires_approval, max_uses, uses, expires_at, created_by, created_at, revoked_at";
const std::string_view class_default_columns =
    "enrollment_token_id, agent_version, desired_revision_id, desired_artifact, desired_since";
const std::string_view trust_anchor_columns = "id, name, ca_pem, crl_url, host_mapping, created_at";

StoreResult<EnrollmentToken> decode_enrollment_token_row(const Row& row) {
  RowReader r(row);
  EnrollmentToken t;
  t.id = r.get<Uuid>("id");
  t.tenant_id = r.get<Uuid>("tenant_id");
  t.name = r.get<std::string>("name");
  t.agent_kind = r.get<std::string>("agent_kind");
  t.token_prefix = r.get<std::string>("token_prefix");
  t.labels = r.get<boost::json::value>("labels");
  t.host_kind = r.get<std::string>("host_kind");
  t.host_availability = r.get<std::string>("host_availability");
  t.owner_team_id = r.get<std::optional<Uuid>>("owner_team_id");
  t.mode = r.get<std::string>("mode");
  t.requires_approval = r.get<bool>("requires_approval");
  t.max_uses = r.get<std::optional<std::int32_t>>("max_uses");
  t.uses = r.get<std::int32_t>("uses");
  t.expires_at = r.get<std::optional<Timestamp>>("expires_at");
  t.created_by = r.get<std::optional<Uuid>>("created_by");
  t.created_at = r.get<Timestamp>("created_at");
  t.revoked_at = r.get<std::optional<Timestamp>>("revoked_at");
  if (auto s = r.status(); !s) return store_fail(s.error());
  return t;
}

StoreResult<ClassDefaultRecord> decode_class_default_row(const Row& row) {
  RowReader r(row);
  ClassDefaultRecord c;
  c.enrollment_token_id = r.get<Uuid>("enrollment_token_id");
  c.agent_version = r.get<std::string>("agent_version");
  c.desired_revision_id = r.get<std::optional<std::int64_t>>("desired_revision_id");
  c.desired_artifact = r.get<std::optional<Bytes>>("desired_artifact");
  c.desired_since = r.get<std::optional<Timestamp>>("desired_since");
  if (auto s = r.status(); !s) return store_fail(s.error());
  return c;
}

StoreResult<TrustAnchor> decode_trust_anchor_row(const Row& row) {
  RowReader r(row);
  TrustAnchor t;
  t.id = r.get<Uuid>("id");
  t.name = r.get<std::string>("name");
  t.ca_pem = r.get<std::string>("ca_pem");
  t.crl_url = r.get<std::optional<std::string>>("crl_url");
  t.host_mapping = r.get<std::string>("host_mapping");
  t.created_at = r.get<Timestamp>("created_at");
  if (auto s = r.status(); !s) return store_fail(s.error());
  return t;
}

StoreResult<std::vector<EnrollmentToken>> list_enrollment_tokens(Tx& tx, const Uuid& tenant) {
  static const std::string sql = "SELECT " + std::string(enrollment_token_columns) +
                                 " FROM enrollment_token WHERE tenant_id = $1 ORDER BY created_at DESC";
  return decode_rows<EnrollmentToken>(tx.query(sql, tenant), decode_enrollment_token_row);
}

StoreResult<std::optional<EnrollmentToken>> find_enrollment_token_by_id(Tx& tx, const Uuid& tenant,
                                                                        const Uuid& id) {
  static const std::string sql = "SELECT " + std::string(enrollment_token_columns) +
                                 " FROM enrollment_token WHERE tenant_id = $1 AND id = $2";
  return decode_opt_row<EnrollmentToken>(tx.query_opt(sql, tenant, id),
                                         decode_enrollment_token_row);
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
  static const std::string sql =
      "SELECT " + std::string(class_default_columns) + " FROM class_default WHERE tenant_id = $1";
  return decode_rows<ClassDefaultRecord>(tx.query(sql, tenant), decode_class_default_row);
}

StoreResult<std::optional<ClassDefaultRecord>> find_class_default(Tx& tx, const Uuid& tenant,
                                                                  const Uuid& token,
                                                                  std::string_view agent_version) {
  static const std::string sql =
      "SELECT " + std::string(class_default_columns) +
      " FROM class_default WHERE tenant_id = $1 AND enrollment_token_id = $2 AND agent_version = $3";
  return decode_opt_row<ClassDefaultRecord>(tx.query_opt(sql, tenant, token, agent_version),
                                            decode_class_default_row);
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
  static const std::string sql = "SELECT " + std::string(trust_anchor_columns) +
                                 " FROM trust_anchor WHERE tenant_id = $1 ORDER BY name";
  return decode_rows<TrustAnchor>(tx.query(sql, tenant), decode_trust_anchor_row);
}

}  // namespace td::store
