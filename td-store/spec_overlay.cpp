/*
 * Stores the overlay of a change set, one row per edited path, along with the digest that
 * identifies it and the impact computed for it. Writing a path changes only the overlay; the
 * digest on the change set follows when update_change_set_digest runs, which reads the rows back,
 * hashes them with the base revision and takes a reviewed change set back to draft if the result
 * differs. Callers should therefore do both in one transaction. Impact rows are replaced as a
 * whole and read back joined with their agents and hosts.
 */
#include "td-store/spec_overlay.hpp"

#include <algorithm>

#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/rows.hpp"
#include "td-store/spec.hpp"

namespace td::store {

// An unknown change set and one without edits look the same here: both give an empty vector.
StoreResult<std::vector<ChangeSetFileRecord>> select_change_set_file_by_change_set_id(
    Tx& tx, const Uuid& tenant_id, const Uuid& change_set_id) {
  return query_rows<ChangeSetFileRecord>(
      tx, "FROM change_set_file WHERE tenant_id = $1 AND change_set_id = $2 ORDER BY path",
      tenant_id, change_set_id);
}

// The left join keeps entries whose blob_hash is null, which an inner join would drop. No order is
// requested, so callers must not rely on one.
StoreResult<std::vector<OverlayContentEntry>> select_change_set_file_contents(
    Tx& tx, const Uuid& tenant_id, const Uuid& change_set_id) {
  return query_rows<OverlayContentEntry>(
      tx,
      "FROM change_set_file f "
      "LEFT JOIN spec_blob b ON b.tenant_id = f.tenant_id AND b.hash = f.blob_hash "
      "WHERE f.tenant_id = $1 AND f.change_set_id = $2",
      tenant_id, change_set_id);
}

// Merged and closed change sets are left out. A path occurs once per change set, so the join
// cannot list one twice.
StoreResult<std::vector<std::pair<Uuid, std::int64_t>>> select_open_change_sets_by_path(
    Tx& tx, const Uuid& tenant_id, std::string_view path) {
  using P = std::pair<Uuid, std::int64_t>;
  return decode_rows<P>(
      tx.query("SELECT c.id, c.number FROM change_set c "
               "JOIN change_set_file f ON f.tenant_id = c.tenant_id AND f.change_set_id = c.id "
               "WHERE c.tenant_id = $1 AND f.path = $2 AND c.state IN ('draft', 'in_review') "
               "ORDER BY c.number",
               tenant_id, path),
      [](const Row& row) -> StoreResult<P> {
        RowReader r(row);
        P p{r.get<Uuid>("id"), r.get<std::int64_t>("number")};
        // Checked after both columns are read, so a failure in either one is returned in place of
        // the pair.
        if (auto s = r.status(); !s) return store_fail(s.error());
        return p;
      });
}

// `remove` deletes the row, so the path is no longer part of the overlay; removing a path that has
// no row succeeds, as the count is dropped. The other kinds insert or overwrite the single row of
// the path. The change set's digest is not refreshed here.
StoreResult<void> write_change_set_file(Tx& tx, const Uuid& tenant_id, const Uuid& change_set_id,
                                        std::string_view path, const OverlayWrite& write,
                                        const std::optional<Bytes>& base_hash) {
  if (write.kind == OverlayWrite::Kind::remove) {
    return discard_count(tx.execute(
        "DELETE FROM change_set_file WHERE tenant_id = $1 AND change_set_id = $2 AND path = $3",
        tenant_id, change_set_id, path));
  }
  // Stays null for a kind that carries no content, and the null is stored as such.
  std::optional<Bytes> blob_hash;
  if (write.kind == OverlayWrite::Kind::content) {
    auto hash = insert_spec_blob(tx, tenant_id, write.content);
    if (!hash) return store_fail(std::move(hash.error()));
    blob_hash = digest_bytes(*hash);
  }
  return discard_count(tx.execute(
      "INSERT INTO change_set_file (tenant_id, change_set_id, path, blob_hash, base_hash) "
      "VALUES ($1, $2, $3, $4, $5) "
      "ON CONFLICT (change_set_id, path) DO UPDATE SET blob_hash = excluded.blob_hash, "
      "base_hash = excluded.base_hash, updated_at = now()",
      tenant_id, change_set_id, path, blob_hash, base_hash));
}

// The hashed bytes are the base revision as 8 bytes, highest first, then for each path in sorted
// order the path, a zero byte, and either 0 or 1 followed by the blob hash. Base 258 with the
// single path "a" and no hash gives 00 00 00 00 00 00 01 02 61 00 00. The order of the input has
// no effect. Stored digests depend on this layout, so changing it makes them differ from newly
// computed ones.
core::Sha256Digest compute_change_set_digest(std::int64_t base_revision_id,
                                             std::span<const OverlayDigestEntry> overlay) {
  std::vector<const OverlayDigestEntry*> sorted;
  sorted.reserve(overlay.size());
  for (const auto& e : overlay) sorted.push_back(&e);
  // std::string compares like memcmp: unsigned bytes, shorter first.
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->path < b->path; });

  std::string buffer;
  const auto base = static_cast<std::uint64_t>(base_revision_id);
  for (int shift = 56; shift >= 0; shift -= 8)
    buffer.push_back(static_cast<char>((base >> shift) & 0xff));
  for (const auto* e : sorted) {
    buffer += e->path;
    buffer.push_back('\0');
    if (!e->blob_hash) {
      buffer.push_back('\0');
    } else {
      buffer.push_back('\1');
      buffer.append(reinterpret_cast<const char*>(e->blob_hash->data()), e->blob_hash->size());
    }
  }
  return core::sha256(buffer);
}

StoreResult<core::Sha256Digest> update_change_set_digest(Tx& tx, const Uuid& tenant_id,
                                                         const Uuid& change_set_id) {
  auto base = tx.query_value<std::int64_t>(
      "SELECT base_revision_id FROM change_set WHERE tenant_id = $1 AND id = $2", tenant_id,
      change_set_id);
  if (!base) return store_fail(std::move(base.error()));
  auto files = select_change_set_file_by_change_set_id(tx, tenant_id, change_set_id);
  if (!files) return store_fail(std::move(files.error()));
  std::vector<OverlayDigestEntry> overlay;
  overlay.reserve(files->size());
  for (auto& f : *files) overlay.push_back({std::move(f.path), std::move(f.blob_hash)});
  auto digest = compute_change_set_digest(*base, overlay);
  // In an UPDATE the right-hand sides see the old row, so `digest <> $3` compares the stored
  // digest with the new one although the same statement assigns it. An equal digest keeps state
  // and submission and moves only updated_at.
  auto r = tx.execute(
      "UPDATE change_set SET "
      "state = CASE WHEN digest <> $3 AND state = 'in_review' THEN 'draft'::change_set_state "
      "ELSE state END, "
      "submitted_at = CASE WHEN digest <> $3 THEN NULL ELSE submitted_at END, "
      "digest = $3, updated_at = now() "
      "WHERE tenant_id = $1 AND id = $2",
      tenant_id, change_set_id, digest_bytes(digest));
  if (!r) return store_fail(std::move(r.error()));
  return digest;
}

// Deletes the old rows first, so an empty span simply clears the impact. Both steps run in the
// caller's transaction.
StoreResult<void> replace_change_set_impact(Tx& tx, const Uuid& tenant_id,
                                            const Uuid& change_set_id,
                                            std::span<const ImpactEntry> entries) {
  if (auto r =
          tx.execute("DELETE FROM change_set_impact WHERE tenant_id = $1 AND change_set_id = $2",
                     tenant_id, change_set_id);
      !r)
    return store_fail(std::move(r.error()));

  std::vector<Uuid> agents;
  std::vector<std::optional<Bytes>> before;
  std::vector<std::optional<Bytes>> after;
  // The last chunk may be shorter: two and a half chunks of entries take three statements. Passing
  // arrays keeps each statement at five parameters whatever the chunk size.
  for (std::size_t start = 0; start < entries.size(); start += impact_chunk_size) {
    auto chunk = entries.subspan(start, std::min(impact_chunk_size, entries.size() - start));
    agents.clear();
    before.clear();
    after.clear();
    // The arrays are matched by position in UNNEST, so every entry must add one element to each,
    // with a null for a missing artifact.
    for (const auto& e : chunk) {
      agents.push_back(e.agent_instance_id);
      before.push_back(e.before_artifact);
      after.push_back(e.after_artifact);
    }
    if (auto r = tx.execute(
            "INSERT INTO change_set_impact (tenant_id, change_set_id, agent_instance_id, "
            "before_artifact, after_artifact) "
            "SELECT $1, $2, x.agent_id, x.before_hash, x.after_hash "
            "FROM UNNEST($3::uuid[], $4::bytea[], $5::bytea[]) AS x(agent_id, before_hash, after_hash)",
            tenant_id, change_set_id, agents, before, after);
        !r)
      return store_fail(std::move(r.error()));
  }
  return {};
}

// The left joins keep impact rows whose agent or host no longer exists.
StoreResult<std::vector<ChangeSetImpactRow>> list_change_set_impact(Tx& tx, const Uuid& tenant_id,
                                                                    const Uuid& change_set_id) {
  auto rows = query_rows<ChangeSetImpactRow>(
      tx,
      "FROM change_set_impact i "
      "LEFT JOIN agent_instance a ON a.tenant_id = i.tenant_id AND a.id = i.agent_instance_id "
      "LEFT JOIN host h ON h.tenant_id = a.tenant_id AND h.id = a.host_id "
      "WHERE i.tenant_id = $1 AND i.change_set_id = $2",
      tenant_id, change_set_id);
  if (!rows) return rows;
  // Only a whole digest names an artifact; every reader of the impact then
  // sees any other stored value as none.
  const auto keep_digest = [](std::optional<Bytes>& hash) {
    // 32 bytes is the length of a SHA-256 digest. Only the returned rows are changed, not the
    // table.
    if (hash && hash->size() != 32) hash.reset();
  };
  for (auto& row : *rows) {
    keep_digest(row.before_artifact);
    keep_digest(row.after_artifact);
  }
  return rows;
}

}  // namespace td::store
