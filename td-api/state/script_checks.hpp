#pragma once
// Synchronous work that checks users' scripts (validation deep inside a
// preview, a change set's validation, a suite run's start), run so that
// neither a shared thread nor a database connection waits for a script
// check worker. The work runs on the blocking pool with the thread's
// script check answers installed (td-runner/check/answers.hpp); when it
// asked for checks it has no answers for, its result is thrown away, its
// thread and connection go back, and the request's coroutine, suspended
// and holding no thread, has those checks made on the application's
// script check pool under the caller's flow; then the work runs again with
// the answers. Work that asks for no check runs once, as with
// run_blocking.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "td-api/state/app_state.hpp"
#include "td-core/fair_work_pool.hpp"
#include "td-runner/check/answers.hpp"
#include "td-runner/check/pool.hpp"

namespace td::api::state {

// How long a check may wait for a worker before the answer is that the
// checks are busy. Each tenant's turn comes after at most one check per
// worker (a check ends at its limit, a few seconds), so this is several
// turns of waiting even with many tenants' checks queued, and short of
// the time a person or a client waits for an answer.
inline constexpr std::chrono::seconds SCRIPT_CHECK_WAIT{10};
// Passes of the work at most: one that finds the checks it needs, one with
// their answers, and one more when the data changed in between and it
// needed other checks; then the checks count as busy.
inline constexpr std::size_t SCRIPT_CHECK_PASSES = 3;

// Makes the checks on the pool for `flow`, at most SCRIPT_CHECKS_IN_FLIGHT
// of them queued at a time, each waiting for a worker at most
// SCRIPT_CHECK_WAIT, and records their answers. Nothing when every check
// was made, else why one was not (no further one is queued then).
boost::asio::awaitable<std::optional<core::WorkRefusal>> make_script_checks(
    runner::ScriptCheckPool& pool, const core::WorkFlow& flow,
    std::vector<runner::ScriptCheckRequest> requests, runner::ScriptCheckAnswers& answers);

// `work()` on `blocking` in passes with the answers of its script checks
// made on `checks` (null: the checks run in the work's thread, as in a
// process without workers); its result, or why its checks were not made.
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, core::WorkRefusal>>
run_blocking_with_script_checks(const BlockingPool& blocking,
                                std::shared_ptr<runner::ScriptCheckPool> checks,
                                const core::WorkFlow& caller_flow, F work) {
  using R = std::invoke_result_t<F&>;
  const core::WorkFlow flow = caller_flow;
  if (!checks) co_return co_await run_blocking(blocking, std::move(work));
  runner::ScriptCheckAnswers answers;
  for (std::size_t pass = 1;; ++pass) {
    std::vector<runner::ScriptCheckRequest> asked;
    std::optional<R> out = co_await run_blocking(blocking, [&]() -> std::optional<R> {
      runner::ScriptCheckAnswersScope scope(answers);
      R result = work();
      if (!answers.pending()) return result;
      asked = answers.take_asked();
      return std::nullopt;
    });
    if (out) co_return std::move(*out);
    if (pass >= SCRIPT_CHECK_PASSES) co_return std::unexpected(core::WorkRefusal::timed_out);
    if (auto refused = co_await make_script_checks(*checks, flow, std::move(asked), answers))
      co_return std::unexpected(*refused);
  }
}

}  // namespace td::api::state
