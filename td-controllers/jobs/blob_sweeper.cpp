/*
 * Removes stored objects in two rounds, each comparing a listing of keys with what the database
 * still knows. The catalog round loads the bundle hashes into memory and matches them against one
 * key segment. The tenant round parses each old key into a (tenant, record, index) triple, asks
 * the database chunk by chunk which triples exist and deletes the rest. A key that does not parse
 * never becomes a candidate. Both rounds share one age cutoff and one count, and the first error
 * ends the sweep.
 */
#include "td-controllers/jobs/blob_sweeper.hpp"

#include <charconv>
#include <set>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "td-controllers/pass.hpp"
#include "td-core/encoding.hpp"
#include "td-store/catalog.hpp"
#include "td-store/diagnostics.hpp"
#include "td-store/test_runs.hpp"

namespace td::controllers {

namespace {

using Triple = std::tuple<Uuid, Uuid, std::int32_t>;

// std::from_chars takes a minus but no plus, so one leading plus is removed by hand: "+7" gives 7.
// The second check refuses "+-1", which would otherwise be read as -1.
std::optional<std::int32_t> parse_index(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The error code catches numbers out of range, such as 2147483648, and the end pointer catches
  // trailing text, such as the x in "3x".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view catalog_bundle_segment(std::string_view key) {
  constexpr std::string_view prefix = "catalog/";
  if (!key.starts_with(prefix)) return {};
  key.remove_prefix(prefix.size());
  // Without a second slash find returns npos and substr takes the whole rest, so "catalog/H" and
  // "catalog/H/plugins/x.json" both give H.
  return key.substr(0, key.find('/'));
}

// Deletes the candidates whose (tenant, record, index) is not in `kept`.
Result<std::int64_t> delete_unreferenced(api::blob::BlobStore& blobs,
                                         const std::vector<TenantBlobRef>& candidates,
                                         const std::set<Triple>& kept) {
  std::int64_t deleted = 0;
  for (const auto& ref : candidates) {
    if (kept.contains(Triple{ref.tenant_id, ref.record_id, ref.idx})) continue;
    if (auto gone = blobs.delete_object(ref.key); !gone) return std::unexpected(gone.error());
    ++deleted;
  }
  return deleted;
}

// The select callback must return the set of triples that still have a row. Each call runs in a
// transaction of its own, which has ended before the caller deletes objects.
template <class Select>
Result<std::set<Triple>> existing(ControllerContext& context, Select select) {
  auto found = store::transact(context.db, store::TxScope::platform(), select);
  if (!found) return fail(found.error().message);
  return std::move(*found);
}

}  // namespace

std::optional<TenantBlobRef> parse_tenant_blob_key(std::string_view key, std::string_view kind) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    const auto slash = key.find('/', start);
    // The segments are views into the caller's key. Two slashes in a row give an empty segment,
    // which raises the count and makes the key fail the test for five.
    segments.push_back(
        key.substr(start, slash == std::string_view::npos ? key.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (segments.size() != 5 || segments[0] != "tenants" || segments[2] != kind) return std::nullopt;
  auto tenant = core::parse_uuid_any_form(segments[1]);
  auto record = core::parse_uuid_any_form(segments[3]);
  auto idx = parse_index(segments[4]);
  if (!tenant || !record || !idx) return std::nullopt;
  return TenantBlobRef{std::string(key), *tenant, *record, *idx};
}

Result<void> sweep_blobs(ControllerContext& context, std::chrono::seconds min_age) {
  if (!context.blob_store) return {};
  auto& blobs = *context.blob_store;
  const auto cutoff = std::chrono::system_clock::now() - min_age;
  std::int64_t deleted = 0;

  // Catalog bundle files, kept while their bundle exists.
  auto hashes = store::transact(context.db, store::TxScope::platform(), [](store::Tx& tx) {
    return store::list_catalog_bundle_hashes(tx);
  });
  if (!hashes) return fail(hashes.error().message);
  std::unordered_set<std::string> bundles;
  // Bundles are matched by the exact text of their hex form, so a key that spells the same hash in
  // another letter case does not match.
  for (const auto& hash : *hashes) bundles.insert(core::hex_encode(hash));
  auto catalog = blobs.list("catalog/");
  if (!catalog) return std::unexpected(catalog.error());
  for (const auto& entry : *catalog) {
    // The hashes were read before the listing, so a bundle added in between is missing from the
    // set. Its files are then kept by their age alone.
    if (!(entry.modified < cutoff)) continue;
    if (bundles.contains(std::string(catalog_bundle_segment(entry.key)))) continue;
    if (auto gone = blobs.delete_object(entry.key); !gone) return std::unexpected(gone.error());
    ++deleted;
  }

  // Evidence and diagnostics chunks, kept while their row exists.
  auto listed = blobs.list("tenants/");
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> old_keys;
  for (const auto& entry : *listed)
    if (entry.modified < cutoff) old_keys.push_back(entry.key);

  for (std::size_t from = 0; from < old_keys.size(); from += BLOB_SWEEP_CHUNK) {
    const std::size_t to = std::min(old_keys.size(), from + BLOB_SWEEP_CHUNK);
    std::vector<TenantBlobRef> evidence, diagnostics;
    for (std::size_t i = from; i < to; ++i) {
      // Each key is tried as both kinds, and its third segment can match only one of them. A key
      // that matches neither enters no list and is left alone.
      if (auto ref = parse_tenant_blob_key(old_keys[i], "evidence")) evidence.push_back(*ref);
      if (auto ref = parse_tenant_blob_key(old_keys[i], "diagnostics")) diagnostics.push_back(*ref);
    }

    auto runs = existing(context, [&](store::Tx& tx) -> StoreResult<std::set<Triple>> {
      std::vector<store::EvidenceKey> keys;
      for (const auto& ref : evidence) keys.emplace_back(ref.tenant_id, ref.record_id, ref.idx);
      auto rows = store::existing_test_evidence(tx, keys);
      if (!rows) return store_fail(std::move(rows.error()));
      // The rows convert straight into triples, so their fields must come in the order tenant,
      // run, index.
      return std::set<Triple>(rows->begin(), rows->end());
    });
    if (!runs) return std::unexpected(runs.error());
    auto removed = delete_unreferenced(blobs, evidence, *runs);
    if (!removed) return std::unexpected(removed.error());
    deleted += *removed;

    auto chunks = existing(context, [&](store::Tx& tx) -> StoreResult<std::set<Triple>> {
      std::vector<store::DiagnosticsChunkKey> keys;
      for (const auto& ref : diagnostics) keys.push_back({ref.tenant_id, ref.record_id, ref.idx});
      auto rows = store::existing_agent_diagnostics_chunks(tx, keys);
      if (!rows) return store_fail(std::move(rows.error()));
      std::set<Triple> out;
      for (const auto& k : *rows) out.emplace(k.tenant_id, k.diagnostics_id, k.idx);
      return out;
    });
    if (!chunks) return std::unexpected(chunks.error());
    removed = delete_unreferenced(blobs, diagnostics, *chunks);
    if (!removed) return std::unexpected(removed.error());
    deleted += *removed;
  }

  // Reached only when both rounds finish. A sweep that stops on an error has returned before this
  // and logs no count, even if it deleted something.
  if (deleted > 0) controller_log().info(BLOB_SWEEPER_REMOVED_MESSAGE, {{"deleted", deleted}});
  return {};
}

}  // namespace td::controllers
