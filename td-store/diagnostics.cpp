#include "td-store/diagnostics.hpp"

#include <fmt/format.h>

#include "td-store/pg/rows.hpp"

namespace td::store {

namespace {

StoreResult<std::vector<DiagnosticsChunkKey>> decode_keys(const StoreResult<Rows>& rows,
                                                          bool with_tenant) {
  if (!rows) return store_fail(rows.error());
  std::vector<DiagnosticsChunkKey> out;
  out.reserve(static_cast<std::size_t>(rows->size()));
  for (const auto& row : *rows) {
    RowReader r(row);
    DiagnosticsChunkKey k;
    if (with_tenant) k.tenant_id = r.get<Uuid>("tenant_id");
    k.diagnostics_id = r.get<Uuid>("diagnostics_id");
    k.idx = r.get<std::int32_t>("idx");
    if (auto st = r.status(); !st) return store_fail(st.error());
    out.push_back(k);
  }
  return out;
}

}  // namespace

StoreResult<AgentDiagnostics> decode_agent_diagnostics_row(const Row& row) {
  RowReader r(row);
  AgentDiagnostics d;
  d.id = r.get<Uuid>("id");
  d.agent_instance_id = r.get<Uuid>("agent_instance_id");
  d.action_id = r.get<Uuid>("action_id");
  d.state = r.get<std::string>("state");
  d.error = r.get<std::optional<std::string>>("error");
  d.file_name = r.get<std::string>("file_name");
  d.size = r.get<std::int64_t>("size");
  d.chunk_size = r.get<std::int32_t>("chunk_size");
  d.secret_refs = r.get<std::vector<std::string>>("secret_refs");
  d.created_at = r.get<Timestamp>("created_at");
  d.completed_at = r.get<std::optional<Timestamp>>("completed_at");
  if (auto st = r.status(); !st) return store_fail(st.error());
  return d;
}

StoreResult<AgentDiagnostics> insert_agent_diagnostics(Tx& tx, const Uuid& tenant_id,
                                                       const NewAgentDiagnostics& b) {
  auto row = tx.query_one(
      fmt::format("INSERT INTO agent_diagnostics (id, tenant_id, agent_instance_id, action_id, "
                  "file_name, size, chunk_size) VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING {}",
                  AGENT_DIAGNOSTICS_COLUMNS),
      b.id, tenant_id, b.agent_instance_id, b.action_id, b.file_name, b.size, b.chunk_size);
  if (!row) return store_fail(std::move(row.error()));
  return decode_agent_diagnostics_row(*row);
}

StoreResult<std::optional<AgentDiagnostics>> select_agent_diagnostics(Tx& tx, const Uuid& tenant_id,
                                                                      const Uuid& id) {
  return decode_opt_row<AgentDiagnostics>(
      tx.query_opt(
          fmt::format("SELECT {} FROM agent_diagnostics WHERE tenant_id = $1 AND id = $2",
                      AGENT_DIAGNOSTICS_COLUMNS),
          tenant_id, id),
      decode_agent_diagnostics_row);
}

StoreResult<std::optional<AgentDiagnostics>> select_agent_diagnostics_by_action(
    Tx& tx, const Uuid& tenant_id, const Uuid& action_id) {
  return decode_opt_row<AgentDiagnostics>(
      tx.query_opt(
          fmt::format("SELECT {} FROM agent_diagnostics WHERE tenant_id = $1 AND action_id = $2",
                      AGENT_DIAGNOSTICS_COLUMNS),
          tenant_id, action_id),
      decode_agent_diagnostics_row);
}

StoreResult<std::vector<AgentDiagnostics>> list_agent_diagnostics(Tx& tx, const Uuid& tenant_id,
                                                                  const Uuid& agent_id) {
  return decode_rows<AgentDiagnostics>(
      tx.query(
          fmt::format("SELECT {} FROM agent_diagnostics WHERE tenant_id = $1 "
                      "AND agent_instance_id = $2 ORDER BY created_at DESC, id DESC",
                      AGENT_DIAGNOSTICS_COLUMNS),
          tenant_id, agent_id),
      decode_agent_diagnostics_row);
}

StoreResult<void> upsert_agent_diagnostics_chunk(Tx& tx, const Uuid& tenant_id,
                                                 const Uuid& diagnostics_id, std::int32_t idx,
                                                 std::int32_t size, const Bytes& sha256) {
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
  auto rows = tx.query(
      "SELECT idx, size, sha256 FROM agent_diagnostics_chunk "
      "WHERE tenant_id = $1 AND diagnostics_id = $2 ORDER BY idx",
      tenant_id, diagnostics_id);
  if (!rows) return store_fail(std::move(rows.error()));
  std::vector<AgentDiagnosticsChunk> out;
  out.reserve(static_cast<std::size_t>(rows->size()));
  for (const auto& row : *rows) {
    RowReader r(row);
    AgentDiagnosticsChunk c{r.get<std::int32_t>("idx"), r.get<std::int32_t>("size"),
                            r.get<Bytes>("sha256")};
    if (auto st = r.status(); !st) return store_fail(st.error());
    out.push_back(std::move(c));
  }
  return out;
}

StoreResult<void> complete_agent_diagnostics(Tx& tx, const Uuid& tenant_id, const Uuid& id,
                                             const std::vector<std::string>& secret_refs) {
  auto r = tx.execute(
      "UPDATE agent_diagnostics SET state = 'ready', error = NULL, secret_refs = $3, "
      "completed_at = now() WHERE tenant_id = $1 AND id = $2",
      tenant_id, id, secret_refs);
  if (!r) return store_fail(std::move(r.error()));
  return {};
}

StoreResult<std::int64_t> fail_agent_diagnostics(Tx& tx, const Uuid& tenant_id, const Uuid& id,
                                                 std::string_view error) {
  return tx.execute(
      "UPDATE agent_diagnostics SET state = 'failed', error = $3, completed_at = now() "
      "WHERE tenant_id = $1 AND id = $2 AND state <> 'ready'",
      tenant_id, id, error);
}

StoreResult<std::int64_t> delete_agent_diagnostics(Tx& tx, const Uuid& tenant_id, const Uuid& id) {
  return tx.execute("DELETE FROM agent_diagnostics WHERE tenant_id = $1 AND id = $2", tenant_id, id);
}

StoreResult<std::int64_t> sum_agent_diagnostics_bytes(Tx& tx, const Uuid& tenant_id) {
  return tx.query_value<std::int64_t>(
      "SELECT coalesce(sum(size), 0)::int8 FROM agent_diagnostics_chunk WHERE tenant_id = $1",
      tenant_id);
}

StoreResult<std::vector<Uuid>> delete_old_agent_diagnostics(Tx& tx, const Uuid& tenant_id,
                                                            std::int32_t days) {
  auto rows = tx.query(
      "WITH gone AS (DELETE FROM agent_diagnostics WHERE tenant_id = $1 "
      "AND created_at < now() - make_interval(days => $2) RETURNING id) "
      "SELECT id FROM gone ORDER BY id",
      tenant_id, days);
  return decode_column<Uuid>(rows);
}

StoreResult<std::vector<DiagnosticsChunkKey>> list_agent_diagnostics_chunk_keys(
    Tx& tx, const Uuid& tenant_id) {
  return decode_keys(tx.query("SELECT diagnostics_id, idx FROM agent_diagnostics_chunk "
                              "WHERE tenant_id = $1 ORDER BY diagnostics_id, idx",
                              tenant_id),
                     false);
}

StoreResult<std::vector<DiagnosticsChunkKey>> existing_agent_diagnostics_chunks(
    Tx& tx, const std::vector<DiagnosticsChunkKey>& keys) {
  if (keys.empty()) return std::vector<DiagnosticsChunkKey>();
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
  return decode_keys(
      tx.query("SELECT k.tenant_id, k.diagnostics_id, k.idx "
               "FROM unnest($1::uuid[], $2::uuid[], $3::int4[]) AS k(tenant_id, diagnostics_id, idx) "
               "JOIN agent_diagnostics_chunk c ON c.tenant_id = k.tenant_id "
               "AND c.diagnostics_id = k.diagnostics_id AND c.idx = k.idx "
               "ORDER BY k.tenant_id, k.diagnostics_id, k.idx",
               tenants, bundles, indexes),
      true);
}

std::string diagnostics_blob_prefix(const Uuid& tenant_id, const Uuid& diagnostics_id) {
  return fmt::format("tenants/{}/diagnostics/{}/", tenant_id.to_string(),
                     diagnostics_id.to_string());
}

}  // namespace td::store
