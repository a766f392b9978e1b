#pragma once
// Parsed spec trees read in the caller's transaction: the tenant's head
// revision, any revision, and a revision with a change set's files laid
// over it. Revisions come from the process's shared tree cache
// (td-render/reconcile/tree_cache.hpp); these give a copy of their own to
// callers that change the tree or keep it by value.

#include <span>

#include "td-core/result.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/spec_overlay.hpp"

namespace td::api::common {

// Every file valid at the revision, parsed. A stored file that no longer
// parses fails the load.
store::StoreResult<td::spec::SpecTree> load_spec_tree_at(store::Tx& tx, const core::Uuid& tenant_id,
                                                         std::int64_t revision_id);

// The head revision's tree; empty when the tenant has no revision.
store::StoreResult<td::spec::SpecTree> load_head_spec_tree(store::Tx& tx,
                                                           const core::Uuid& tenant_id);

// The tree with each overlay path replaced by its content, or removed
// where the overlay deletes it; the index rebuilt.
void apply_spec_overlay(td::spec::SpecTree& tree,
                        std::span<const store::OverlayContentEntry> overlay);

}  // namespace td::api::common
