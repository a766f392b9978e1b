/*
 * Checks for rollout requests: whether the caller may write rollouts, whether a target revision
 * can be used, and whether the caller may perform an action on a set of hosts. A denied permission
 * becomes a 403 and an unusable revision a validation error, while failures of the underlying
 * reads and authorization calls are passed on unchanged.
 */
#include "td-api/mgmt/rollouts/checks.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "td-api/auth/checks.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-core/enum_text.hpp"
#include "td-render/reconcile/context.hpp"
#include "td-spec/objects/json_form.hpp"
#include "td-spec/objects/secret.hpp"
#include "td-store/spec.hpp"

namespace td::api::mgmt::rollouts {

td::Result<void, ApiError> require_rollout_write(const auth::TenantAuth& auth) {
  auto allowed = auth::check_authz_allowed(auth, auth::Action::rollout_write,
                                           authz::AuthzResource::tenant_data());
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  if (!*allowed) return std::unexpected(make_api_error(403, "authz.denied", "needs role operator"));
  return {};
}

std::vector<std::string> find_absent_secret_refs(const spec::SpecTree& examined,
                                                 const spec::SpecTree& latest) {
  // The set holds a Secret's name once however many objects refer to it, and its order carries
  // over to the returned list.
  std::set<std::string, std::less<>> referenced;
  for (const auto& [path, file] : examined.objects)
    spec::collect_secret_refs(spec::spec_object_spec_to_json(file->object.spec), referenced);
  std::vector<std::string> absent;
  for (const auto& name : referenced)
    if (!spec::find_spec_object(latest, core::SpecKind::Secret, name)) absent.push_back(name);
  return absent;
}

// `word` is the prefix of the validation error codes. On success the head is returned, so the
// caller need not load it again.
td::Result<render::HeadSpecTree, ApiError> check_target_revision(store::Tx& tx,
                                                                 const core::Uuid& tenant_id,
                                                                 std::string_view word,
                                                                 std::int64_t revision) {
  auto& cache = render::process_spec_tree_cache();
  auto head = db(render::get_head_spec_tree(cache, tx, tenant_id));
  if (!head) return std::unexpected(std::move(head.error()));
  auto unknown = [&] {
    return make_validation_error_with_detail(fmt::format("{}.unknown_revision", word),
                                             fmt::format("revision {} does not exist", revision),
                                             {});
  };
  // Numbers outside 1 to the head are refused before the revision row is queried; with the head at
  // 3, both 0 and 4 fail here.
  if (revision < 1 || revision > head->revision) return std::unexpected(unknown());
  auto row = db(store::select_spec_revision(tx, tenant_id, revision));
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(unknown());
  auto tree = db(render::get_spec_tree_at_revision(cache, tx, tenant_id, revision));
  if (!tree) return std::unexpected(std::move(tree.error()));
  // Secrets are looked up in the head, not in the target: if revision 2 refers to a Secret that
  // revision 3 removed, choosing 2 is refused.
  auto absent = find_absent_secret_refs(**tree, *head->tree);
  if (!absent.empty())
    return std::unexpected(make_validation_error_with_detail(
        fmt::format("{}.unknown_secret", word),
        fmt::format("revision r{} references Secrets absent at the latest revision r{}: {}",
                    revision, head->revision, fmt::join(absent, ", ")),
        {}));
  return std::move(*head);
}

// The labels are part of the resource because a role binding may select hosts by them.
authz::AuthzResource host_resource(const store::HostRecord& host) {
  return authz::AuthzResource::host(host.id, host.owner_team_id,
                                    render::labels_from_json(host.labels));
}

// One denied host refuses the whole set. The message gives the count and the first denied host's
// name, which is found by position, so `resources` must keep the order of `hosts`.
td::Result<void, ApiError> authorize_rollout_hosts(const auth::TenantAuth& auth,
                                                   auth::Action action,
                                                   std::span<const store::HostRecord> hosts) {
  std::vector<authz::AuthzResource> resources;
  resources.reserve(hosts.size());
  for (const auto& host : hosts) resources.push_back(host_resource(host));
  auto denied = auth::check_authz_allowed_for_resource(auth, action, resources);
  if (!denied) return std::unexpected(std::move(denied.error()));
  if (denied->empty()) return {};
  return std::unexpected(make_api_error_with_detail(
      403, "authz.denied",
      fmt::format("{} denied on {} of {} hosts (e.g. {})", core::enum_text(action), denied->size(),
                  hosts.size(), hosts[denied->front()].name)));
}

}  // namespace td::api::mgmt::rollouts
