#pragma once
// The parsed spec trees of tenants at revisions, shared by every controller
// pass and request of the process. A revision never changes once written,
// so each tree is parsed once and kept (at most 256, least recently used
// evicted). Beside it, separately locked, the decoded contents of target-set
// versions, which the render inputs share the same way.
//
// Loaders run on the caller's transaction and never hold a lock across a
// statement or a parse; concurrent misses of one key both load, the last
// insert stays.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "td-core/uuid.hpp"
#include "td-spec/objects/target_format.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-store/pg/db.hpp"

namespace td::render {

using SharedSpecTree = std::shared_ptr<const spec::SpecTree>;

// The decoded members of one stored target-set version.
struct TargetSetContent {
  std::vector<spec::Target> targets;
  std::int32_t version = 0;
};
using SharedTargetSetContent = std::shared_ptr<const TargetSetContent>;

class SpecTreeCache {
 public:
  static constexpr std::size_t capacity = 256;

  SpecTreeCache() = default;
  SpecTreeCache(const SpecTreeCache&) = delete;
  SpecTreeCache& operator=(const SpecTreeCache&) = delete;

  // The tree when cached (and marks it most recently used); every lookup
  // counts as a use, hit or miss.
  SharedSpecTree find_tree(const core::Uuid& tenant, std::int64_t revision);
  // Inserts (or replaces) the tree, evicting the least recently used entry
  // of a full cache first.
  void store_tree(const core::Uuid& tenant, std::int64_t revision, SharedSpecTree tree);

  SharedTargetSetContent find_target_set(const core::Uuid& tenant, std::string_view name,
                                         std::int32_t version) const;
  // Stores the version and drops the older cached versions of the set.
  void store_target_set(const core::Uuid& tenant, const std::string& name,
                        SharedTargetSetContent content);

 private:
  struct TreeKey {
    core::Uuid tenant;
    std::int64_t revision = 0;
    friend bool operator==(const TreeKey&, const TreeKey&) = default;
  };
  struct TreeKeyHash {
    std::size_t operator()(const TreeKey& key) const noexcept;
  };
  struct TreeEntry {
    SharedSpecTree tree;
    std::uint64_t stamp = 0;
  };

  mutable std::mutex tree_mutex_;
  std::unordered_map<TreeKey, TreeEntry, TreeKeyHash> trees_;
  std::uint64_t uses_ = 0;

  mutable std::mutex target_mutex_;
  std::map<std::tuple<core::Uuid, std::string, std::int32_t>, SharedTargetSetContent> targets_;
};

// The one cache of this process.
SpecTreeCache& process_spec_tree_cache();

// A tree of the files in order; a later file of the same path replaces an
// earlier one.
SharedSpecTree build_spec_tree(std::span<const std::shared_ptr<const spec::SpecObjectFile>> files);

// The tenant's tree at the revision (0, or a revision before the first,
// gives an empty tree). A stored file that does not parse fails the whole
// load with "stored file <path> does not parse: <findings>" and caches
// nothing.
store::StoreResult<SharedSpecTree> get_spec_tree_at_revision(SpecTreeCache& cache, store::Tx& tx,
                                                             const core::Uuid& tenant,
                                                             std::int64_t revision);

struct HeadSpecTree {
  std::int64_t revision = 0;  // 0 for a tenant without revisions
  SharedSpecTree tree;
};
store::StoreResult<HeadSpecTree> get_head_spec_tree(SpecTreeCache& cache, store::Tx& tx,
                                                    const core::Uuid& tenant);

}  // namespace td::render
