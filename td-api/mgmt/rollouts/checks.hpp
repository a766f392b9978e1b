#pragma once
// Checks that creating a rollout and pinning agents share: whether a
// revision may be delivered, whether the caller may operate on the hosts a
// change reaches, and the write permission on rollouts as a whole.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/error.hpp"
#include "td-authz/engine.hpp"
#include "td-core/result.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-store/inventory.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::mgmt::rollouts {

// rollout.write on the tenant's data; denied is 403 "needs role operator".
td::Result<void, ApiError> require_rollout_write(const auth::TenantAuth& auth);

// The Secret names that the examined tree's objects reference through
// "secretRef" and that the latest tree has no Secret object for; sorted,
// each once.
std::vector<std::string> find_absent_secret_refs(const spec::SpecTree& examined,
                                                 const spec::SpecTree& latest);

// Whether `revision` may be delivered: it is one of the tenant's revisions
// up to the head, and every Secret it references still exists at the head.
// `word` names the area of the refusal codes ("rollout", "pin"). Gives the
// head revision and its tree.
td::Result<render::HeadSpecTree, ApiError> check_target_revision(store::Tx& tx,
                                                                 const core::Uuid& tenant_id,
                                                                 std::string_view word,
                                                                 std::int64_t revision);

// The action on every host, all asked at once; a denial is 403 naming how
// many of the hosts were denied and the first of them.
td::Result<void, ApiError> authorize_rollout_hosts(const auth::TenantAuth& auth,
                                                   auth::Action action,
                                                   std::span<const store::HostRecord> hosts);

// A host as the authorization policies see it: id, owner team and labels.
authz::AuthzResource host_resource(const store::HostRecord& host);

}  // namespace td::api::mgmt::rollouts
