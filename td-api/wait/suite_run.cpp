/*
 * Parses the bounded `wait` of a suite-run read, then suspends the request until a fresh read of
 * the run gives a reason to stop. The database reads go through `run_blocking`, while the sleeping
 * between them is done by `wait_with_deadline` on the shared `waiters` registry. Success says only
 * that the wait is over, not why.
 */
#include "td-api/wait/suite_run.hpp"

#include <fmt/format.h>

#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/wait/waiter.hpp"
#include "td-core/duration.hpp"
#include "td-core/text.hpp"
#include "td-store/suite_runs.hpp"

namespace td::api::wait {

namespace asio = boost::asio;

td::Result<std::chrono::nanoseconds, ApiError> parse_suite_run_wait(std::string_view text) {
  auto parsed = core::parse_duration(text);
  if (!parsed ||
      *parsed > core::Duration{static_cast<std::uint64_t>(SUITE_RUN_MAX_WAIT.count()), 0})
    return std::unexpected(make_api_error_with_detail(
        400, "invalid_query",
        fmt::format("wait {} is not a duration up to 60s", core::debug_quote(text))));
  return parsed->to_chrono();
}

asio::awaitable<td::Result<void, ApiError>> await_suite_run_finished(
    const std::shared_ptr<state::AppState>& state, const core::Uuid& tenant_id,
    const core::Uuid& run_id, std::chrono::nanoseconds wait) {
  // Nothing is carried out of the wait: the caller loads the record afresh.
  struct Ended {};
  const Instant deadline = Clock::now() + wait;
  const auto scope = store::TxScope::tenant(tenant_id);
  // Captures by reference, so what it uses must outlive the wait: the locals sit in this
  // coroutine's frame, and the caller has to keep the referenced arguments alive.
  auto check = [&](bool last) -> asio::awaitable<CheckResult<Ended>> {
    auto read = co_await state::run_blocking(*state->blocking, [&] {
      return store::transact(state->db, scope, [&](store::Tx& tx) {
        return store::select_suite_run(tx, tenant_id, run_id);
      });
    });
    if (!read) co_return std::unexpected(convert_db_error_to_api_error(read.error()));
    // The error return above comes before `last`: a failed read at the deadline is still reported
    // as an error.
    if (last || !*read || (*read)->state == store::SuiteRunState::finished)
      co_return PollStep<Ended>::done({});
    co_return PollStep<Ended>::wait();
  };
  auto ended = co_await wait_with_deadline<Ended>(*state->waiters, run_id, deadline, check);
  if (!ended) co_return std::unexpected(std::move(ended.error()));
  co_return td::Result<void, ApiError>{};
}

}  // namespace td::api::wait
