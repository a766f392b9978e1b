#include "td-api/controller_stats.hpp"

#include <gtest/gtest.h>

namespace td::api {
namespace {

using Clock = ControllerStats::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Lags = std::vector<std::pair<std::int32_t, double>>;

TEST(ControllerStats, ShardLagCountsFromTheLastPassOrFromTheTakingOfTheShard) {
  ControllerStats stats;
  const Clock::time_point t0 = Clock::now();
  stats.mark_shards_held({0, 1}, t0);
  stats.mark_passes_completed({1}, t0 + seconds(3));
  // Shard 0 has no completed pass yet and counts from its taking; shard 2
  // is not even marked held: 0.
  EXPECT_EQ(stats.shard_lag_snapshot({0, 1, 2}, t0 + seconds(4)),
            (Lags{{0, 4.0}, {1, 1.0}, {2, 0.0}}));
  // Holding again keeps the instants of shards held before; a given-up
  // shard loses its entry, and one newly taken counts from then.
  stats.mark_passes_completed({0}, t0 + seconds(4));
  stats.mark_shards_held({1, 2}, t0 + seconds(5));
  EXPECT_EQ(stats.shard_lag_snapshot({0, 1, 2}, t0 + seconds(6)),
            (Lags{{0, 0.0}, {1, 3.0}, {2, 1.0}}));
  // A first pass that never completes shows as growing lag.
  EXPECT_EQ(stats.shard_lag_snapshot({2}, t0 + seconds(65)), (Lags{{2, 60.0}}));
}

TEST(ControllerStats, ShardLagKeepsFractionsAndNeverGoesNegative) {
  ControllerStats stats;
  const Clock::time_point t0 = Clock::now();
  stats.mark_shards_held({-3, 7});
  stats.mark_passes_completed({-3}, t0);
  stats.mark_passes_completed({7}, t0 + seconds(10));
  EXPECT_EQ(stats.shard_lag_snapshot({-3, 7}, t0 + milliseconds(2500)),
            (Lags{{-3, 2.5}, {7, 0.0}}));
  EXPECT_EQ(stats.shard_lag_snapshot({}, t0 + seconds(1)), Lags{});
}

TEST(ControllerStats, RenderClassesAgeOutAfterSixHundredWholeSeconds) {
  ControllerStats stats;
  const Clock::time_point t0 = Clock::now();
  const auto a = td::core::Uuid::v7();
  const auto b = td::core::Uuid::v7();
  stats.record_render_classes(a, 0, t0);
  stats.record_render_classes(b, 5, t0 + seconds(1));
  using Pairs = std::vector<std::pair<td::core::Uuid, std::uint64_t>>;
  struct Case {
    Clock::time_point at;
    Pairs expected;
  };
  for (const auto& c : std::vector<Case>{
           {t0 + milliseconds(599'900), {{a, 0}, {b, 5}}},  // a zero count is kept
           {t0 + seconds(600), {{b, 5}}},
           {t0 + seconds(600), {{b, 5}}},  // a repeated snapshot gives the same
           {t0 + seconds(601), {}},
       })
    EXPECT_EQ(stats.render_classes_snapshot(c.at), c.expected);
  stats.record_render_classes(a, 2, t0 + seconds(602));
  EXPECT_EQ(stats.render_classes_snapshot(t0 + seconds(603)), (Pairs{{a, 2}}));
}

TEST(HeldShards, IsReplacedWhole) {
  HeldShards held;
  held.replace({3, 1});
  EXPECT_EQ(held.copy(), (ShardSet{1, 3}));
  held.clear();
  EXPECT_TRUE(held.copy().empty());
}

}  // namespace
}  // namespace td::api
