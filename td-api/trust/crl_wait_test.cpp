#include "td-api/trust/crl_wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "td-api/state/outside_calls.hpp"
#include "testing/test_pki.hpp"

namespace td::api {
namespace {

namespace asio = boost::asio;

store::TrustAnchor anchor_with(std::string url) {
  store::TrustAnchor a;
  a.id = *core::Uuid::parse("0190a0b0-0000-7000-8000-000000000002");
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

}  // namespace
}  // namespace td::api
