#pragma once
// Closing a change set without merging it: the author or an administrator
// ends it; its files, reviews and validation stay readable, its per-agent
// impact rows and staged secret values go.

#include <string_view>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"

namespace td::api::mgmt::change_sets {

// 204 on success.
common::HandlerAnswer close_change_set(auth::TenantAuth& auth, std::string_view ref);

}  // namespace td::api::mgmt::change_sets
