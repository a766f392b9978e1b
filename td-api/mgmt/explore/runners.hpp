#pragma once
// The exploration runners a caller may use, and the pairing code that
// lends the caller's own computer as a personal runner.

#include <cstdint>
#include <map>
#include <vector>

#include <boost/json/array.hpp>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/mgmt/explore/exchange.hpp"
#include "td-core/time.hpp"

namespace td::api::mgmt::explore {

inline constexpr std::chrono::seconds PAIRING_LIFETIME{600};

// One record per candidate, in candidate order: id, name, paired, online
// (seen strictly after `online_after`), sessions, open_sessions, desktop,
// drained, last_seen_at.
boost::json::array build_explore_runner_items(
    const std::vector<ExploreRunnerCandidate>& candidates,
    const std::map<core::Uuid, std::int64_t>& open_sessions, core::Timestamp online_after);

common::HandlerAnswer list_explore_runners(auth::TenantAuth& auth);
common::HandlerAnswer create_explore_pairing(auth::TenantAuth& auth);

// "taldrin-agent explore --server-url <url without trailing slashes> --pair <code>".
std::string pairing_command(std::string agent_url, std::string_view code);

}  // namespace td::api::mgmt::explore
