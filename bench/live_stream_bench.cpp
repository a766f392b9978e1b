// Live-view streams sharing their pictures: 50 watchers of one view follow
// 100 new pictures of 96 KiB, each watcher refreshing once per picture as
// the picture's notice wakes it, and the same with one watcher. A refresh
// here is the stream's own work on an in-memory view: the record written
// and compared, the picture's frame text taken from the process cache
// (read and base64-encoded on a miss), the events queued and written out.
// The database is not part of it.
//
// Reports: encodings_50 and encodings_1, the pictures encoded per run of
// 100 (the goal: 100, whatever the number of watchers); ns_per_refresh_1
// and ns_per_refresh_50, the cost of one watcher's refresh; and ratio, the
// second over the first (the goal: at most 1.2).

#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "td-api/mgmt/live/frame_cache.hpp"
#include "td-api/mgmt/live/stream.hpp"
#include "td-core/api/live_views.hpp"
#include "td-core/record/core.hpp"

namespace {

namespace asio = boost::asio;
namespace live = td::api::mgmt::live;
using td::core::Uuid;

constexpr int kFrames = 100;
constexpr int kWatchers = 50;
constexpr std::size_t kPictureBytes = 96 * 1024;

struct View {
  Uuid id = Uuid::v7();
  std::int64_t frame_seq = 0;
  td::store::LiveFrame picture;
  std::uint64_t reads = 0;  // pictures read (and so encoded)
};

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// in these coroutines (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

class MemorySource final : public live::LiveViewSource {
 public:
  MemorySource(View& view, live::LiveFrameCache& cache) : view_(view), cache_(cache) {}

  asio::awaitable<td::Result<live::LiveLook, td::api::ApiError>> look() override {
    td::api::LiveView record;
    record.id = view_.id;
    record.runner = {view_.id, "win-01"};
    record.target.session = view_.id;
    record.state = td::api::LiveViewState::live;
    record.frame_seq = static_cast<std::uint64_t>(view_.frame_seq);
    record.frame_at = view_.picture.frame_at;
    td::api::LiveState state;
    state.test = "https://shop.example/checkout";
    state.kind = td::api::DesktopHolderKind::session;
    state.steps = {{"open", td::api::StepResult::passed, 120}, {"pay", std::nullopt, 40}};
    state.output = {"cart loaded", "paying"};
    state.location = "https://shop.example/pay";
    record.run = std::move(state);
    co_return live::LiveLook{true, td::core::to_json(record), view_.frame_seq, true, false};
  }
  asio::awaitable<td::Result<std::optional<live::FrameText>, td::api::ApiError>> frame(
      std::int64_t seq) override {
    co_return live::cached_frame_text(
        cache_, view_.id, seq,
        [&]() -> td::Result<std::optional<td::store::LiveFrame>, td::api::ApiError> {
          ++view_.reads;
          return view_.picture;
        });
  }
  asio::awaitable<std::optional<bool>> extend() override { co_return true; }
  asio::awaitable<td::Result<bool, td::api::ApiError>> recheck() override { co_return true; }

 private:
  View& view_;
  live::LiveFrameCache& cache_;
};

class StillClock final : public live::LiveStreamClock {
 public:
  TimePoint now() override { return {}; }
  asio::awaitable<void> wait(td::store::Subscription&, TimePoint) override { co_return; }
};

struct Outcome {
  std::uint64_t encodings = 0;
  double ns_per_refresh = 0;
  std::size_t bytes = 0;
};

// kFrames pictures, each refreshed by every watcher.
Outcome follow(int watchers) {
  live::LiveFrameCache cache;
  View view;
  view.picture.frame_type = "image/jpeg";
  view.picture.frame_width = 1280;
  view.picture.frame_height = 800;
  auto hub = td::store::new_notification_hub();
  auto clock = std::make_shared<StillClock>();
  std::vector<std::shared_ptr<live::LiveEventStream>> streams;
  for (int i = 0; i < watchers; ++i)
    streams.push_back(std::make_shared<live::LiveEventStream>(
        view.id.to_string(), td::store::subscribe_notifications(hub, td::store::LIVE_CHANNEL),
        std::make_shared<MemorySource>(view, cache), clock));

  Outcome out;
  asio::io_context io;
  auto run = [&]() -> asio::awaitable<void> {
    std::chrono::nanoseconds spent{0};
    for (int frame = 1; frame <= kFrames; ++frame) {
      view.frame_seq = frame;
      view.picture.frame_seq = frame;
      view.picture.frame = td::store::Bytes(kPictureBytes, static_cast<std::uint8_t>(frame));
      view.picture.frame_at = td::core::now();
      const auto start = std::chrono::steady_clock::now();
      for (auto& stream : streams) {
        auto more = co_await stream->refresh();
        benchmark::DoNotOptimize(more);
        while (stream->queued() > 0) {
          auto piece = co_await stream->next();
          out.bytes += piece ? piece->size() : 0;
        }
      }
      spent += std::chrono::steady_clock::now() - start;
    }
    out.ns_per_refresh = static_cast<double>(spent.count()) / (kFrames * watchers);
  };
  auto done = asio::co_spawn(io, run(), asio::use_future);
  io.run();
  done.get();
  out.encodings = view.reads;
  return out;
}

#pragma GCC diagnostic pop

void BM_LiveStreamWatchers(benchmark::State& state) {
  Outcome one, many;
  double per_one = 0, per_many = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    one = follow(1);
    many = follow(kWatchers);
    per_one += one.ns_per_refresh;
    per_many += many.ns_per_refresh;
    ++runs;
  }
  state.counters["encodings_1"] = static_cast<double>(one.encodings);
  state.counters["encodings_50"] = static_cast<double>(many.encodings);
  state.counters["ns_per_refresh_1"] = per_one / static_cast<double>(runs);
  state.counters["ns_per_refresh_50"] = per_many / static_cast<double>(runs);
  state.counters["ratio"] = per_many / per_one;
}
BENCHMARK(BM_LiveStreamWatchers)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
