#pragma once
// Reviews of a change set: approvals and rejections bound to the digest
// they saw and to the requirements the reviewer acted for, and comments,
// which count for nothing.

#include <string_view>
#include <vector>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/mgmt/change_sets/errors.hpp"
#include "td-core/api/change_sets.hpp"
#include "td-store/spec_change_sets.hpp"

namespace td::api::mgmt::change_sets {

// The stored requirements (none for a null column); a column that does not
// read is a Service error naming the change set.
ChangeSetResult<std::vector<StoredReq>> decode_change_set_requirements(
    const store::ChangeSetRecord& row);

// 200 with every review of the change set, oldest first.
common::HandlerAnswer list_reviews(auth::TenantAuth& auth, std::string_view ref);

// 201 with the new review.
common::HandlerAnswer create_review(auth::TenantAuth& auth, std::string_view ref,
                                    const ReviewBody& body);

}  // namespace td::api::mgmt::change_sets
