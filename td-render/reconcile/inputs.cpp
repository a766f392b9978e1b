/*
 * Gathers what the renderings of a tenant have in common: Secret rules, Secret versions and target
 * set contents. load_render_inputs takes the head tree through the cache, reads the current Secret
 * versions and calls load_target_set_versions, then fills the result once all three reads have
 * succeeded. Target set content comes from the cache when the listed version is there; otherwise
 * it is read, converted by to_spec_target and put in the cache as shared content.
 */
#include "td-render/reconcile/inputs.hpp"

#include <vector>

#include "td-core/json_write.hpp"
#include "td-spec/objects/secret.hpp"
#include "td-store/secrets.hpp"

namespace td::render {

spec::Target to_spec_target(const store::Endpoint& endpoint) {
  spec::Target target{endpoint.key, endpoint.address, endpoint.name, {}};
  for (const auto& attr : endpoint.attrs) {
    const auto& value = attr.value();
    // A text is taken without JSON quotes, so the text "80" and the number 80 both become 80.
    // Other values are written as JSON, such as true.
    target.attrs.emplace(std::string(attr.key()), value.is_string()
                                                      ? std::string(value.get_string())
                                                      : core::to_json_text(value));
  }
  return target;
}

store::StoreResult<TargetSetContents> load_target_set_versions(SpecTreeCache& cache, store::Tx& tx,
                                                               const core::Uuid& tenant) {
  auto listed = store::list_latest_target_set_versions(tx, tenant);
  if (!listed) return std::unexpected(std::move(listed.error()));
  TargetSetContents result;
  // These pointers refer to rows in `listed`, which must stay alive and unchanged until the second
  // loop is done.
  std::vector<const store::TargetSetVersion*> missing;
  for (const auto& row : *listed) {
    if (auto hit = cache.find_target_set(tenant, row.name, row.version))
      result.emplace(row.name, std::move(hit));
    else
      missing.push_back(&row);
  }
  for (const auto* row : missing) {
    // Fails with "target set <name> v<n>: <cause>" for content that does
    // not decode.
    auto endpoints = store::select_target_set_version_content(tx, tenant, row->name, row->version);
    if (!endpoints) return std::unexpected(std::move(endpoints.error()));
    // The version was listed but its row is gone by now: the set is left out and the load goes on.
    if (!*endpoints) continue;
    auto content = std::make_shared<TargetSetContent>();
    content->version = row->version;
    content->targets.reserve((*endpoints)->size());
    for (const auto& endpoint : **endpoints) content->targets.push_back(to_spec_target(endpoint));
    // Made const-shared once it is filled, so the cache and the result hold the same object and a
    // later pass gets it without a copy.
    SharedTargetSetContent shared = std::move(content);
    cache.store_target_set(tenant, row->name, shared);
    result.emplace(row->name, std::move(shared));
  }
  return result;
}

// Copies the targets out of the shared contents, so the result does not depend on the cache.
spec::TargetSetVersions to_target_set_versions(const TargetSetContents& contents) {
  spec::TargetSetVersions versions;
  for (const auto& [name, content] : contents)
    versions.set(name, static_cast<std::uint64_t>(content->version), content->targets);
  return versions;
}

store::StoreResult<RenderInputs> load_render_inputs(SpecTreeCache& cache, store::Tx& tx,
                                                    const core::Uuid& tenant) {
  auto head = get_head_spec_tree(cache, tx, tenant);
  if (!head) return std::unexpected(std::move(head.error()));
  auto versions = store::list_current_secret_versions(tx, tenant);
  if (!versions) return std::unexpected(std::move(versions.error()));
  auto target_sets = load_target_set_versions(cache, tx, tenant);
  if (!target_sets) return std::unexpected(std::move(target_sets.error()));

  RenderInputs inputs;
  // Path order: of two files declaring one Secret, the later path wins.
  for (const auto& [path, file] : head->tree->objects) {
    const auto* secret = std::get_if<spec::Secret>(&file->object.spec);
    if (secret == nullptr) continue;
    const auto& name = file->object.metadata.name;
    inputs.secrets.insert_or_assign(
        name, SecretRule{secret->grant, secret->min_assurance == core::Assurance::high});
    // The erase matters when two files declare one Secret: if the earlier one allows unreviewed
    // use and the later one does not, the earlier permission must not outlive the rule it came
    // with.
    if (secret->allow_in_unreviewed)
      inputs.unreviewed_secrets.insert(name);
    else
      inputs.unreviewed_secrets.erase(name);
  }
  // Versions are added without regard to the rules above, so a name can have a version and no
  // rule, or a rule and no version.
  for (const auto& row : *versions)
    inputs.secret_versions.insert_or_assign(row.secret_name,
                                            static_cast<std::uint32_t>(row.version));
  inputs.composition_extras.target_set_versions = to_target_set_versions(*target_sets);
  return inputs;
}

}  // namespace td::render
