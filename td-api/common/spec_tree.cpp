/*
 * Loads parsed spec trees through the process-wide cache and gives each caller a copy, which an
 * overlay can then change in place. A failed read is passed on with its error. The overlay goes in
 * file by file and the object index is rebuilt once after the last, so the index is current only
 * when the function returns.
 */
#include "td-api/common/spec_tree.hpp"

#include <memory>

#include "td-core/log.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-spec/file/read.hpp"

namespace td::api::common {

namespace {

const log::Logger& logger() {
  static const log::Logger logger("td_api::secrets");
  return logger;
}

}  // namespace

store::StoreResult<spec::SpecTree> load_spec_tree_at(store::Tx& tx, const core::Uuid& tenant_id,
                                                     std::int64_t revision_id) {
  auto tree = render::get_spec_tree_at_revision(render::process_spec_tree_cache(), tx, tenant_id,
                                                revision_id);
  if (!tree) return std::unexpected(std::move(tree.error()));
  // The copy keeps a caller's changes out of the tree that the cache shares.
  return spec::SpecTree(**tree);
}

store::StoreResult<spec::SpecTree> load_head_spec_tree(store::Tx& tx, const core::Uuid& tenant_id) {
  auto head = render::get_head_spec_tree(render::process_spec_tree_cache(), tx, tenant_id);
  if (!head) return std::unexpected(std::move(head.error()));
  return spec::SpecTree(*head->tree);
}

void apply_spec_overlay(spec::SpecTree& tree, std::span<const store::OverlayContentEntry> overlay) {
  for (const auto& entry : overlay) {
    // Erased even when new content follows, because emplace keeps an entry that is already there.
    // If a path is listed twice, the later entry decides.
    tree.objects.erase(entry.path);
    if (!entry.content) continue;
    auto parsed = spec::parse_spec_file(entry.path, *entry.content);
    if (!parsed) {
      // The earlier version is already erased here, so an unreadable file is missing from the tree
      // instead of showing its old content.
      logger().warn("a change set file does not read; left out", {{"path", entry.path}});
      continue;
    }
    tree.objects.emplace(entry.path,
                         std::make_shared<const spec::SpecObjectFile>(std::move(*parsed)));
  }
  spec::rebuild_spec_object_index(tree);
}

}  // namespace td::api::common
