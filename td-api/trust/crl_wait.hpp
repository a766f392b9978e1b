#pragma once
// Work on the blocking pool that may check a client certificate against a
// tenant's trust anchors (agent and connector authentication, enrollment)
// without holding a blocking thread, a database session or a transaction
// while a revocation list is fetched or waited for:
//
//   auto auth = co_await run_blocking_fetching_crls(*state, work);
//
// The work runs once with a CrlDeferral current, which fetches and waits
// for nothing. If a check found lists that this caller is to fetch (one
// caller an anchor), or lists that another caller is fetching for an
// anchor that has none of an earlier fetch, that run's answer is dropped
// (the checks end it before any write). The caller's lists are then
// fetched at once, each on an outside-call thread of its own, shared out
// by tenant (td-api/state/outside_calls.hpp; the tenant's fetches are one
// caller there), so that its wait is that of the slowest list, not of all
// of them in turn; the others' fetches are waited for, suspended, until
// they end. The work then runs once more with the cache's lists as they
// are: its answer is the caller's, as any other caller's (a failed fetch
// leaves the lists it had, as a refresh does). A fetch that could not run
// (the tenant's fetches queued in full, no thread free in time, the server
// stopping) counts as a failed one: the check decides with the last good
// lists, or none.

#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "td-api/error.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/state/fair_work.hpp"
#include "td-api/state/outside_calls.hpp"
#include "td-api/trust/anchors.hpp"
#include "td-api/trust/crl.hpp"
#include "td-core/result.hpp"

namespace td::api {

// What a deferred run left: its fetches made on outside-call threads, all
// at once, and the other callers' fetches it needs waited for. Afterwards
// nothing is noted in the deferral.
boost::asio::awaitable<void> settle_crl_deferral(const state::AppState& state,
                                                 CrlDeferral& deferral);

// `work` by reference, a named object of the caller (see
// td-api/state/fair_work.hpp); it returns a td::Result<T, ApiError>.
// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking_fetching_crls(
    const state::AppState& state, F& work) {
  CrlDeferral deferral;
  deferral.start_within = state::OUTSIDE_CALL_WAIT;
  auto deferring = [&] {
    CrlDeferral::Scope scope(deferral, CrlDeferral::Mode::defer);
    return work();
  };
  auto first = co_await state::run_blocking(*state.blocking, deferring);
  if (deferral.wanted.empty() && deferral.awaited.empty()) co_return first;

  co_await settle_crl_deferral(state, deferral);

  // The second run notes nothing: it takes the lists as they are now.
  auto cached = [&] {
    CrlDeferral::Scope scope(deferral, CrlDeferral::Mode::cached);
    return work();
  };
  co_return co_await state::run_blocking(*state.blocking, cached);
}
#pragma GCC diagnostic pop

}  // namespace td::api
