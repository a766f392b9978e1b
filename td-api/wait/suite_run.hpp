#pragma once
// The long poll of a suite-run read with `wait`: held back until the run
// is finished (its id is published on "agent_actions" when it just became
// finished), the run is gone, or the wait is over. The management route
// that answers the run record calls it between its first read and the
// loading of the record.

#include <chrono>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "td-api/error.hpp"
#include "td-core/result.hpp"
#include "td-core/uuid.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::wait {

inline constexpr std::chrono::seconds SUITE_RUN_MAX_WAIT{60};

// The `wait` query parameter: a duration of at most 60 s (exactly 60 s is
// accepted); otherwise 400 "invalid_query", "wait {} is not a duration up
// to 60s" with the text as sent.
td::Result<std::chrono::nanoseconds, ApiError> parse_suite_run_wait(std::string_view text);

// Re-reads the run after every wake-up of its id and once at the deadline
// (now plus `wait`); ends when the run is finished or gone, or at the
// deadline. Holds no transaction between reads. Errors: database errors.
boost::asio::awaitable<td::Result<void, ApiError>> await_suite_run_finished(
    const std::shared_ptr<state::AppState>& state, const core::Uuid& tenant_id,
    const core::Uuid& run_id, std::chrono::nanoseconds wait);

}  // namespace td::api::wait
