/*
 * Reads the file trees of two revisions and reduces them to the paths whose text differs.
 * load_spec_diff_sides does all the database work; build_spec_diff and diff_spec_revisions use
 * only the snapshots it returns, so they need no open transaction. The unified text is collected
 * while the entries are built, which lets either answer form come from a single pass.
 */
#include "td-api/mgmt/spec/diff.hpp"

#include <utility>

#include "td-api/mgmt/spec/unified_diff.hpp"
#include "td-core/hash.hpp"
#include "td-core/record/core.hpp"

namespace td::api::mgmt::spec {

td::Result<SpecDiffSides, ApiError> load_spec_diff_sides(store::Tx& tx, const core::Uuid& tenant_id,
                                                         const SpecDiffQuery& query) {
  auto from = resolve_revision_ref(tx, tenant_id, query.from);
  if (!from) return std::unexpected(std::move(from.error()));
  auto to = resolve_revision_ref(tx, tenant_id, query.to);
  if (!to) return std::unexpected(std::move(to.error()));
  SpecDiffSides sides;
  // Both references are resolved before this loop, so a `to` that fails costs no tree read.
  for (auto [revision, side] : {std::pair{*from, &sides.from}, std::pair{*to, &sides.to}}) {
    auto snapshot = load_revision_files(tx, tenant_id, revision);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    *side = std::move(*snapshot);
  }
  return sides;
}

SpecDiffResult build_spec_diff(const RevisionSnapshot& from, const RevisionSnapshot& to) {
  SpecDiffResult result;
  result.diff.from = from.revision;
  result.diff.to = to.revision;
  // Both snapshots are in byte order of path: walk them as one merge.
  auto a = from.files.begin();
  auto b = to.files.begin();
  while (a != from.files.end() || b != to.files.end()) {
    const store::SpecFileRecord* old_file = nullptr;
    const store::SpecFileRecord* new_file = nullptr;
    // An exhausted side is tested before its iterator is dereferenced. With from = {a, c} and to =
    // {b, c}, the walk yields a as deleted, b as added, then c from both sides.
    if (b == to.files.end() || (a != from.files.end() && a->path < b->path)) {
      old_file = &*a++;
    } else if (a == from.files.end() || b->path < a->path) {
      new_file = &*b++;
    } else {
      old_file = &*a++;
      new_file = &*b++;
      // Both iterators have already moved on, so skipping equal text cannot stall the walk.
      if (old_file->content == new_file->content) continue;
    }
    DiffFile entry;
    entry.path = old_file ? old_file->path : new_file->path;
    entry.change = !old_file   ? FileChangeKind::added
                   : !new_file ? FileChangeKind::deleted
                               : FileChangeKind::modified;
    const std::string_view old_text = old_file ? std::string_view(old_file->content) : "";
    const std::string_view new_text = new_file ? std::string_view(new_file->content) : "";
    // A hash is set only for a side that exists, so an empty file has a hash while an absent one
    // has none.
    if (old_file) entry.old_hash = core::sha256_hex(old_text);
    if (new_file) entry.new_hash = core::sha256_hex(new_text);
    entry.unified = render_unified_diff(entry.path, old_text, new_text);
    // Append before the push_back below, which moves the entry's text away.
    result.combined += entry.unified;
    result.diff.files.push_back(std::move(entry));
  }
  return result;
}

SpecAnswer diff_spec_revisions(const SpecDiffSides& sides, std::optional<DiffFormat> format) {
  auto result = build_spec_diff(sides.from, sides.to);
  if (format == DiffFormat::unified) {
    http::Response response;
    response.headers.add("content-type", "text/x-diff");
    response.body = std::move(result.combined);
    return response;
  }
  return http::json_response(200, core::to_json(result.diff));
}

}  // namespace td::api::mgmt::spec
