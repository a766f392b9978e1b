#pragma once
// Rendered agent configurations, stored once per tenant under the SHA-256
// of their text, zstd-compressed, with the secret references their
// placeholders name (never secret values). Also the store's one codec of
// zstd-compressed columns.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/hash.hpp"
#include "td-core/result.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

// The most output that decompression reserves up front from a frame's
// declared size; larger content is still produced in full, the output
// growing as it is decoded.
inline constexpr std::size_t zstd_reserve_limit = 32 * 1024 * 1024;

// One zstd frame at level 3 carrying its content size. Fails with the
// compressor's message.
td::Result<Bytes, std::string> compress_zstd_content(std::string_view text);

// Decodes one or more concatenated zstd frames. Fails with the decoder's
// message for corrupt, truncated or unknown data.
td::Result<Bytes, std::string> decompress_zstd_content(std::span<const std::uint8_t> compressed);

struct ArtifactRecord {
  Bytes hash;
  core::AgentKind agent_kind = core::AgentKind::telegraf;
  Bytes content;                         // the decompressed text
  std::vector<std::string> secret_refs;  // as stored
};

// Reads the content as stored, compressed; fetch_artifact decompresses it.
template <>
struct RowShape<ArtifactRecord> {
  using T = ArtifactRecord;
  static constexpr auto columns =
      row_columns<T>(col("hash", &T::hash), col("agent_kind", &T::agent_kind).text(),
                     col("content", &T::content), col("secret_refs", &T::secret_refs));
};

// Stores the text (or touches the stored row, at most once an hour; a
// stored row keeps its first kind, references and content) and returns its
// hash.
StoreResult<core::Sha256Digest> insert_artifact(Tx& tx, const Uuid& tenant_id,
                                                core::AgentKind agent_kind, std::string_view text,
                                                const std::vector<std::string>& secret_refs);
StoreResult<std::optional<ArtifactRecord>> fetch_artifact(Tx& tx, const Uuid& tenant_id,
                                                          const Bytes& hash);
StoreResult<bool> artifact_exists(Tx& tx, const Uuid& tenant_id, const Bytes& hash);
// Sorted, without duplicates; empty for an unknown hash.
StoreResult<std::set<std::string>> load_artifact_secret_refs(Tx& tx, const Uuid& tenant_id,
                                                             const Bytes& hash);
// Deletes the artifacts unused for longer than the age that nothing refers
// to (agents, class defaults and served classes, actions, change-set
// impact); returns how many.
StoreResult<std::int64_t> delete_unreferenced_artifacts(Tx& tx, const Uuid& tenant_id,
                                                        std::int32_t age_days);

}  // namespace td::store
