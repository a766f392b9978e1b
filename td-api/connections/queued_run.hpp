#pragma once
// The handler of the queued operation "connection.run" that the scheduler
// and the run-now endpoint leave: it finds the connection and hands the
// run to the kind's driver, outside any transaction of its own, then
// answers the operation's result (success) or error (failure) value.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "td-api/error.hpp"
#include "td-store/operations.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::connections {

inline constexpr std::string_view CONNECTION_RUN_OPERATION = "connection.run";

// {"type": "about:blank", "title", "status", "code", "detail" (null when
// none)}: an error as an operation's value, without diagnostics.
boost::json::value api_error_problem_value(const ApiError& error);

// The params' member `trigger` when it is a text, else "schedule".
std::string queued_run_trigger(const boost::json::value& params);

// Blocking. Succeeds with {"state": "up_to_date"} when the run found
// nothing to do, or {"run": id, "state": state} for a run stored in any
// state but "failed"; fails with the run's failure ("connection.unavailable",
// 502), with the problem value of the driver's or the lookup's error, or
// with {"title": ..., "status": ...} for an operation without tenant, with
// an object id that is no UUID, or whose connection is gone. A driver's
// error is also recorded as a failed run with the error's detail, or its
// title without one, as the run's error; but not a 404 (the connection is
// gone) nor 409 "connection.kind" (a kind that does not run on demand).
store::OperationOutcome run_queued_connection(state::AppState& state,
                                              const store::ClaimedOperation& operation);

}  // namespace td::api::connections
