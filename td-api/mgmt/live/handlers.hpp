#pragma once
// The live-view operations: open or join a view, read it, read its latest
// picture. The event stream is in stream.hpp.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-core/api/live_views.hpp"
#include "td-core/uuid.hpp"
#include "td-store/live.hpp"

namespace td::api::mgmt::live {

// Seconds a view stays open after an opening, a join or a stream's step.
inline constexpr double WATCH_SECONDS = 30.0;
inline constexpr std::chrono::seconds SESSION_WAIT{5};
inline constexpr std::chrono::milliseconds SESSION_WAIT_STEP{100};

// No runner text, or the text is the host name (ASCII letters in any case)
// or the runner's id in lower-case hyphenated form.
bool runner_matches(const std::optional<std::string>& runner, const core::Uuid& runner_id,
                    std::string_view host_name);

// "{kind} {target} on {host}" and " ({test})" when the view names a test.
std::string describe_open_live_view(const store::LiveView& view, std::string_view host_name);

// The detail of the 429: "10 live views of this tenant are open, the most
// at once; " and the views the caller may watch or that none is.
std::string too_many_detail(const std::vector<std::string>& watchable);

boost::asio::awaitable<common::HandlerAnswer> open_live_view(auth::TenantAuth auth,
                                                             LiveViewRequest body);
common::HandlerAnswer get_live_view(auth::TenantAuth& auth, const core::Uuid& id);
common::HandlerAnswer get_live_view_frame(auth::TenantAuth& auth, const core::Uuid& id);

}  // namespace td::api::mgmt::live
