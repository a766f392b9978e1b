#pragma once
// Diagnostics bundles that Elastic agents upload in numbered chunks after
// a REQUEST_DIAGNOSTICS action. A chunk row records the chunk's index,
// size and SHA-256; the bytes live in the blob store under
// "tenants/{tenant}/diagnostics/{bundle}/{index}".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-store/pg/db.hpp"
#include "td-store/pg/error.hpp"
#include "td-store/pg/pg_conn.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

inline constexpr std::string_view DIAGNOSTICS_UPLOADING = "uploading";
inline constexpr std::string_view DIAGNOSTICS_READY = "ready";
inline constexpr std::string_view DIAGNOSTICS_FAILED = "failed";

struct AgentDiagnostics {
  Uuid id;
  Uuid agent_instance_id;
  Uuid action_id;
  std::string state;
  std::optional<std::string> error;
  std::string file_name;
  std::int64_t size = 0;
  std::int32_t chunk_size = 0;
  std::vector<std::string> secret_refs;
  Timestamp created_at{};
  std::optional<Timestamp> completed_at;
};

template <>
struct RowShape<AgentDiagnostics> {
  using T = AgentDiagnostics;
  static constexpr std::string_view table = "agent_diagnostics";
  static constexpr auto columns = row_columns<T>(
      col("id", &T::id), col("agent_instance_id", &T::agent_instance_id),
      col("action_id", &T::action_id), col("state", &T::state), col("error", &T::error),
      col("file_name", &T::file_name), col("size", &T::size), col("chunk_size", &T::chunk_size),
      col("secret_refs", &T::secret_refs), col("created_at", &T::created_at),
      col("completed_at", &T::completed_at));
};

struct AgentDiagnosticsChunk {
  std::int32_t idx = 0;
  std::int32_t size = 0;
  Bytes sha256;

  friend bool operator==(const AgentDiagnosticsChunk&, const AgentDiagnosticsChunk&) = default;
};

template <>
struct RowShape<AgentDiagnosticsChunk> {
  using T = AgentDiagnosticsChunk;
  static constexpr auto columns =
      row_columns<T>(col("idx", &T::idx), col("size", &T::size), col("sha256", &T::sha256));
};

struct DiagnosticsChunkKey {
  Uuid tenant_id;  // nil where the read is of one tenant
  Uuid diagnostics_id;
  std::int32_t idx = 0;

  friend bool operator==(const DiagnosticsChunkKey&, const DiagnosticsChunkKey&) = default;
};

// The tenant is read only where the statement selects it.
template <>
struct RowShape<DiagnosticsChunkKey> {
  using T = DiagnosticsChunkKey;
  static constexpr auto columns =
      row_columns<T>(col("tenant_id", &T::tenant_id).when_selected(),
                     col("diagnostics_id", &T::diagnostics_id), col("idx", &T::idx));
};

struct NewAgentDiagnostics {
  Uuid id;
  Uuid agent_instance_id;
  Uuid action_id;
  std::string file_name;
  std::int64_t size = 0;
  std::int32_t chunk_size = 0;
};

// A bundle in state "uploading". A second bundle for one action is refused
// by the table (agent_diagnostics_tenant_id_action_id_key).
StoreResult<AgentDiagnostics> insert_agent_diagnostics(Tx& tx, const Uuid& tenant_id,
                                                       const NewAgentDiagnostics& bundle);

StoreResult<std::optional<AgentDiagnostics>> select_agent_diagnostics(Tx& tx, const Uuid& tenant_id,
                                                                      const Uuid& id);

StoreResult<std::optional<AgentDiagnostics>> select_agent_diagnostics_by_action(
    Tx& tx, const Uuid& tenant_id, const Uuid& action_id);

// The agent's bundles, newest first.
StoreResult<std::vector<AgentDiagnostics>> list_agent_diagnostics(Tx& tx, const Uuid& tenant_id,
                                                                  const Uuid& agent_id);

// Records a chunk; a chunk sent again replaces its size and hash.
StoreResult<void> upsert_agent_diagnostics_chunk(Tx& tx, const Uuid& tenant_id,
                                                 const Uuid& diagnostics_id, std::int32_t idx,
                                                 std::int32_t size, const Bytes& sha256);

// The bundle's chunks by index.
StoreResult<std::vector<AgentDiagnosticsChunk>> select_agent_diagnostics_chunks(
    Tx& tx, const Uuid& tenant_id, const Uuid& diagnostics_id);

// Ready, with the secret references; whatever the state was.
StoreResult<void> complete_agent_diagnostics(Tx& tx, const Uuid& tenant_id, const Uuid& id,
                                             const std::vector<std::string>& secret_refs);

// Failed with the error, unless the bundle is already ready; rows changed.
StoreResult<std::int64_t> fail_agent_diagnostics(Tx& tx, const Uuid& tenant_id, const Uuid& id,
                                                 std::string_view error);

// Deletes the bundle and its chunk rows; rows deleted (0 or 1), so that
// the caller queues the blob prefix only for a bundle that existed.
StoreResult<std::int64_t> delete_agent_diagnostics(Tx& tx, const Uuid& tenant_id, const Uuid& id);

// The chunk bytes the tenant stores.
StoreResult<std::int64_t> sum_agent_diagnostics_bytes(Tx& tx, const Uuid& tenant_id);

// Deletes the tenant's bundles created more than `days` days ago; their ids.
StoreResult<std::vector<Uuid>> delete_old_agent_diagnostics(Tx& tx, const Uuid& tenant_id,
                                                            std::int32_t days);

// Every chunk key of the tenant, by bundle id and index (tenant_id left nil).
StoreResult<std::vector<DiagnosticsChunkKey>> list_agent_diagnostics_chunk_keys(
    Tx& tx, const Uuid& tenant_id);

// Those of the given keys that still have a chunk row.
StoreResult<std::vector<DiagnosticsChunkKey>> existing_agent_diagnostics_chunks(
    Tx& tx, const std::vector<DiagnosticsChunkKey>& keys);

// "tenants/{tenant}/diagnostics/{bundle}/": one blob-delete key for all
// chunk objects of a bundle.
std::string diagnostics_blob_prefix(const Uuid& tenant_id, const Uuid& diagnostics_id);

}  // namespace td::store
