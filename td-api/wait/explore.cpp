/*
 * Waits for a runner's answer by reading the request's row again between sleeps. The shorter
 * overload adds the default pickup window and calls the longer one, which gives a check to
 * wait_with_deadline. Each run of the check reads the row in a short transaction on the blocking
 * pool, then finishes, fails, or says how long to sleep.
 */
#include "td-api/wait/explore.hpp"

#include <fmt/format.h>

#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/wait/waiter.hpp"
#include "td-store/explore.hpp"

namespace td::api::wait {

namespace asio = boost::asio;

namespace {

using Step = PollStep<boost::json::value>;

}  // namespace

ApiError make_explore_timeout_error(std::chrono::nanoseconds timeout) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  return make_api_error_with_detail(
      504, "explore.timeout",
      fmt::format("the exploration runner did not answer within {} s", seconds));
}

asio::awaitable<td::Result<boost::json::value, ApiError>> await_explore_answer(
    const std::shared_ptr<state::AppState>& state, const core::Uuid& tenant_id,
    const core::Uuid& request_id, std::chrono::nanoseconds timeout) {
  co_return co_await await_explore_answer(state, tenant_id, request_id, timeout,
                                          EXPLORE_PICKUP_WINDOW);
}

asio::awaitable<td::Result<boost::json::value, ApiError>> await_explore_answer(
    const std::shared_ptr<state::AppState>& state, const core::Uuid& tenant_id,
    const core::Uuid& request_id, std::chrono::nanoseconds timeout,
    std::chrono::nanoseconds pickup_window) {
  const Instant start = Clock::now();
  const Instant deadline = start + timeout;
  const Instant pickup_ends = start + pickup_window;
  const auto scope = store::TxScope::tenant(tenant_id);

  // A coroutine lambda that captures by reference: the locals above must live until the wait ends,
  // which the co_await at the bottom ensures.
  auto check = [&](bool last) -> asio::awaitable<CheckResult<boost::json::value>> {
    auto read = co_await state::run_blocking(*state->blocking, [&] {
      return store::transact(state->db, scope, [&](store::Tx& tx) {
        return store::select_explore_request(tx, tenant_id, request_id);
      });
    });
    if (!read) co_return std::unexpected(convert_db_error_to_api_error(read.error()));
    if (!*read) co_return std::unexpected(make_api_error(404, "not_found", "request not found"));
    auto& row = **read;
    if (row.answer) co_return Step::done(std::move(*row.answer));

    // The order of the tests matters. An answer wins over everything, and the pickup test precedes
    // `last`, so a request with both limits at 0 is still withdrawn instead of being left behind
    // by a time-out.
    if (!row.claimed_at && Clock::now() >= pickup_ends) {
      auto deleted = co_await state::run_blocking(*state->blocking, [&] {
        return store::transact(state->db, scope, [&](store::Tx& tx) {
          return store::delete_unclaimed_explore_request(tx, tenant_id, request_id);
        });
      });
      if (!deleted) co_return std::unexpected(convert_db_error_to_api_error(deleted.error()));
      // The count decides, not the row read earlier, because a runner can claim the request
      // between the two transactions.
      if (*deleted == 1) {
        co_return std::unexpected(
            make_api_error(504, "explore.runner_unavailable",
                           "the exploration runner did not pick up the request within 15 s"));
      }
      // A runner claimed it meanwhile: read again at once.
      co_return Step::wait_until(Clock::now());
    }
    if (last) co_return std::unexpected(make_explore_timeout_error(timeout));
    // Without this bound an unclaimed request would sleep on until a wake-up or the deadline.
    if (!row.claimed_at) co_return Step::wait_until(pickup_ends);
    co_return Step::wait();
  };
  co_return co_await wait_with_deadline<boost::json::value>(*state->waiters, request_id, deadline,
                                                            check);
}

}  // namespace td::api::wait
