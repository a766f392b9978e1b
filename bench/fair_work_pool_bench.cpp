// The cost of the fair pool's kept thread, on a pool of 20 threads as the
// blocking pool has by default, with and without a thread kept free
// (Arg 0: none kept, 1: one):
// - BM_OneTenantFloods: one tenant keeps 64 pieces of work of 5 ms waiting,
//   alone: pieces a second;
// - BM_TwoTenantsFloodOneComesBack: the same tenant beside a second that
//   asks for one piece at a time, each after the last ended: the second's
//   time from asking to running (the `wait_us` counter), and the first's
//   pieces a second;
// - BM_OneTenantFloodsWithPiecesOfNoTime: the first, its pieces doing
//   nothing: what the pool itself costs a piece (its accounting under its
//   lock, its threads' wake-ups), pieces a second.
//
//   build/bench/bench_fair_work_pool

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <mutex>
#include <thread>

#include "td-core/fair_work_pool.hpp"

namespace {

using td::core::FairWorkPool;
using td::core::FairWorkPoolSettings;
using td::core::WorkRefusal;
using Clock = FairWorkPool::Clock;

constexpr std::size_t kThreads = 20;
constexpr int kInFlight = 64;

FairWorkPoolSettings settings(std::size_t reserved) {
  return {.name = "bench",
          .threads = kThreads,
          .queue_per_caller = 1024,
          .queue_per_tenant = 4096,
          .reserved_threads = reserved};
}

// A wait of 5 ms, as an enrollment holds its thread while the database
// works.
void short_work() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

// Keeps `kInFlight` pieces of tenant "a" submitted until `stop`, counting
// those done.
class Flood {
 public:
  explicit Flood(FairWorkPool& pool, bool waits = true) : pool_(pool), waits_(waits) {
    for (int i = 0; i < kInFlight; ++i) submit();
  }
  ~Flood() {
    stop_ = true;
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return running_ == 0; });
  }
  std::int64_t done() const { return done_; }

 private:
  void submit() {
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    pool_.submit({"a", "a1"}, Clock::time_point::max(), [this](std::size_t) { piece(); },
                 [this](WorkRefusal) { end_one(); });
  }
  void piece() {
    if (waits_) short_work();
    ++done_;
    // The next is counted before this one ends, so that the count reaches
    // nought only once the flood has stopped.
    if (!stop_) submit();
    end_one();
  }
  void end_one() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) ended_.notify_all();
  }

  FairWorkPool& pool_;
  const bool waits_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> done_{0};
  std::mutex mutex_;
  std::condition_variable ended_;
  int running_ = 0;
};

void BM_OneTenantFloods(benchmark::State& state) {
  FairWorkPool pool(settings(static_cast<std::size_t>(state.range(0))));
  std::int64_t done = 0;
  {
    Flood flood(pool);
    const auto start = flood.done();
    for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    done = flood.done() - start;
  }
  state.counters["pieces_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OneTenantFloods)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OneTenantFloodsWithPiecesOfNoTime(benchmark::State& state) {
  FairWorkPool pool(settings(static_cast<std::size_t>(state.range(0))));
  std::int64_t done = 0;
  {
    Flood flood(pool, false);
    const auto start = flood.done();
    for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    done = flood.done() - start;
  }
  state.counters["pieces_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OneTenantFloodsWithPiecesOfNoTime)
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_TwoTenantsFloodOneComesBack(benchmark::State& state) {
  FairWorkPool pool(settings(static_cast<std::size_t>(state.range(0))));
  double waited_us = 0;
  std::int64_t asked = 0;
  std::int64_t done = 0;
  {
    Flood flood(pool);
    const auto start = flood.done();
    for (auto _ : state) {
      std::promise<Clock::time_point> ran;
      std::promise<void> ended;
      const auto asked_at = Clock::now();
      pool.submit({"b", "b1"}, Clock::time_point::max(),
                  [&](std::size_t) {
                    ran.set_value(Clock::now());
                    short_work();
                    ended.set_value();
                  },
                  [&](WorkRefusal) {
                    ran.set_value(Clock::now());
                    ended.set_value();
                  });
      const auto started = ran.get_future().get();
      ended.get_future().wait();
      waited_us += std::chrono::duration<double, std::micro>(started - asked_at).count();
      ++asked;
    }
    done = flood.done() - start;
  }
  state.counters["wait_us"] = waited_us / static_cast<double>(asked);
  state.counters["flood_pieces_per_s"] =
      benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TwoTenantsFloodOneComesBack)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
