#pragma once
// Putting a change set up for review: only the content the caller saw,
// only with a passing validation of exactly that content, and only by a
// caller who may make every change it carries.

#include <string_view>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/error.hpp"
#include "td-api/mgmt/change_sets/errors.hpp"
#include "td-core/api/change_sets.hpp"
#include "td-core/result.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/spec_change_sets.hpp"

namespace td::api::mgmt::change_sets {

// The row's digest as lower-case hexadecimal compared with `expected`
// exactly (upper case differs): DigestMismatch.
ChangeSetResult<void> check_change_set_digest(const store::ChangeSetRecord& row,
                                              std::string_view expected);

// NotValidated unless the stored validation passed for the current digest;
// it carries the stored findings (none when they do not read).
ChangeSetResult<void> check_change_set_validated(const store::ChangeSetRecord& row);

// The caller against what the change set changes: spec.edit on every
// overlay path (owner at the base and after the change), secret.write on
// every Secret it adds, changes or deletes (its owner team), and
// host.configure on every host of its stored impact set (written by the
// validation of the current digest). The first refusal is 403
// authz.denied with its message. Submit judges by this only on a server
// without the merge workflow, whose own check of the change stands
// otherwise.
td::Result<void, ApiError> authorize_change_set_effect(const auth::TenantAuth& auth, store::Tx& tx,
                                                       const store::ChangeSetRecord& row);

// 200 with the change set, now in review.
common::HandlerAnswer submit_change_set(auth::TenantAuth& auth, std::string_view ref,
                                        const SubmitBody& body);

}  // namespace td::api::mgmt::change_sets
