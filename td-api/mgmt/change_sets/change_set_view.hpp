#pragma once
// What every change-set handler shares: finding a change set by its
// reference, its entity tag, the external-reference rule, and the record
// answers show (with its requirements evaluated against the reviews).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "td-api/error.hpp"
#include "td-api/views/actors.hpp"
#include "td-core/api/change_set_records.hpp"
#include "td-core/result.hpp"
#include "td-core/uuid.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/spec_change_sets.hpp"

namespace td::api::mgmt::change_sets {

// The number a reference names: "CS-" prefixes (any number of them), an
// optional sign, decimal digits within 64 bits; none for anything else.
std::optional<std::int64_t> change_set_number_of(std::string_view ref);

// A uuid, or a number with an optional "CS-" prefix; another tenant's
// change set is never found. `lock` keeps the row locked until the
// transaction ends.
td::Result<store::ChangeSetRecord, ApiError> load_change_set_by_ref(store::Tx& tx,
                                                                    const core::Uuid& tenant_id,
                                                                    std::string_view ref,
                                                                    bool lock);

// 24 lower-case hex digits, unquoted: changes with the digest and with
// every write of the row (updated_at).
std::string compute_change_set_etag(const store::ChangeSetRecord& row);

// The reference trimmed of Unicode white space: 1 to 200 characters, none a
// control character; else 400 change_set.external_ref.
td::Result<std::string, ApiError> validate_external_ref(std::string_view text);

struct RequirementsView {
  std::vector<ApprovalRequirement> requirements;
  bool approved = false;
};

// One stored requirement as answers show it, not yet judged against any
// review (`satisfied` false, no approvers).
ApprovalRequirement build_approval_requirement(const StoredReq& req, bool four_eyes);

// The stored requirements judged by each reviewer's latest review at the
// current digest. A `requirements` column that does not read is an
// internal error naming the change set.
td::Result<RequirementsView, ApiError> change_set_view_requirements(
    const store::ChangeSetRecord& row, std::span<const store::ChangeSetReviewRecord> reviews,
    const views::ActorMap& actors);

// The record of one row from what was loaded for it: its reviews (in
// created_at, id order), actors naming its author and reviewers, and the
// number of paths in its overlay.
td::Result<ChangeSet, ApiError> build_change_set_view(
    const store::ChangeSetRecord& row, std::span<const store::ChangeSetReviewRecord> reviews,
    const views::ActorMap& actors, std::size_t files_changed);

// The record of one row: three statements (reviews, actors, overlay).
td::Result<ChangeSet, ApiError> summarize_change_set_validation(store::Tx& tx,
                                                                const core::Uuid& tenant_id,
                                                                const store::ChangeSetRecord& row);

// The records of a page of rows, in their order: three statements for the
// whole page (none for no rows).
td::Result<std::vector<ChangeSet>, ApiError> summarize_change_sets(
    store::Tx& tx, const core::Uuid& tenant_id, std::span<const store::ChangeSetRecord> rows);

}  // namespace td::api::mgmt::change_sets
