#pragma once
// Running a released monitor now on its runners, or one of them: each run
// goes to its runner as an exploration request; the dispatch is committed
// before the waits begin, all runners are waited for together (the
// monitor's timeout plus 60 s, at most 120 s), and each runner's outcome is
// answered in runner order. A runner that never answers is "unreachable"
// and its session is closed.

#include <chrono>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-core/api/tests.hpp"

namespace td::api::mgmt::targets {

// How long to wait for the runners: a readable timeout of at most 60 s
// plus 60 s, else 120 s.
std::chrono::seconds run_now_wait_limit(const std::optional<std::string_view>& timeout);

// One runner's answer as a result: {"result", "message", "run_id",
// "duration_ms"}.
boost::json::object read_run_answer(const boost::json::value& answer);

boost::asio::awaitable<common::HandlerAnswer> run_monitor_now(auth::TenantAuth auth,
                                                              std::string_view name,
                                                              const api::RunNowBody& body);

}  // namespace td::api::mgmt::targets
