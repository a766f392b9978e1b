#include "td-api/mgmt/secrets/spec_tree.hpp"

#include <memory>

#include "td-core/log.hpp"
#include "td-spec/file/read.hpp"
#include "td-store/spec.hpp"

namespace td::api::mgmt::secrets {

store::StoreResult<spec::SpecTree> load_head_spec_tree(store::Tx& tx, const core::Uuid& tenant_id) {
  spec::SpecTree tree;
  auto head = store::select_head_revision_id(tx, tenant_id);
  if (!head) return std::unexpected(std::move(head.error()));
  if (!*head) return tree;
  auto files = store::select_spec_files_at_revision(tx, tenant_id, **head);
  if (!files) return std::unexpected(std::move(files.error()));
  for (auto& file : *files) {
    auto parsed = spec::parse_spec_file(file.path, file.content);
    if (!parsed) {
      static const log::Logger logger("td_api::secrets");
      logger.warn("a stored spec file does not read; left out",
                  {{"path", file.path}, {"revision", **head}});
      continue;
    }
    tree.objects.emplace(file.path,
                         std::make_shared<const spec::SpecObjectFile>(std::move(*parsed)));
  }
  spec::rebuild_spec_object_index(tree);
  return tree;
}

}  // namespace td::api::mgmt::secrets
