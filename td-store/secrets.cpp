/*
 * Holds the Postgres statements for secret keys, per-tenant wrapped keys, sealed values, numbered
 * secret versions, staged values and delivery records. Every function runs on the caller's Tx and
 * hands failures back as a StoreResult, so several calls can form one unit that the caller ends.
 * Payloads are stored only in sealed_value, as a nonce, a ciphertext and a key id; version and
 * staged rows point to them by value_id. A new version therefore takes three steps in one
 * transaction: store the sealed value, take the next number, then insert the version row with
 * both.
 */
#include "td-store/secrets.hpp"

namespace td::store {

// --- key rows ---------------------------------------------------------------------------

StoreResult<std::vector<SecretKeyFingerprint>> list_secret_keys(Tx& tx) {
  // The text starts at FROM because query_rows supplies the column list for the row type.
  return query_rows<SecretKeyFingerprint>(tx, "FROM secret_key ORDER BY id");
}

// Inserting an id that already exists succeeds and leaves the stored fingerprint as it was, even
// if the new one differs. The void result can't tell the caller which case happened.
StoreResult<void> insert_secret_key(Tx& tx, std::int32_t id, const Bytes& fingerprint) {
  return discard_count(
      tx.execute("INSERT INTO secret_key (id, fingerprint) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                 id, fingerprint));
}

// coalesce keeps the first export time, so a repeated call doesn't move it.
StoreResult<void> mark_secret_key_exported(Tx& tx, std::int32_t id) {
  return discard_count(tx.execute(
      "UPDATE secret_key SET exported_at = coalesce(exported_at, now()) WHERE id = $1", id));
}

// Retiring keeps the row and sets a timestamp once; a second call leaves the first time in place.
StoreResult<void> retire_secret_key(Tx& tx, std::int32_t id) {
  return discard_count(tx.execute(
      "UPDATE secret_key SET retired_at = coalesce(retired_at, now()) WHERE id = $1", id));
}

// There is no WHERE clause, so this covers the whole table. Rows that were already retired keep
// their earlier time.
StoreResult<void> retire_all_secret_keys(Tx& tx) {
  return discard_count(
      tx.execute("UPDATE secret_key SET retired_at = coalesce(retired_at, now())"));
}

// Retired keys are included, with retired_at in the column list, so a caller that wants a key for
// new work has to filter them out itself.
StoreResult<std::vector<TenantKey>> list_tenant_keys(Tx& tx, const Uuid& tenant_id) {
  return decode_rows<TenantKey>(
      tx.query("SELECT id, provider, kek_id, nonce, wrapped_key, retired_at FROM tenant_key "
               "WHERE tenant_id = $1 ORDER BY id",
               tenant_id));
}

// Spans all tenants and sets no order, so callers must not rely on the sequence of rows.
StoreResult<std::vector<TenantKey>> list_all_tenant_keys(Tx& tx) {
  return query_rows<TenantKey>(tx, "FROM tenant_key");
}

// On a repeated (tenant_id, id) the provider, kek_id, nonce and wrapped_key are replaced together,
// since a nonce is of use only with the bytes it was made for. retired_at is not in the update
// list, so rewrapping a retired key does not bring it back into use.
StoreResult<void> upsert_tenant_key(Tx& tx, const Uuid& tenant_id, std::int32_t key_id,
                                    std::string_view provider, std::optional<std::int32_t> kek_id,
                                    const Bytes& nonce, const Bytes& wrapped_key) {
  return discard_count(
      tx.execute("INSERT INTO tenant_key (tenant_id, id, provider, kek_id, nonce, wrapped_key) "
                 "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (tenant_id, id) DO UPDATE SET "
                 "provider = EXCLUDED.provider, kek_id = EXCLUDED.kek_id, nonce = EXCLUDED.nonce, "
                 "wrapped_key = EXCLUDED.wrapped_key",
                 tenant_id, key_id, provider, kek_id, nonce, wrapped_key));
}

StoreResult<void> retire_tenant_key(Tx& tx, const Uuid& tenant_id, std::int32_t key_id) {
  return discard_count(
      tx.execute("UPDATE tenant_key SET retired_at = coalesce(retired_at, now()) "
                 "WHERE tenant_id = $1 AND id = $2",
                 tenant_id, key_id));
}

// There is one sealed value per (tenant_id, owner). If the owner already has a row with id A and
// the caller proposes B, the contents are replaced, the row keeps A, and A is returned. Callers
// must store the returned id, not proposed_id, or their reference will point to no row.
StoreResult<Uuid> upsert_sealed_value(Tx& tx, const Uuid& tenant_id, const Uuid& proposed_id,
                                      std::string_view owner, std::int32_t key_id,
                                      const Bytes& nonce, const Bytes& ciphertext) {
  return tx.query_value<Uuid>(
      "INSERT INTO sealed_value (id, tenant_id, owner, key_id, nonce, ciphertext) "
      "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (tenant_id, owner) DO UPDATE SET "
      "key_id = EXCLUDED.key_id, nonce = EXCLUDED.nonce, ciphertext = EXCLUDED.ciphertext "
      "RETURNING id",
      proposed_id, tenant_id, owner, key_id, nonce, ciphertext);
}

StoreResult<std::optional<SealedValue>> find_sealed_value(Tx& tx, const Uuid& tenant_id,
                                                          const Uuid& value_id) {
  return find_tenant_row<SealedValue>(tx, tenant_id, value_id);
}

StoreResult<std::vector<SealedValue>> list_sealed_values(Tx& tx, const Uuid& tenant_id) {
  return query_rows<SealedValue>(tx, "FROM sealed_value WHERE tenant_id = $1 ORDER BY id",
                                 tenant_id);
}

// Matching on the tenant as well as the id means another tenant's value id deletes nothing.
StoreResult<void> delete_sealed_value(Tx& tx, const Uuid& tenant_id, const Uuid& value_id) {
  return discard_count(
      tx.execute("DELETE FROM sealed_value WHERE tenant_id = $1 AND id = $2", tenant_id, value_id));
}

// --- versions ----------------------------------------------------------------------------

StoreResult<std::int32_t> next_secret_version(Tx& tx, const Uuid& tenant_id,
                                              std::string_view secret_name) {
  // One writer per (tenant, name) at a time, on every replica: the number
  // is read under the lock and the caller inserts before it ends.
  if (auto r = tx.query("SELECT pg_advisory_xact_lock(hashtextextended($1 || '/' || $2, 0))",
                        tenant_id.to_string(), secret_name);
      !r)
    return store_fail(std::move(r.error()));
  // Disabled versions count towards the maximum, so their numbers are not handed out again: with
  // 1, 2 and 3 stored and 3 disabled, the result is 4. A name with no versions gets 1. This must
  // stay a separate statement after the lock: under read committed it then sees rows committed by
  // the writer it waited for, while a combined query could work from an older snapshot.
  return tx.query_value<std::int32_t>(
      "SELECT coalesce(max(version), 0) + 1 FROM secret_version "
      "WHERE tenant_id = $1 AND secret_name = $2",
      tenant_id, secret_name);
}

// Current means the highest version that is not disabled. With 1, 2 and 3 stored, disabling 3
// makes 2 current again; if all are disabled the optional is empty.
StoreResult<std::optional<SecretVersionRow>> find_current_secret_version(
    Tx& tx, const Uuid& tenant_id, std::string_view secret_name) {
  return query_opt_row<SecretVersionRow>(
      tx,
      "FROM secret_version WHERE tenant_id = $1 AND secret_name = $2 "
      "AND disabled_at IS NULL ORDER BY version DESC LIMIT 1",
      tenant_id, secret_name);
}

// Stores a version that came through a connection: the comment is fixed to 'synced' and created_by
// is NULL. The version should come from next_secret_version in the same transaction, while its
// lock is still held.
StoreResult<SecretVersionRow> insert_secret_version(
    Tx& tx, const Uuid& tenant_id, std::string_view secret_name, std::int32_t version,
    const Uuid& value_id, const Uuid& connection_id,
    const std::optional<std::string>& source_version) {
  // Built once, on the first call. Taking the RETURNING columns from select_list keeps them in
  // step with what decode_row expects.
  static const std::string q =
      "INSERT INTO secret_version (tenant_id, secret_name, version, value_id, comment, "
      "created_by, connection_id, source_version) "
      "VALUES ($1, $2, $3, $4, 'synced', NULL, $5, $6) RETURNING " +
      select_list<SecretVersionRow>();
  auto row =
      tx.query_one(q, tenant_id, secret_name, version, value_id, connection_id, source_version);
  if (!row) return store_fail(std::move(row.error()));
  return decode_row<SecretVersionRow>(*row);
}

// Counterpart of insert_secret_version for a value with an optional comment and creator.
// connection_id and source_version are not named, so they take their column defaults.
StoreResult<SecretVersionRow> insert_written_secret_version(
    Tx& tx, const Uuid& tenant_id, std::string_view secret_name, std::int32_t version,
    const Uuid& value_id, const std::optional<std::string>& comment,
    const std::optional<Uuid>& created_by) {
  static const std::string q =
      "INSERT INTO secret_version (tenant_id, secret_name, version, value_id, comment, "
      "created_by) VALUES ($1, $2, $3, $4, $5, $6) RETURNING " +
      select_list<SecretVersionRow>();
  auto row = tx.query_one(q, tenant_id, secret_name, version, value_id, comment, created_by);
  if (!row) return store_fail(std::move(row.error()));
  return decode_row<SecretVersionRow>(*row);
}

// Returns the number of rows matched, so 0 tells the caller that the version does not exist.
// Disabling a version twice still gives 1 and keeps the first time.
StoreResult<std::int64_t> disable_secret_version(Tx& tx, const Uuid& tenant_id,
                                                 std::string_view secret_name,
                                                 std::int32_t version) {
  return tx.execute(
      "UPDATE secret_version SET disabled_at = coalesce(disabled_at, now()) "
      "WHERE tenant_id = $1 AND secret_name = $2 AND version = $3",
      tenant_id, secret_name, version);
}

StoreResult<std::vector<SecretVersionRow>> list_current_secret_versions(Tx& tx,
                                                                        const Uuid& tenant_id) {
  // DISTINCT ON keeps the first row of each secret_name in sort order, so version DESC picks the
  // highest one, and secret_name has to stay first in ORDER BY. Disabled rows are filtered out
  // before that choice, which gives the same answer per name as find_current_secret_version. Names
  // with only disabled versions are absent.
  static const std::string q = "SELECT DISTINCT ON (secret_name) " +
                               select_list<SecretVersionRow>() +
                               " FROM secret_version WHERE tenant_id = $1 AND disabled_at IS NULL "
                               "ORDER BY secret_name, version DESC";
  return decode_rows<SecretVersionRow>(tx.query(q, tenant_id));
}

// Full history, newest first, with disabled versions included.
StoreResult<std::vector<SecretVersionRow>> list_secret_versions(Tx& tx, const Uuid& tenant_id,
                                                                std::string_view secret_name) {
  return query_rows<SecretVersionRow>(
      tx, "FROM secret_version WHERE tenant_id = $1 AND secret_name = $2 ORDER BY version DESC",
      tenant_id, secret_name);
}

// An exact lookup that also finds disabled versions, unlike find_current_secret_version.
StoreResult<std::optional<SecretVersionRow>> find_secret_version(Tx& tx, const Uuid& tenant_id,
                                                                 std::string_view secret_name,
                                                                 std::int32_t version) {
  return query_opt_row<SecretVersionRow>(
      tx, "FROM secret_version WHERE tenant_id = $1 AND secret_name = $2 AND version = $3",
      tenant_id, secret_name, version);
}

// Uses the same arithmetic as next_secret_version but takes no lock, so the numbers are a preview
// that another writer may use up first; don't insert with them. Each input name yields one row,
// with 1 for a name that has no versions. The query sets no order, so match results by name and
// not by position.
StoreResult<std::vector<std::pair<std::string, std::int32_t>>> peek_next_secret_versions(
    Tx& tx, const Uuid& tenant_id, std::span<const std::string> secret_names) {
  std::vector<std::string> names(secret_names.begin(), secret_names.end());
  return decode_rows<std::pair<std::string, std::int32_t>>(
      tx.query("SELECT n.name, coalesce((SELECT max(v.version) FROM secret_version v "
               "WHERE v.tenant_id = $1 AND v.secret_name = n.name), 0) + 1 AS next "
               "FROM unnest($2::text[]) AS n(name)",
               tenant_id, names),
      [](const Row& row) -> StoreResult<std::pair<std::string, std::int32_t>> {
        RowReader r(row);
        std::pair<std::string, std::int32_t> p{r.get<std::string>("name"),
                                               r.get<std::int32_t>("next")};
        // Both columns are read before the status check, so the pair must not be used until this
        // has passed.
        if (auto s = r.status(); !s) return store_fail(s.error());
        return p;
      });
}

// --- staged values -------------------------------------------------------------------------

StoreResult<StagedSecretValue> stage_secret_value(Tx& tx, const Uuid& tenant_id,
                                                  const Uuid& change_set_id,
                                                  std::string_view secret_name,
                                                  const Uuid& value_id,
                                                  const std::optional<std::string>& comment,
                                                  const std::optional<Uuid>& created_by) {
  // A change set holds one staged value per secret name. Staging the name again replaces the value
  // id, comment and creator and resets created_at, so the row's time is that of the latest
  // staging.
  static const std::string q =
      "INSERT INTO staged_secret_value (tenant_id, change_set_id, secret_name, value_id, "
      "comment, created_by) VALUES ($1, $2, $3, $4, $5, $6) "
      "ON CONFLICT (tenant_id, change_set_id, secret_name) DO UPDATE SET "
      "value_id = EXCLUDED.value_id, comment = EXCLUDED.comment, "
      "created_by = EXCLUDED.created_by, created_at = now() RETURNING " +
      select_list<StagedSecretValue>();
  auto row = tx.query_one(q, tenant_id, change_set_id, secret_name, value_id, comment, created_by);
  if (!row) return store_fail(std::move(row.error()));
  return decode_row<StagedSecretValue>(*row);
}

StoreResult<std::vector<StagedSecretValue>> list_staged_secrets(Tx& tx, const Uuid& tenant_id,
                                                                const Uuid& change_set_id) {
  return query_rows<StagedSecretValue>(
      tx,
      "FROM staged_secret_value WHERE tenant_id = $1 AND change_set_id = $2 ORDER BY secret_name",
      tenant_id, change_set_id);
}

// Removes the staged row first and then the sealed value it pointed to, so no step leaves that row
// referring to a deleted value. value_id is taken from the argument and not read again, so pass
// the row as it currently stands.
StoreResult<void> discard_staged_secret(Tx& tx, const Uuid& tenant_id, const Uuid& change_set_id,
                                        const StagedSecretValue& staged) {
  auto n = tx.execute(
      "DELETE FROM staged_secret_value WHERE tenant_id = $1 AND change_set_id = $2 "
      "AND secret_name = $3",
      tenant_id, change_set_id, staged.secret_name);
  // Stops here on failure, before the sealed value is touched.
  if (!n) return store_fail(std::move(n.error()));
  return delete_sealed_value(tx, tenant_id, staged.value_id);
}

StoreResult<std::vector<std::pair<std::string, std::int64_t>>> count_agents_per_secret(
    Tx& tx, const Uuid& tenant_id) {
  // Each ref is cut at its first '@', and a ref without one is used whole. DISTINCT matters
  // because one artifact may list several refs to a secret: an agent whose artifact has db@1 and
  // db@2 counts once for db. Agents are matched through desired_artifact, so the count reflects
  // what they are meant to run. Secrets that no such artifact refers to do not appear, not even
  // with a zero.
  return decode_rows<std::pair<std::string, std::int64_t>>(
      tx.query("SELECT split_part(ref, '@', 1) AS secret_name, count(DISTINCT a.id) AS agents "
               "FROM agent_instance a "
               "JOIN artifact f ON f.tenant_id = a.tenant_id AND f.hash = a.desired_artifact "
               "CROSS JOIN LATERAL unnest(f.secret_refs) AS ref "
               "WHERE a.tenant_id = $1 GROUP BY 1 ORDER BY 1",
               tenant_id),
      [](const Row& row) -> StoreResult<std::pair<std::string, std::int64_t>> {
        RowReader r(row);
        std::pair<std::string, std::int64_t> p{r.get<std::string>("secret_name"),
                                               r.get<std::int64_t>("agents")};
        if (auto s = r.status(); !s) return store_fail(s.error());
        return p;
      });
}

// --- deliveries --------------------------------------------------------------------------

StoreResult<void> record_secret_delivery(Tx& tx, const Uuid& tenant_id,
                                         const NewSecretDelivery& d) {
  // Each call adds a row, so repeated deliveries are logged separately. The assurance value is
  // cast to the database type of that name, and one the type does not accept fails the insert.
  return discard_count(tx.execute(
      "INSERT INTO secret_delivery (tenant_id, secret_name, version, agent_instance_id, channel, "
      "assurance, identity_subject, user_id) VALUES ($1, $2, $3, $4, $5, $6::assurance, $7, $8)",
      tenant_id, d.secret_name, d.version, d.agent_instance_id, d.channel, d.assurance,
      d.identity_subject, d.user_id));
}

// Pages backwards by id. With ids 9, 8, 7 and 6 and a limit of 2, an empty before_id gives 9 and
// 8; passing 8 then gives 7 and 6. New deliveries arriving in between do not shift later pages, as
// they would with an offset.
StoreResult<std::vector<SecretDeliveryRow>> list_secret_deliveries(
    Tx& tx, const Uuid& tenant_id, std::string_view secret_name,
    std::optional<std::int64_t> before_id, std::int64_t limit) {
  // The LEFT JOINs keep deliveries that have no matching agent or host. The bigint cast gives the
  // parameter a type even when it is NULL.
  return query_rows<SecretDeliveryRow>(
      tx,
      "FROM secret_delivery d "
      "LEFT JOIN agent_instance a ON a.tenant_id = d.tenant_id "
      "AND a.id = d.agent_instance_id "
      "LEFT JOIN host h ON h.tenant_id = a.tenant_id AND h.id = a.host_id "
      "WHERE d.tenant_id = $1 AND d.secret_name = $2 AND ($3::bigint IS NULL OR d.id < $3) "
      "ORDER BY d.id DESC LIMIT $4",
      tenant_id, secret_name, before_id, limit);
}

StoreResult<std::vector<SecretDeliveryCount>> count_secret_deliveries(Tx& tx,
                                                                      const Uuid& tenant_id) {
  // GROUP BY 1, 2, 3 refers to positions in the column list of SecretDeliveryCount, so its first
  // three columns must be the grouping keys, with aggregates after them. Reordering that list
  // changes what is counted.
  return query_rows<SecretDeliveryCount>(
      tx, "FROM secret_delivery WHERE tenant_id = $1 GROUP BY 1, 2, 3 ORDER BY 1, 2, 3", tenant_id);
}

}  // namespace td::store
