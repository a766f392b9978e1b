#pragma once
// Exploration sessions: opening one on a runner, the caller's open
// sessions, one action on a session, and closing it.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-core/api/explore.hpp"

namespace td::api::mgmt::explore {

// A fragment holds at most this many bytes.
inline constexpr std::size_t FRAGMENT_LIMIT = 65'536;

boost::asio::awaitable<common::HandlerAnswer> open_explore_session(auth::TenantAuth auth,
                                                                   api::OpenBody body);
common::HandlerAnswer list_explore_sessions(auth::TenantAuth& auth);
boost::asio::awaitable<common::HandlerAnswer> do_explore_action(auth::TenantAuth auth,
                                                                std::string id, api::DoBody body);
common::HandlerAnswer stop_explore_session(auth::TenantAuth& auth, std::string_view id);

}  // namespace td::api::mgmt::explore
