#pragma once
// A connection's runs, newest first, a page at a time: the cursor is the
// last run's id (run ids ascend with creation time), so runs stored while
// a client pages never shift the pages that follow.

#include <optional>
#include <string_view>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/error.hpp"
#include "td-core/api/page.hpp"
#include "td-core/result.hpp"
#include "td-core/uuid.hpp"

namespace td::api::mgmt::connections {

// 50 runs without `limit`, at most 200.
inline constexpr core::api::PageBounds RUN_PAGE_BOUNDS{50, 200};

// The run id a cursor carries; none without a cursor, 400
// "invalid_cursor" "invalid cursor" for one that is no UUID in any of its
// text forms.
td::Result<std::optional<core::Uuid>, ApiError> parse_list_cursor(const core::api::PageQuery& page);

common::HandlerAnswer list_connection_runs(auth::TenantAuth& auth, std::string_view id,
                                           const core::api::PageQuery& page);

}  // namespace td::api::mgmt::connections
