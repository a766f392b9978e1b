/*
 * Stores texts as zstd frames keyed by tenant and SHA-256, and reads them back decompressed. The
 * hash is taken from the plain text, so it does not depend on the compression. An insert of a
 * known text at most refreshes its last use, and that time together with the references from other
 * tables decides what the cleanup may delete. All calls run in the caller's transaction and leave
 * the commit to it.
 */
#include "td-store/artifacts.hpp"

#include <zstd.h>

#include <algorithm>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "td-core/result.hpp"
#include "td-store/pg/rows.hpp"
#include "td-store/spec.hpp"

namespace td::store {

namespace {

constexpr int artifact_compression_level = 3;

struct DctxFree {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};

}  // namespace

// ZSTD_compressBound gives the worst-case size, so the single call cannot run out of room. The
// buffer is then cut to the bytes written. Empty text still yields a non-empty frame.
td::Result<Bytes, std::string> compress_zstd_content(std::string_view text) {
  Bytes out(ZSTD_compressBound(text.size()));
  const std::size_t n =
      ZSTD_compress(out.data(), out.size(), text.data(), text.size(), artifact_compression_level);
  if (ZSTD_isError(n)) return std::unexpected(std::string(ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

td::Result<Bytes, std::string> decompress_zstd_content(std::span<const std::uint8_t> compressed) {
  Bytes out;
  // No input decodes to no output. Without this exit the loop would find its input used up at once
  // and report an incomplete frame.
  if (compressed.empty()) return out;

  // Size the output from the first frame's declared size, if it has one,
  // reserving no more than zstd_reserve_limit: a frame's header is no
  // promise about what follows.
  const std::size_t head = std::min(compressed.size(), ZSTD_DStreamInSize());
  const unsigned long long declared = ZSTD_getFrameContentSize(compressed.data(), head);
  // The two sentinels are very large numbers, so they must be excluded before the value is treated
  // as a size. A declared 100 MiB reserves 32 MiB, a declared 5000 bytes reserves 5000.
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared != 0) {
    try {
      out.reserve(static_cast<std::size_t>(std::min<unsigned long long>(declared, zstd_reserve_limit)));
    } catch (const std::bad_alloc&) {
      // Start empty and grow as needed.
    }
  }

  std::unique_ptr<ZSTD_DCtx, DctxFree> ctx(ZSTD_createDCtx());
  if (!ctx) return std::unexpected(std::string("cannot create a zstd decompression context"));

  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  const std::size_t step = ZSTD_DStreamOutSize();
  // Each pass adds one step of room, decodes into it and cuts the buffer back to what was written.
  // A return of 0 with input left means that one frame ended and another follows, so the loop goes
  // on with the same context.
  for (;;) {
    const std::size_t used = out.size();
    out.resize(used + step);
    ZSTD_outBuffer o{out.data() + used, step, 0};
    const std::size_t ret = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(ret)) return std::unexpected(std::string(ZSTD_getErrorName(ret)));
    out.resize(used + o.pos);
    if (in.pos == in.size) {
      // The end of input alone does not prove completion, because the decoder may still hold
      // output that did not fit. A completely filled step therefore leads to another pass, while a
      // step with room to spare means the decoder has nothing more to give.
      if (ret == 0) break;  // the last frame is complete
      // More of the frame is due but the input has ended.
      if (o.pos < o.size) return std::unexpected(std::string("incomplete zstd frame"));
    }
  }
  return out;
}

StoreResult<core::Sha256Digest> insert_artifact(Tx& tx, const Uuid& tenant_id,
                                                core::AgentKind agent_kind, std::string_view text,
                                                const std::vector<std::string>& secret_refs) {
  const auto hash = core::sha256(text);
  auto content = compress_zstd_content(text);
  if (!content) return store_fail(StoreError::internal("artifact compression: " + content.error()));
  // The WHERE clause on the conflict branch skips the write when the row was used within the last
  // hour, which avoids a new row version for each repeated insert. The statement then affects no
  // row, but the hash is returned all the same.
  auto r = tx.execute(
      "INSERT INTO artifact (tenant_id, hash, agent_kind, content, secret_refs, size) "
      "VALUES ($1, $2, $3::agent_kind, $4, $5, $6) "
      "ON CONFLICT (tenant_id, hash) DO UPDATE SET last_used_at = now() "
      "WHERE artifact.last_used_at < now() - interval '1 hour'",
      tenant_id, digest_bytes(hash), agent_kind, *content, secret_refs,
      static_cast<std::int32_t>(text.size()));
  if (!r) return store_fail(std::move(r.error()));
  return hash;
}

StoreResult<std::optional<ArtifactRecord>> fetch_artifact(Tx& tx, const Uuid& tenant_id,
                                                          const Bytes& hash) {
  auto rec = query_opt_row<ArtifactRecord>(tx, "FROM artifact WHERE tenant_id = $1 AND hash = $2",
                                           tenant_id, hash);
  // Passes on both a query error and a missing row unchanged, so the content is touched only when
  // a row exists.
  if (!rec || !*rec) return rec;
  auto content = decompress_zstd_content((*rec)->content);
  if (!content) return store_fail(StoreError::internal("artifact: " + content.error()));
  (*rec)->content = std::move(*content);
  return rec;
}

StoreResult<bool> artifact_exists(Tx& tx, const Uuid& tenant_id, const Bytes& hash) {
  auto row =
      tx.query_opt("SELECT 1 FROM artifact WHERE tenant_id = $1 AND hash = $2", tenant_id, hash);
  if (!row) return store_fail(std::move(row.error()));
  return row->has_value();
}

StoreResult<std::set<std::string>> load_artifact_secret_refs(Tx& tx, const Uuid& tenant_id,
                                                             const Bytes& hash) {
  auto row = tx.query_opt("SELECT secret_refs FROM artifact WHERE tenant_id = $1 AND hash = $2",
                          tenant_id, hash);
  if (!row) return store_fail(std::move(row.error()));
  std::set<std::string> refs;
  // An unknown hash and an artifact without references give the same empty set. Callers that must
  // tell them apart need artifact_exists.
  if (!*row) return refs;
  auto list = (*row)->get<std::vector<std::string>>("secret_refs");
  if (!list) return store_fail(std::move(list.error()));
  refs.insert(list->begin(), list->end());
  return refs;
}

// Age and references must both allow the deletion. With age_days 7, an artifact last used 10 days
// ago goes only if none of the listed tables names its hash. A new table that refers to artifacts
// needs its own NOT EXISTS clause here, or its artifacts may be deleted once they are old enough.
StoreResult<std::int64_t> delete_unreferenced_artifacts(Tx& tx, const Uuid& tenant_id,
                                                        std::int32_t age_days) {
  return tx.execute(
      "DELETE FROM artifact a WHERE a.tenant_id = $1 "
      "AND a.last_used_at < now() - make_interval(days => $2::int) "
      "AND NOT EXISTS (SELECT 1 FROM agent_instance x WHERE x.tenant_id = $1 "
      "  AND (x.desired_artifact = a.hash OR x.served_artifact = a.hash "
      "       OR x.applied_artifact = a.hash)) "
      "AND NOT EXISTS (SELECT 1 FROM class_default x WHERE x.tenant_id = $1 "
      "  AND x.desired_artifact = a.hash) "
      "AND NOT EXISTS (SELECT 1 FROM class_served x WHERE x.tenant_id = $1 AND x.artifact = a.hash) "
      "AND NOT EXISTS (SELECT 1 FROM agent_action x WHERE x.tenant_id = $1 AND x.artifact = a.hash) "
      "AND NOT EXISTS (SELECT 1 FROM change_set_impact x WHERE x.tenant_id = $1 "
      "  AND (x.before_artifact = a.hash OR x.after_artifact = a.hash))",
      tenant_id, age_days);
}

}  // namespace td::store
