#pragma once
// A change set's overlay: applying a batch of file writes (hash checks,
// path rules, canonical form, the edit right under the old and the new
// owner team) and listing the overlay as answers show it.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/error.hpp"
#include "td-api/mgmt/change_sets/records.hpp"
#include "td-core/api/change_set_records.hpp"
#include "td-core/diagnostic.hpp"
#include "td-core/result.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/spec_change_sets.hpp"

namespace td::api::mgmt::change_sets {

// `spec.edit` on the path under each owner team named (by slug), or once
// without a team when none is: 403 authz.denied "not allowed to edit
// <path>" at the first refusal.
td::Result<void, ApiError> authorize_change_set_paths(
    const auth::TenantAuth& auth, std::string_view path,
    std::span<const std::optional<std::string>> owners);

// Writes the batch in the caller's transaction, which it never commits, so
// the first failing change leaves nothing behind. Every change is checked
// against the overlay as it was before the batch. Gives the findings of
// the files that do not parse (those are stored as given).
td::Result<std::vector<core::Diagnostic>, ApiError> apply_change_set_file_changes(
    const auth::TenantAuth& auth, store::Tx& tx, const store::ChangeSetRecord& change_set,
    std::span<const FileChange> changes);

// The overlay in path order; contents only when asked for and present.
td::Result<std::vector<ChangeSetFile>, ApiError> load_change_set_files(
    store::Tx& tx, const core::Uuid& tenant_id, const core::Uuid& change_set_id,
    bool include_content);

// The findings of the base tree with the overlay's parsing files laid over
// it; files that do not parse keep their base version.
td::Result<std::vector<core::Diagnostic>, ApiError> validate_overlay_tree(
    const auth::TenantAuth& auth, store::Tx& tx, const store::ChangeSetRecord& change_set);

}  // namespace td::api::mgmt::change_sets
