#pragma once
// Work that waits on an outside party, run for one caller on the state's
// outside-call threads (td-api/state/outside_calls.hpp) and awaited without
// holding the caller's thread:
//
//   auto answer = co_await state::run_outside(state, flow, [&] { return fetch(...); });
//
// The work returns a td::Result<T, ApiError>; when it could not run (its
// caller's or tenant's queue full, no thread by its deadline, the server
// stopping) the answer is 503 "overloaded" with a retry-after, its detail
// saying which (outside_call_refusal_text).

#include <chrono>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "td-api/error.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/state/fair_work.hpp"
#include "td-api/state/outside_calls.hpp"

namespace td::api::state {

// Why an outside call could not run: "too many outside calls of this
// caller, or of its tenant, are waiting to run" (its queue, or its
// tenant's, full), "no thread for outside calls came free in time for this
// caller's call", "the server is stopping its outside calls".
std::string_view outside_call_refusal_text(core::WorkRefusal refusal);

// The caller's refusal when its outside call could not run: 503
// "overloaded" with that text and a retry-after.
ApiError outside_call_refused(core::WorkRefusal refusal);

// The arguments by reference and named, as run_fair's.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_outside(const AppState& state,
                                                            const core::WorkFlow& flow,
                                                            F&& work) {
  using R = std::invoke_result_t<F&>;
  const auto deadline = core::FairWorkPool::Clock::now() + OUTSIDE_CALL_WAIT;
  auto job = [&](std::size_t) -> R { return work(); };
  auto ran = co_await run_fair_for(*state.outside_calls, flow, deadline, job);
  if (!ran) co_return R(std::unexpected(outside_call_refused(ran.error())));
  co_return std::move(*ran);
}

}  // namespace td::api::state
