#pragma once
// Work on the blocking pool that may check a client certificate against a
// tenant's trust anchors (agent and connector authentication, enrollment)
// without holding a blocking thread while a revocation list is fetched:
//
//   auto auth = co_await run_blocking_fetching_crls(*state, work);
//
// The work runs once with a CrlDeferral current, which fetches nothing. If
// a check found lists that this caller is to fetch (one caller an anchor:
// the others go on with the current lists), that run's answer is dropped
// (the checks end it before any write), the lists are fetched on an
// outside-call thread, shared out by tenant
// (td-api/state/outside_calls.hpp; the tenant's fetches are one caller
// there), and the work runs once more with the
// cache's lists as they are then: its answer is the caller's, as any other
// caller's (a failed fetch leaves the lists it had, as a refresh does). A
// fetch that could not run (the tenant's fetches queued in full, no thread
// free in time, the server stopping) counts as a failed one: the check
// decides with the last good lists, or none.

#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "td-api/error.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/state/fair_work.hpp"
#include "td-api/state/outside_calls.hpp"
#include "td-api/trust/anchors.hpp"
#include "td-api/trust/crl.hpp"
#include "td-core/result.hpp"

namespace td::api {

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
  auto deferring = [&] {
    CrlDeferral::Scope scope(deferral, CrlDeferral::Mode::defer);
    return work();
  };
  auto first = co_await state::run_blocking(*state.blocking, deferring);
  if (deferral.wanted.empty()) co_return first;

  // The second run notes nothing: what the first one wanted is fetched.
  const std::vector<store::TrustAnchor> wanted = std::exchange(deferral.wanted, {});
  const core::WorkFlow flow{deferral.tenant ? deferral.tenant->to_string() : std::string(),
                            "revocation lists"};
  auto fetch = [&](std::size_t) {
    for (const auto& anchor : wanted) state.crl_cache->fetch_claimed(anchor);
    return true;
  };
  const auto deadline = core::FairWorkPool::Clock::now() + state::OUTSIDE_CALL_WAIT;
  auto fetched = co_await state::run_fair_for(*state.outside_calls, flow, deadline, fetch);
  if (!fetched) {
    for (const auto& anchor : wanted) state.crl_cache->abandon_claim(anchor);
  }

  auto cached = [&] {
    CrlDeferral::Scope scope(deferral, CrlDeferral::Mode::cached);
    return work();
  };
  co_return co_await state::run_blocking(*state.blocking, cached);
}
#pragma GCC diagnostic pop

}  // namespace td::api
