/*
 * Builds spec trees from stored files and lays a change set's entries over them. A head load
 * resolves the tenant's revision id and hands it to the load by revision, which parses file by
 * file. Both the load and the overlay finish by rebuilding the object index, since each has
 * changed the objects it is built from.
 */
#include "td-api/mgmt/secrets/spec_tree.hpp"

#include <memory>

#include "td-core/log.hpp"
#include "td-spec/file/read.hpp"
#include "td-store/spec.hpp"

namespace td::api::mgmt::secrets {

namespace {

const log::Logger& logger() {
  static const log::Logger logger("td_api::secrets");
  return logger;
}

}  // namespace

store::StoreResult<spec::SpecTree> load_spec_tree_at(store::Tx& tx, const core::Uuid& tenant_id,
                                                     std::int64_t revision_id) {
  spec::SpecTree tree;
  auto files = store::select_spec_files_at_revision(tx, tenant_id, revision_id);
  if (!files) return std::unexpected(std::move(files.error()));
  for (auto& file : *files) {
    auto parsed = spec::parse_spec_file(file.path, file.content);
    if (!parsed) {
      // A file that fails to parse costs only its own path; the load still succeeds.
      logger().warn("a stored spec file does not read; left out",
                    {{"path", file.path}, {"revision", revision_id}});
      continue;
    }
    tree.objects.emplace(file.path,
                         std::make_shared<const spec::SpecObjectFile>(std::move(*parsed)));
  }
  spec::rebuild_spec_object_index(tree);
  return tree;
}

store::StoreResult<spec::SpecTree> load_head_spec_tree(store::Tx& tx, const core::Uuid& tenant_id) {
  auto head = store::select_head_revision_id(tx, tenant_id);
  if (!head) return std::unexpected(std::move(head.error()));
  // The outer result carries a store failure, the inner optional a missing head, so having no
  // revision is no error.
  if (!*head) return spec::SpecTree{};
  return load_spec_tree_at(tx, tenant_id, **head);
}

void apply_spec_overlay(spec::SpecTree& tree, std::span<const store::OverlayContentEntry> overlay) {
  for (const auto& entry : overlay) {
    // Erasing first makes an entry without content a deletion, and lets emplace, which never
    // replaces a key, insert the new version.
    tree.objects.erase(entry.path);
    if (!entry.content) continue;
    auto parsed = spec::parse_spec_file(entry.path, *entry.content);
    if (!parsed) {
      logger().warn("a change set file does not read; left out", {{"path", entry.path}});
      continue;
    }
    tree.objects.emplace(entry.path,
                         std::make_shared<const spec::SpecObjectFile>(std::move(*parsed)));
  }
  spec::rebuild_spec_object_index(tree);
}

}  // namespace td::api::mgmt::secrets
