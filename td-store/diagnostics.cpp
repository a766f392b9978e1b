/*
 * Holds the SQL for diagnostics bundles and their chunk rows, run in the caller's transaction. A
 * bundle is inserted, gathers chunk rows by upsert, and ends as ready or failed; ready wins over a
 * later failure, while a failed bundle can still become ready. Deletions report what they removed,
 * so the caller knows which blobs to drop. The chunk key functions serve the opposite check,
 * telling which keys still have a row.
 */
#include "td-store/diagnostics.hpp"

#include <fmt/format.h>

#include "td-store/pg/rows.hpp"

namespace td::store {

// The INSERT doesn't name the state, so the table's default supplies it and RETURNING hands it
// back with the other generated columns. Without an ON CONFLICT clause, a repeated action comes
// back as an error.
StoreResult<AgentDiagnostics> insert_agent_diagnostics(Tx& tx, const Uuid& tenant_id,
                                                       const NewAgentDiagnostics& b) {
  static const std::string sql =
      "INSERT INTO agent_diagnostics (id, tenant_id, agent_instance_id, action_id, "
      "file_name, size, chunk_size) VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING " +
      select_list<AgentDiagnostics>();
  auto row = tx.query_one(sql, b.id, tenant_id, b.agent_instance_id, b.action_id, b.file_name,
                          b.size, b.chunk_size);
  if (!row) return store_fail(std::move(row.error()));
  return decode_row<AgentDiagnostics>(*row);
}

StoreResult<std::optional<AgentDiagnostics>> select_agent_diagnostics(Tx& tx, const Uuid& tenant_id,
                                                                      const Uuid& id) {
  return find_tenant_row<AgentDiagnostics>(tx, tenant_id, id);
}

StoreResult<std::optional<AgentDiagnostics>> select_agent_diagnostics_by_action(
    Tx& tx, const Uuid& tenant_id, const Uuid& action_id) {
  // The table allows one bundle per action, so at most one row matches.
  return query_opt_row<AgentDiagnostics>(
      tx, "FROM agent_diagnostics WHERE tenant_id = $1 AND action_id = $2", tenant_id, action_id);
}

StoreResult<std::vector<AgentDiagnostics>> list_agent_diagnostics(Tx& tx, const Uuid& tenant_id,
                                                                  const Uuid& agent_id) {
  // The id breaks ties between equal creation times, which keeps the order stable from one read to
  // the next.
  return query_rows<AgentDiagnostics>(
      tx,
      "FROM agent_diagnostics WHERE tenant_id = $1 "
      "AND agent_instance_id = $2 ORDER BY created_at DESC, id DESC",
      tenant_id, agent_id);
}

StoreResult<void> upsert_agent_diagnostics_chunk(Tx& tx, const Uuid& tenant_id,
                                                 const Uuid& diagnostics_id, std::int32_t idx,
                                                 std::int32_t size, const Bytes& sha256) {
  // The conflict key is the bundle and the index, so a resent chunk overwrites its row instead of
  // adding one. Chunk 1 sent twice with 40 bytes counts as 40 in the tenant's sum, not 80.
  auto r = tx.execute(
      "INSERT INTO agent_diagnostics_chunk (tenant_id, diagnostics_id, idx, size, sha256) "
      "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (diagnostics_id, idx) "
      "DO UPDATE SET size = EXCLUDED.size, sha256 = EXCLUDED.sha256",
      tenant_id, diagnostics_id, idx, size, sha256);
  if (!r) return store_fail(std::move(r.error()));
  return {};
}

StoreResult<std::vector<AgentDiagnosticsChunk>> select_agent_diagnostics_chunks(
    Tx& tx, const Uuid& tenant_id, const Uuid& diagnostics_id) {
  // Chunks may be recorded in any order; sorting by idx restores the order of the file.
  return query_rows<AgentDiagnosticsChunk>(
      tx, "FROM agent_diagnostics_chunk WHERE tenant_id = $1 AND diagnostics_id = $2 ORDER BY idx",
      tenant_id, diagnostics_id);
}

StoreResult<void> complete_agent_diagnostics(Tx& tx, const Uuid& tenant_id, const Uuid& id,
                                             const std::vector<std::string>& secret_refs) {
  // Clearing error removes the message of an earlier failure. The row count is not passed on, so
  // an unknown id also succeeds.
  auto r = tx.execute(
      "UPDATE agent_diagnostics SET state = 'ready', error = NULL, secret_refs = $3, "
      "completed_at = now() WHERE tenant_id = $1 AND id = $2",
      tenant_id, id, secret_refs);
  if (!r) return store_fail(std::move(r.error()));
  return {};
}

StoreResult<std::int64_t> fail_agent_diagnostics(Tx& tx, const Uuid& tenant_id, const Uuid& id,
                                                 std::string_view error) {
  // The state condition keeps a late failure report from undoing a finished bundle. 0 means ready
  // or unknown; failing a failed bundle again returns 1 and replaces its error.
  return tx.execute(
      "UPDATE agent_diagnostics SET state = 'failed', error = $3, completed_at = now() "
      "WHERE tenant_id = $1 AND id = $2 AND state <> 'ready'",
      tenant_id, id, error);
}

StoreResult<std::int64_t> delete_agent_diagnostics(Tx& tx, const Uuid& tenant_id, const Uuid& id) {
  return tx.execute("DELETE FROM agent_diagnostics WHERE tenant_id = $1 AND id = $2", tenant_id,
                    id);
}

StoreResult<std::int64_t> sum_agent_diagnostics_bytes(Tx& tx, const Uuid& tenant_id) {
  // sum over no rows is NULL, which coalesce turns into 0. Recorded chunks are counted, not the
  // size the bundle declared, so a partial upload counts for what has arrived.
  return tx.query_value<std::int64_t>(
      "SELECT coalesce(sum(size), 0)::int8 FROM agent_diagnostics_chunk WHERE tenant_id = $1",
      tenant_id);
}

StoreResult<std::vector<Uuid>> delete_old_agent_diagnostics(Tx& tx, const Uuid& tenant_id,
                                                            std::int32_t days) {
  // DELETE takes no ORDER BY, so the ids pass through a CTE to be sorted. With days = 7, a bundle
  // 8 days old goes and one 6 days old stays.
  auto rows = tx.query(
      "WITH gone AS (DELETE FROM agent_diagnostics WHERE tenant_id = $1 "
      "AND created_at < now() - make_interval(days => $2) RETURNING id) "
      "SELECT id FROM gone ORDER BY id",
      tenant_id, days);
  return decode_column<Uuid>(rows);
}

StoreResult<std::vector<DiagnosticsChunkKey>> list_agent_diagnostics_chunk_keys(
    Tx& tx, const Uuid& tenant_id) {
  // The keys come back with a nil tenant. Fill it in before passing them to
  // existing_agent_diagnostics_chunks, which joins on the tenant as well.
  return query_rows<DiagnosticsChunkKey>(
      tx, "FROM agent_diagnostics_chunk WHERE tenant_id = $1 ORDER BY diagnostics_id, idx",
      tenant_id);
}

StoreResult<std::vector<DiagnosticsChunkKey>> existing_agent_diagnostics_chunks(
    Tx& tx, const std::vector<DiagnosticsChunkKey>& keys) {
  if (keys.empty()) return std::vector<DiagnosticsChunkKey>();
  // Three parallel arrays: position i of each together forms key i. unnest zips them back into
  // rows and would pad a shorter array with NULL, so they must grow in step.
  std::vector<Uuid> tenants, bundles;
  std::vector<std::int32_t> indexes;
  tenants.reserve(keys.size());
  bundles.reserve(keys.size());
  indexes.reserve(keys.size());
  for (const auto& k : keys) {
    tenants.push_back(k.tenant_id);
    bundles.push_back(k.diagnostics_id);
    indexes.push_back(k.idx);
  }
  // The join drops keys without a chunk row. The result is sorted by key and doesn't follow the
  // order of the input.
  return decode_rows<DiagnosticsChunkKey>(tx.query(
      "SELECT k.tenant_id, k.diagnostics_id, k.idx "
      "FROM unnest($1::uuid[], $2::uuid[], $3::int4[]) AS k(tenant_id, diagnostics_id, idx) "
      "JOIN agent_diagnostics_chunk c ON c.tenant_id = k.tenant_id "
      "AND c.diagnostics_id = k.diagnostics_id AND c.idx = k.idx "
      "ORDER BY k.tenant_id, k.diagnostics_id, k.idx",
      tenants, bundles, indexes));
}

// Appending a chunk's index to this gives the key of that one object.
std::string diagnostics_blob_prefix(const Uuid& tenant_id, const Uuid& diagnostics_id) {
  return fmt::format("tenants/{}/diagnostics/{}/", tenant_id.to_string(),
                     diagnostics_id.to_string());
}

}  // namespace td::store
