#pragma once
// What every operation of the exploration area shares: the runners a caller
// may use and the choice among them, the session record of an answer, the
// errors of the area, and the exchange of one request with a runner (write
// it, commit with the audit event, wait for the answer outside any
// transaction).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/error.hpp"
#include "td-core/result.hpp"
#include "td-store/agents_list.hpp"
#include "td-store/explore.hpp"

namespace td::api::mgmt::explore {

inline constexpr std::chrono::seconds SESSION_IDLE{600};
inline constexpr std::chrono::seconds SESSION_LIFETIME{1800};
inline constexpr std::chrono::seconds OPEN_WAIT{60};
inline constexpr std::chrono::seconds DO_WAIT{60};
inline constexpr std::chrono::seconds RUNNER_ONLINE{180};
inline constexpr std::size_t PAIRED_CANDIDATE_LIMIT = 50;
inline constexpr std::size_t SHARED_CANDIDATE_LIMIT = 200;

// One runner the caller may use.
struct ExploreRunnerCandidate {
  store::AgentPageRow row;
  std::int64_t free_slots = 0;
  bool paired = false;
};

// The runners paired by the caller (at most 50), then the shared runners on
// hosts where the caller may host.explore (at most 200); each list in the
// agent list's default order. Only approved, unquarantined taldrin-agent
// instances whose facts hold explore sessions above 0; `online_only` keeps
// those seen within 3 minutes, `desktop` those with a desktop for tests, a
// non-blank `runner` those whose host name (any letter case) or agent
// instance id (exactly) is the trimmed reference.
td::Result<std::vector<ExploreRunnerCandidate>, ApiError> list_explore_runner_candidates(
    const auth::TenantAuth& auth, store::Tx& tx, const std::optional<std::string>& runner,
    bool online_only, bool desktop);

// The runner an opening or a trial uses: the caller's own paired runners
// first, then more free slots, then the smaller host name; or the 409 that
// tells why there is none.
td::Result<ExploreRunnerCandidate, ApiError> choose_explore_runner(
    const auth::TenantAuth& auth, store::Tx& tx, const std::optional<std::string>& runner,
    bool desktop);

// The facts' explore sessions as an integer; 0 when absent, not an
// integer or beyond a signed 64-bit integer.
std::int64_t explore_sessions_of(const boost::json::value& facts);
// The boolean at /explore/desktop of the facts is true.
bool agent_explores_desktop(const boost::json::value& facts);

// The best of the candidates with a free slot: paired first, then more
// free slots, then the smaller host name; the later one on a full tie.
// Absent when none has a free slot.
std::optional<std::size_t> pick_explore_runner(const std::vector<ExploreRunnerCandidate>& list);

// The host name of the runner, the empty text when the tenant has no such
// agent.
td::Result<std::string, ApiError> load_runner_host_name(store::Tx& tx, const core::Uuid& tenant,
                                                        const core::Uuid& runner);

// The session record of an answer (id, runner, start_url, allow_hosts,
// app, created_at, last_used_at, expires_at).
boost::json::object explore_session_view(const store::ExploreSession& session,
                                         std::string_view runner_name);

// {"session": view} followed by the members of the answer object.
boost::json::object explore_observation(boost::json::object session_view,
                                        const boost::json::value& answer);

// 422 "explore.invalid" with one diagnostic of the same code and message.
ApiError explore_invalid_error(std::string message);
// 502 "explore.runner_error" when the answer is an object whose "error" is
// a text.
std::optional<ApiError> runner_answer_error(const boost::json::value& answer);
// 410 "explore.closed" "the session ended (<reason, or closed>)".
ApiError explore_closed_error(const std::optional<std::string>& reason);

// The wait for the answer of a committed request.
boost::asio::awaitable<td::Result<boost::json::value, ApiError>> await_runner_answer(
    const auth::TenantAuth& auth, const core::Uuid& request_id, std::chrono::nanoseconds bound);

// Closes the session with the reason in a transaction of its own.
td::Result<void, ApiError> close_session_alone(const auth::TenantAuth& auth,
                                               const core::Uuid& session_id,
                                               std::string_view reason);

// The session read in a transaction of its own; absent when it is gone.
td::Result<std::optional<store::ExploreSession>, ApiError> reread_session(
    const auth::TenantAuth& auth, const core::Uuid& session_id);

}  // namespace td::api::mgmt::explore
