#pragma once
// The tenant-wide inputs of every rendering of one pass: the Secret rules of
// the head revision (whatever revision is rendered: a change set or an old
// pinned revision gets the reviewed head's grants), the newest enabled
// version of each Secret and the newest version of each target set.

#include <map>
#include <string>
#include <string_view>

#include "td-core/uuid.hpp"
#include "td-render/lib.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-spec/compose/effective.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/targets.hpp"

namespace td::render {

using TargetSetContents = std::map<std::string, SharedTargetSetContent, std::less<>>;

// The newest version of every target set, decoded once per process: a
// steady tenant reads no content. A version whose row is gone meanwhile is
// left out; one that does not decode fails with "target set <name> v<n>:
// <cause>".
store::StoreResult<TargetSetContents> load_target_set_versions(SpecTreeCache& cache, store::Tx& tx,
                                                               const core::Uuid& tenant);

spec::TargetSetVersions to_target_set_versions(const TargetSetContents& contents);

// A stored member as templates read it: texts as they are, numbers and
// booleans in their JSON form.
spec::Target to_spec_target(const store::Endpoint& endpoint);

store::StoreResult<RenderInputs> load_render_inputs(SpecTreeCache& cache, store::Tx& tx,
                                                    const core::Uuid& tenant);

}  // namespace td::render
