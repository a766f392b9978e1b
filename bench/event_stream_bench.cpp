// The change-event stream under load: 1,000 open streams of one tenant
// receive a burst of 10,000 notifications from the hub. Reports events
// delivered per second (summed over the streams; each turns a notification
// into its SSE message) and the heap each open, waiting stream holds.
// Socket writes are not part of it.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "td-api/mgmt/events/stream.hpp"

namespace {

namespace asio = boost::asio;
namespace events = td::api::mgmt::events;
using td::core::Uuid;

constexpr int kClients = 1000;
// With 1,000 streams this makes 10,000,000 deliveries an iteration when none is lost.
constexpr int kEvents = 10000;
constexpr unsigned kThreads = 4;

// Bytes in allocated heap blocks, not resident memory: what the allocator keeps after a free is
// not counted.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

void BM_EventStreamBurst(benchmark::State& state) {
  const Uuid tenant = Uuid::v7();
  // Left open inside the id's quotes; each dispatch below appends the id and closes the object.
  const std::string prefix = R"({"tenant":")" + tenant.to_string() +
                             R"(","topic":"agents","kind":"agent.health_changed","id":")";
  std::int64_t delivered_total = 0;
  std::int64_t lost_total = 0;
  double per_client_bytes = 0;

  for (auto _ : state) {
    state.PauseTiming();
    asio::io_context io(kThreads);
    // Keeps io.run() from returning while every stream is suspended with no handler ready.
    auto work = asio::make_work_guard(io);
    auto hub = td::store::new_notification_hub();
    std::atomic<std::int64_t> delivered{0};
    std::atomic<int> waiting{0};
    std::atomic<int> finished{0};
    std::promise<void> all_done;

    // Taken before the first subscription, so the difference covers subscriptions, stream objects
    // and coroutine state together.
    const std::size_t before = heap_in_use();
    std::vector<std::shared_ptr<events::ChangeEventStream>> streams;
    streams.reserve(kClients);
    for (int i = 0; i < kClients; ++i) {
      // Grants access at once, so no real access lookup enters the figures.
      events::AccessRecheck allow = []() -> asio::awaitable<bool> { co_return true; };
      streams.push_back(std::make_shared<events::ChangeEventStream>(
          td::store::subscribe_notifications(hub, events::EVENTS_CHANNEL), tenant,
          events::TopicSet().set(), std::move(allow)));
    }
    for (auto& stream : streams) {
      // A strand for each stream keeps its own steps from overlapping, while different streams
      // still run in parallel on the four threads.
      asio::co_spawn(
          asio::make_strand(io),
          [&, stream]() -> asio::awaitable<void> {
            // Counted before the first next(), so reaching kClients shows that the coroutines have
            // started, not yet that they are suspended.
            ++waiting;
            // A local count, added to the shared atomic once at the end, spares the threads
            // contention on every message.
            std::int64_t mine = 0;
            while (auto message = co_await stream->next()) {
              // Numbered ids run from 0 to 9999 and cannot match the end marker, which leaves the
              // loop uncounted.
              if (message->find("\"id\":\"end\"") != std::string::npos) break;
              ++mine;
            }
            delivered += mine;
            // The total is added before this increment, so it is complete when the promise is set.
            // Only the stream that brings the count to kClients sets it; a second set_value would
            // throw.
            if (++finished == kClients) all_done.set_value();
          },
          asio::detached);
    }
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) threads.emplace_back([&] { io.run(); });
    while (waiting < kClients) std::this_thread::yield();
    // Every stream is parked in its wait now.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Overwritten in each iteration, so the counter reports the last one.
    per_client_bytes = static_cast<double>(heap_in_use() - before) / kClients;
    state.ResumeTiming();

    for (int i = 0; i < kEvents; ++i)
      td::store::dispatch_notification(hub, events::EVENTS_CHANNEL,
                                       prefix + std::to_string(i) + R"(","ts":"t"})");
    // Sent after the numbered events, to end each stream's loop.
    td::store::dispatch_notification(hub, events::EVENTS_CHANNEL, prefix + R"(end","ts":"t"})");
    all_done.get_future().wait();

    state.PauseTiming();
    // The guard must go before the joins, or io.run() would keep waiting for work and the threads
    // would not end.
    work.reset();
    for (auto& t : threads) t.join();
    delivered_total += delivered;
    // If the streams counted 9,990,000 of the 10,000,000 messages, 10,000 are added here.
    lost_total += static_cast<std::int64_t>(kClients) * kEvents - delivered;
    state.ResumeTiming();
  }
  // Divided by real time, because of UseRealTime, and paused setup and teardown are left out.
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(delivered_total), benchmark::Counter::kIsRate);
  state.counters["lost_share"] = static_cast<double>(lost_total) /
                                 (static_cast<double>(state.iterations()) * kClients * kEvents);
  state.counters["bytes_per_client"] = per_client_bytes;
}

// Real time is used because the streams run on other threads, whose work the main thread's CPU
// time would miss.
BENCHMARK(BM_EventStreamBurst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
