#include "td-api/trust/crl_wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "td-api/state/outside_calls.hpp"
#include "testing/test_pki.hpp"

namespace td::api {
namespace {

namespace asio = boost::asio;

store::TrustAnchor anchor_with(std::string url,
                               const char* id = "0190a0b0-0000-7000-8000-000000000002") {
  store::TrustAnchor a;
  a.id = *core::Uuid::parse(id);
  a.name = "corp";
  a.crl_url = std::move(url);
  a.host_mapping = "san-dns";
  return a;
}

// A state whose outside-call threads have stopped: no fetch can run.
struct RefusingState {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::vector<RevocationLists> answers;
  std::size_t fetches = 0;
  std::shared_ptr<state::AppState> state;

  RefusingState() {
    auto options = store::store_connect_options("postgresql://127.0.0.1:1/nowhere");
    if (!options) throw std::runtime_error(options.error().message);
    auto pool = store::Pool::open(*options, store::PoolSettings{});
    if (!pool) throw std::runtime_error(pool.error().message);
    state = std::make_shared<state::AppState>(store::StorePool{*options, std::move(*pool)}, 1);
    state->blocking = std::make_shared<state::BlockingPool>(2);
    state->crl_cache = std::make_shared<CrlCache>(
        std::vector<IpNetwork>{}, [this] { return now; },
        [this](std::string_view) -> Result<RevocationLists> {
          ++fetches;
          return answers.at(0);
        },
        [](const core::Uuid&, std::string_view, std::string_view) {});
    state->outside_calls = state::make_outside_calls({.threads = 1});
    state->outside_calls->stop();
  }

  // The number of lists the check was decided with.
  Result<std::size_t, ApiError> check(const store::TrustAnchor& anchor) {
    CrlCache& cache = *state->crl_cache;
    auto work = [&]() -> Result<std::size_t, ApiError> {
      auto lists = cache.refresh(anchor);
      if (!lists) return std::unexpected(crl_fetch_pending_error());
      return lists->size();
    };
    asio::io_context io;
    auto done = asio::co_spawn(io, run_blocking_fetching_crls(*state, work), asio::use_future);
    io.run();
    return done.get();
  }
};

// A fetch that cannot run fails no check: it decides with the last good
// lists, or with none.
TEST(RunBlockingFetchingCrls, AFetchThatCannotRunLeavesTheLastGoodLists) {
  const td::testing::TestCa ca("crl CA");
  RefusingState s;
  s.answers = {*parse_crl_list(ca.crl({1}))};

  auto never_fetched = s.check(anchor_with("http://crl.example/none.crl"));
  ASSERT_TRUE(never_fetched) << never_fetched.error().code;
  EXPECT_EQ(*never_fetched, 0u);

  const auto anchor = anchor_with("http://crl.example/a.crl");
  ASSERT_EQ(s.state->crl_cache->refresh(anchor)->size(), 1u);
  s.now += kCrlFreshAfterSuccess;  // stale: this check is to fetch again
  auto stale = s.check(anchor);
  ASSERT_TRUE(stale) << stale.error().code;
  EXPECT_EQ(*stale, 1u);
  EXPECT_EQ(s.fetches, 1u);
}

// A state whose revocation lists come from `fetch`, on outside-call and
// blocking threads that run.
struct LiveState {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  CrlCache::Fetch fetch;
  std::shared_ptr<state::AppState> state;

  explicit LiveState(std::size_t blocking_threads) {
    auto options = store::store_connect_options("postgresql://127.0.0.1:1/nowhere");
    if (!options) throw std::runtime_error(options.error().message);
    auto pool = store::Pool::open(*options, store::PoolSettings{});
    if (!pool) throw std::runtime_error(pool.error().message);
    state = std::make_shared<state::AppState>(store::StorePool{*options, std::move(*pool)}, 1);
    state->blocking = std::make_shared<state::BlockingPool>(blocking_threads);
    state->crl_cache = std::make_shared<CrlCache>(
        std::vector<IpNetwork>{}, [this] { return now; },
        [this](std::string_view url) { return fetch(url); },
        [](const core::Uuid&, std::string_view, std::string_view) {});
    state->outside_calls = state::make_outside_calls({.threads = 8});
  }
  ~LiveState() { state->outside_calls->stop(); }

  using Sizes = Result<std::vector<std::size_t>, ApiError>;

  // A check of the anchors as the trust-anchor checks make it, through
  // run_blocking_fetching_crls on `io`: the number of lists each anchor's
  // check was decided with.
  static asio::awaitable<Sizes> run_check(std::shared_ptr<state::AppState> state,
                                          std::vector<store::TrustAnchor> anchors) {
    CrlCache& cache = *state->crl_cache;
    auto work = [&]() -> Sizes {
      std::vector<std::size_t> sizes;
      bool pending = false;
      for (const auto& anchor : anchors) {
        auto lists = cache.refresh(anchor);
        pending = pending || !lists;
        sizes.push_back(lists ? lists->size() : 0);
      }
      if (pending) return std::unexpected(crl_fetch_pending_error());
      return sizes;
    };
    co_return co_await run_blocking_fetching_crls(*state, work);
  }
  std::future<Sizes> check(asio::io_context& io, std::vector<store::TrustAnchor> anchors) {
    return asio::co_spawn(io, run_check(state, std::move(anchors)), asio::use_future);
  }
};

// Fetches held until released, and who is fetching.
struct HeldFetches {
  std::mutex m;
  std::condition_variable cv;
  std::size_t running = 0, most = 0, started = 0;
  bool released = false;

  Result<RevocationLists> hold(const Result<RevocationLists>& answer) {
    std::unique_lock lock(m);
    ++started;
    most = std::max(most, ++running);
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    --running;
    return answer;
  }
  void await_started(std::size_t n) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return started >= n; });
  }
  void release() {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  }
};

// While one caller fetches an anchor's lists, another caller's check goes
// on at once with the lists of an earlier fetch; without such lists it
// waits for the fetch, holding no blocking thread (the only one here runs
// other work meanwhile), and is decided by the fetched lists.
TEST(RunBlockingFetchingCrls, AWaitForAnotherCallersFetchHoldsNoThread) {
  const td::testing::TestCa ca("crl CA");
  const auto earlier = *parse_crl_list(ca.crl({1}));
  const auto fetched = *parse_crl_list(ca.crl({1}) + ca.crl({2}));
  struct Case {
    const char* name;
    bool fetched_before;
    std::size_t lists;  // the other caller's
  };
  const Case cases[] = {
      {"no earlier lists: the other caller waits", false, 2},
      {"earlier lists: the other caller goes on with them", true, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    LiveState s(1);
    HeldFetches held;
    bool holding = false;
    s.fetch = [&](std::string_view) -> Result<RevocationLists> {
      if (!holding) return earlier;
      return held.hold(fetched);
    };
    const auto anchor = anchor_with("http://crl.example/a.crl");
    if (k.fetched_before) {
      ASSERT_EQ(s.state->crl_cache->refresh(anchor)->size(), 1u);
      s.now += kCrlFreshAfterSuccess;
    }
    holding = true;

    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto first = s.check(io, {anchor});
    held.await_started(1);
    auto other = s.check(io, {anchor});
    // No ASSERT from here on: the fetch is released and the runner joined
    // whatever the checks answer.
    const auto sizes_of = [](const LiveState::Sizes& sizes) {
      EXPECT_TRUE(sizes) << sizes.error().code;
      return sizes.value_or(std::vector<std::size_t>{});
    };
    if (k.fetched_before) {
      EXPECT_EQ(sizes_of(other.get()), std::vector<std::size_t>{1});
    } else {
      // Until the other check sleeps on the fetch (or has answered without
      // waiting, which fails here).
      while (s.state->crl_cache->checks_waiting() == 0 &&
             other.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      }
      EXPECT_EQ(s.state->crl_cache->checks_waiting(), 1u);
      asio::io_context elsewhere;
      auto ran = asio::co_spawn(
          elsewhere, [&]() -> asio::awaitable<void> { co_await s.state->blocking->run([] {}); },
          asio::use_future);
      elsewhere.run();
      EXPECT_EQ(ran.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
    held.release();
    EXPECT_EQ(sizes_of(first.get()), std::vector<std::size_t>{2});
    if (!k.fetched_before) {
      EXPECT_EQ(sizes_of(other.get()), std::vector<std::size_t>{k.lists});
    }
    guard.reset();
    runner.join();
    EXPECT_EQ(held.started, 1u);
  }
}

// The lists that one check is to fetch are fetched at once, so that its
// wait is that of the slowest, not the sum of all: each fetch here waits
// until all three run (at most a while, so that fetches made one after
// another fail here instead of hanging the run).
TEST(RunBlockingFetchingCrls, TheListsOfOneCheckAreFetchedAtOnce) {
  const td::testing::TestCa ca("crl CA");
  const auto lists = *parse_crl_list(ca.crl({1}));
  LiveState s(2);
  std::mutex m;
  std::condition_variable cv;
  std::size_t running = 0, most = 0;
  s.fetch = [&](std::string_view) -> Result<RevocationLists> {
    std::unique_lock lock(m);
    most = std::max(most, ++running);
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return most >= 3; });
    --running;
    return lists;
  };
  const std::vector<store::TrustAnchor> anchors = {
      anchor_with("http://crl.example/a.crl", "0190a0b0-0000-7000-8000-00000000000a"),
      anchor_with("http://crl.example/b.crl", "0190a0b0-0000-7000-8000-00000000000b"),
      anchor_with("http://crl.example/c.crl", "0190a0b0-0000-7000-8000-00000000000c")};
  asio::io_context io;
  auto done = s.check(io, anchors);
  io.run();
  auto sizes = done.get();
  ASSERT_TRUE(sizes) << sizes.error().code;
  EXPECT_EQ(*sizes, (std::vector<std::size_t>{1, 1, 1}));
  EXPECT_EQ(most, 3u) << "the three lists were fetched together";
}

}  // namespace
}  // namespace td::api
