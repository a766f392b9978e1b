#include "td-api/trust/crl_wait.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace td::api {

namespace asio = boost::asio;

namespace {

// The anchors once each, in their first order.
std::vector<store::TrustAnchor> each_once(std::vector<store::TrustAnchor> anchors) {
  std::vector<store::TrustAnchor> out;
  for (auto& anchor : anchors)
    if (std::none_of(out.begin(), out.end(), [&](const auto& a) { return a.id == anchor.id; }))
      out.push_back(std::move(anchor));
  return out;
}

// GCC 12 mistakes these coroutine frames' sized delete for a mismatched
// one (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// One claimed fetch on an outside-call thread; abandoned when it cannot
// run. The arguments are the caller's named objects.
asio::awaitable<void> fetch_outside(const state::AppState& state, const core::WorkFlow& flow,
                                    const core::FairWorkPool::Clock::time_point& deadline,
                                    const store::TrustAnchor& anchor) {
  auto fetch = [&](std::size_t) {
    state.crl_cache->fetch_claimed(anchor);
    return true;
  };
  auto fetched = co_await state::run_fair_for(*state.outside_calls, flow, deadline, fetch);
  if (!fetched) state.crl_cache->abandon_claim(anchor);
}

// Until the anchor has lists to check against, or the fetch under way has
// had its time.
asio::awaitable<void> await_first_fetch(CrlCache& cache, const store::TrustAnchor& anchor) {
  while (true) {
    const auto armed = cache.fetch_ends().arm();
    const auto until = cache.first_fetch_under_way(anchor);
    if (!until) co_return;
    co_await cache.fetch_ends().sleep(armed, *until);
  }
}

}  // namespace

asio::awaitable<void> settle_crl_deferral(const state::AppState& state, CrlDeferral& deferral) {
  const std::vector<store::TrustAnchor> wanted = each_once(std::exchange(deferral.wanted, {}));
  const std::vector<store::TrustAnchor> awaited = each_once(std::exchange(deferral.awaited, {}));
  const core::WorkFlow flow{deferral.tenant ? deferral.tenant->to_string() : std::string(),
                            "revocation lists"};
  const auto deadline = core::FairWorkPool::Clock::now() + state::OUTSIDE_CALL_WAIT;
  if (wanted.size() == 1) {
    co_await fetch_outside(state, flow, deadline, wanted.front());
  } else if (!wanted.empty()) {
    auto executor = co_await asio::this_coro::executor;
    using Op =
        decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
    std::vector<Op> fetches;
    for (const auto& anchor : wanted)
      fetches.push_back(
          asio::co_spawn(executor, fetch_outside(state, flow, deadline, anchor), asio::deferred));
    auto [order, failures] =
        co_await asio::experimental::make_parallel_group(std::move(fetches))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (const auto& failure : failures)
      if (failure) std::rethrow_exception(failure);
  }
  // Another caller's fetches run meanwhile: by now most have ended.
  for (const auto& anchor : awaited) co_await await_first_fetch(*state.crl_cache, anchor);
}

#pragma GCC diagnostic pop

}  // namespace td::api
