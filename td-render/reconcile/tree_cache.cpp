/*
 * Serves parsed spec trees and decoded target-set contents from memory, loading trees from the
 * store on a miss. A head lookup first resolves the tenant's revision, then takes the path of a
 * fixed revision: look in the cache, else select the files, parse them, build the tree and store
 * it. Trees are evicted by a stamp taken from a shared use counter, target-set contents when a
 * newer version arrives. Both are handed out as shared pointers, so a caller's copy outlives its
 * eviction.
 */
#include "td-render/reconcile/tree_cache.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "td-spec/file/read.hpp"
#include "td-store/spec.hpp"

namespace td::render {

// Multiplying spreads small, consecutive revisions over the whole word before they are mixed with
// the tenant's hash. Collisions cost only time, since key equality compares both fields.
std::size_t SpecTreeCache::TreeKeyHash::operator()(const TreeKey& key) const noexcept {
  return std::hash<core::Uuid>{}(key.tenant) ^
         (std::hash<std::int64_t>{}(key.revision) * 0x9e3779b97f4a7c15ULL);
}

SharedSpecTree SpecTreeCache::find_tree(const core::Uuid& tenant, std::int64_t revision) {
  std::lock_guard lock(tree_mutex_);
  const std::uint64_t stamp = ++uses_;
  auto it = trees_.find(TreeKey{tenant, revision});
  if (it == trees_.end()) return nullptr;
  it->second.stamp = stamp;
  return it->second.tree;
}

void SpecTreeCache::store_tree(const core::Uuid& tenant, std::int64_t revision,
                               SharedSpecTree tree) {
  // Locals are destroyed in reverse order, so this must stay declared before the lock. Otherwise
  // freeing the last reference to a large tree would happen with the mutex held.
  SharedSpecTree released;  // dropped after the lock
  std::lock_guard lock(tree_mutex_);
  TreeKey key{tenant, revision};
  // Replacing a present key does not grow the map, so it evicts nothing. The scan for the oldest
  // entry is linear, but bounded by the capacity.
  if (!trees_.contains(key) && trees_.size() >= capacity) {
    auto oldest = std::min_element(trees_.begin(), trees_.end(), [](const auto& a, const auto& b) {
      return a.second.stamp < b.second.stamp;
    });
    released = std::move(oldest->second.tree);
    trees_.erase(oldest);
  }
  auto& entry = trees_[key];
  if (entry.tree) released = std::move(entry.tree);
  entry.tree = std::move(tree);
  // The counter is taken as it stands, because the miss that led to this insert has already
  // advanced it. If a hit drew 7 and the miss drew 8, the new entry gets 8 and ranks newest.
  // Storing without a lookup before it would tie with the last use.
  entry.stamp = uses_;
}

SharedTargetSetContent SpecTreeCache::find_target_set(const core::Uuid& tenant,
                                                      std::string_view name,
                                                      std::int32_t version) const {
  std::lock_guard lock(target_mutex_);
  auto it = targets_.find(std::make_tuple(tenant, std::string(name), version));
  return it == targets_.end() ? nullptr : it->second;
}

void SpecTreeCache::store_target_set(const core::Uuid& tenant, const std::string& name,
                                     SharedTargetSetContent content) {
  std::lock_guard lock(target_mutex_);
  // Read before content is moved from below; content must not be null.
  const std::int32_t version = content->version;
  // Keys sort by tenant, name and version, so this half-open range holds just the older versions
  // of the set. Storing 7 beside 5, 6 and 9 erases 5 and 6 and keeps 9.
  auto first = targets_.lower_bound(std::make_tuple(tenant, name, INT32_MIN));
  auto last = targets_.lower_bound(std::make_tuple(tenant, name, version));
  targets_.erase(first, last);
  targets_.insert_or_assign(std::make_tuple(tenant, name, version), std::move(content));
}

SpecTreeCache& process_spec_tree_cache() {
  static SpecTreeCache cache;
  return cache;
}

SharedSpecTree build_spec_tree(std::span<const std::shared_ptr<const spec::SpecObjectFile>> files) {
  auto tree = std::make_shared<spec::SpecTree>();
  for (const auto& file : files) tree->objects.insert_or_assign(file->path, file);
  // The index is derived from the objects, so it is built after the last insert, when replaced
  // files are already gone.
  spec::rebuild_spec_object_index(*tree);
  return tree;
}

namespace {

std::string list_findings(const spec::Diagnostics& findings) {
  std::string out;
  for (const auto& d : findings) {
    if (!out.empty()) out += "; ";
    out += fmt::format("{} {}: {}", core::enum_text(d.level), d.code, d.message);
    if (d.path && !d.path->empty()) out += fmt::format(" (at {})", *d.path);
  }
  return out;
}

}  // namespace

store::StoreResult<SharedSpecTree> get_spec_tree_at_revision(SpecTreeCache& cache, store::Tx& tx,
                                                             const core::Uuid& tenant,
                                                             std::int64_t revision) {
  if (auto hit = cache.find_tree(tenant, revision)) return hit;
  auto rows = store::select_spec_files_at_revision(tx, tenant, revision);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::shared_ptr<const spec::SpecObjectFile>> files;
  files.reserve(rows->size());
  for (auto& row : *rows) {
    auto parsed = spec::parse_spec_file(row.path, row.content);
    if (!parsed)
      return store::store_fail(store::StoreError::internal(fmt::format(
          "stored file {} does not parse: {}", row.path, list_findings(parsed.error()))));
    files.push_back(std::make_shared<const spec::SpecObjectFile>(std::move(*parsed)));
  }
  auto tree = build_spec_tree(files);
  // Reached only once all files have parsed, so a partial tree cannot get into the cache.
  cache.store_tree(tenant, revision, tree);
  return tree;
}

store::StoreResult<HeadSpecTree> get_head_spec_tree(SpecTreeCache& cache, store::Tx& tx,
                                                    const core::Uuid& tenant) {
  auto head = store::select_head_revision_id(tx, tenant);
  if (!head) return std::unexpected(std::move(head.error()));
  // A tenant without a head takes the ordinary path with revision 0, so its empty tree is cached
  // too.
  const std::int64_t revision = head->value_or(0);
  auto tree = get_spec_tree_at_revision(cache, tx, tenant, revision);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return HeadSpecTree{revision, std::move(*tree)};
}

}  // namespace td::render
