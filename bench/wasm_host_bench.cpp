// The WebAssembly host: one run of a loaded echo module over a 1 MiB
// request against compiling the module (goal: a run takes at most 1/20 of
// a compile, `run_per_compile` <= 0.05), and eight threads running the
// loaded module at once against one (goal: `speedup_8_threads` >= 6).

#include <benchmark/benchmark.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <time.h>

#define TD_WASM_TESTDATA TD_SOURCE_DIR "/td-wasm/testdata"
#include "td-wasm/host.hpp"
#include "testing/wasm_modules.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using td::wasm::WasmHost;

std::shared_ptr<WasmHost> make_host() {
  td::wasm::WasmHostConfig config;  // the server's limits, no disk cache
  config.module_cache_size = 4;
  auto host = WasmHost::create(config);
  if (!host) throw std::runtime_error(host.error().text());
  return *host;
}

const std::string& echo_module() {
  static const std::string bytes = td::testing::wat_module("echo");
  return bytes;
}

// The echo module with a custom section naming `n`: the same code under a
// new digest, so that loading it compiles again.
std::string echo_variant(std::uint64_t n) {
  std::string name = "v" + std::to_string(n);
  std::string out = echo_module();
  out.push_back('\0');
  out.push_back(static_cast<char>(1 + name.size()));
  out.push_back(static_cast<char>(name.size()));
  out += name;
  return out;
}

const td::wasm::WallTime kTime{1'767'225'600, 0};

void BM_RunAgainstCompile(benchmark::State& state) {
  // One host compiles the variants (and drops them), the other keeps the
  // echo module loaded for the runs.
  auto compiler = make_host();
  auto host = make_host();
  const std::string request(1u << 20, 'r');
  auto digest = host->load(echo_module());
  if (!digest) {
    state.SkipWithError(digest.error().text().c_str());
    return;
  }
  std::uint64_t variant = 0;
  Clock::duration compiling{}, running{};
  std::int64_t compiles = 0, runs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto loaded = compiler->load(echo_variant(++variant));
    auto t1 = Clock::now();
    if (!loaded) {
      state.SkipWithError(loaded.error().text().c_str());
      return;
    }
    compiling += t1 - t0;
    ++compiles;
    for (int i = 0; i < 4; ++i) {
      auto r0 = Clock::now();
      auto out = host->run(*digest, request, kTime);
      running += Clock::now() - r0;
      ++runs;
      if (!out || out->size() != request.size()) {
        const std::string why = out ? "the echo answered " + std::to_string(out->size()) +
                                          " bytes"
                                    : out.error().text();
        state.SkipWithError(why.c_str());
        return;
      }
    }
  }
  const double compile_us =
      std::chrono::duration<double, std::micro>(compiling).count() / static_cast<double>(compiles);
  const double run_us =
      std::chrono::duration<double, std::micro>(running).count() / static_cast<double>(runs);
  state.counters["compile_us"] = compile_us;
  state.counters["run_1MiB_us"] = run_us;
  state.counters["run_per_compile"] = run_us / compile_us;

  // Where a run's time goes, outside the measure above: a run over an
  // empty request (what every run costs), and the two copies the echo's
  // 1 MiB makes by itself (the request into its 60 KiB window and from
  // there into a new answer), which no host can spare it.
  constexpr int kParts = 200;
  auto e0 = Clock::now();
  for (int i = 0; i < kParts; ++i) {
    auto out = host->run(*digest, "", kTime);
    benchmark::DoNotOptimize(out);
  }
  auto e1 = Clock::now();
  std::string window(61'440, '\0');
  for (int i = 0; i < kParts; ++i) {
    std::string answer;
    answer.reserve(request.size());
    for (std::size_t at = 0; at < request.size(); at += window.size()) {
      const std::size_t n = std::min(window.size(), request.size() - at);
      std::memcpy(window.data(), request.data() + at, n);
      answer.append(window.data(), n);
    }
    benchmark::DoNotOptimize(answer.data());
    benchmark::ClobberMemory();
  }
  auto e2 = Clock::now();
  state.counters["run_empty_us"] =
      std::chrono::duration<double, std::micro>(e1 - e0).count() / kParts;
  state.counters["copies_1MiB_us"] =
      std::chrono::duration<double, std::micro>(e2 - e1).count() / kParts;
}
BENCHMARK(BM_RunAgainstCompile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Runs of the loaded module per second with some threads at once, and
// where the threads' time went: CPU time per run, and per run how often a
// thread waited (gave up its processor) and how often it was put aside for
// another process (a busy machine's share of the figure).
struct Throughput {
  double runs_per_second = 0;
  double on_cpu = 0;  // share of the span the threads spent on a processor
  double cpu_us_per_run = 0;
  double waits_per_run = 0;
  double preempted_per_run = 0;
};

// Threads that live as long as the pool, as the server's blocking threads
// do: each makes its engine context once, before any measured span, so a
// span counts runs only, not a thread's start or its final collection.
class RunnerPool {
 public:
  RunnerPool(WasmHost& host, const td::wasm::ModuleDigest& digest, int size)
      : host_(host), digest_(digest) {
    for (int t = 0; t < size; ++t) threads_.emplace_back([this, t] { loop(t); });
  }
  ~RunnerPool() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Runs on `threads` of the pool's threads for `span`.
  Throughput measure(int threads, std::chrono::milliseconds span) {
    Span next;
    next.threads = threads;
    {
      std::lock_guard lock(mutex_);
      current_ = &next;
      ++generation_;
      next.started = Clock::now();
    }
    wake_.notify_all();
    std::this_thread::sleep_for(span);
    next.stop = true;
    std::unique_lock lock(mutex_);
    stopped_.wait(lock, [&] { return next.finished == threads; });
    const auto ended = Clock::now();
    current_ = nullptr;
    Throughput out;
    if (next.failed > 0 || next.done == 0) return out;
    const double runs = static_cast<double>(next.done);
    const double seconds = std::chrono::duration<double>(ended - next.started).count();
    out.runs_per_second = runs / seconds;
    out.cpu_us_per_run = static_cast<double>(next.cpu_ns) / 1000.0 / runs;
    out.on_cpu = static_cast<double>(next.cpu_ns) / 1e9 / seconds / threads;
    out.waits_per_run = static_cast<double>(next.waits) / runs;
    out.preempted_per_run = static_cast<double>(next.preempted) / runs;
    return out;
  }

 private:
  struct Span {
    int threads = 0;
    Clock::time_point started;
    std::atomic<bool> stop{false};
    // Under the pool's mutex.
    int finished = 0;
    std::int64_t done = 0, failed = 0, cpu_ns = 0, waits = 0, preempted = 0;
  };

  bool run_once() {
    auto out = host_.run(digest_, request_, kTime);
    return out && out->size() == request_.size();
  }

  void loop(int index) {
    run_once();  // the thread's engine context, before any span
    std::uint64_t seen = 0;
    for (;;) {
      Span* span = nullptr;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
        if (quit_) return;
        seen = generation_;
        if (current_ == nullptr || index >= current_->threads) continue;
        span = current_;
      }
      rusage before{}, after{};
      getrusage(RUSAGE_THREAD, &before);
      timespec c0{}, c1{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
      std::int64_t done = 0, failed = 0;
      while (!span->stop.load(std::memory_order_relaxed)) (run_once() ? done : failed) += 1;
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
      getrusage(RUSAGE_THREAD, &after);
      {
        std::lock_guard lock(mutex_);
        span->done += done;
        span->failed += failed;
        span->cpu_ns += (c1.tv_sec - c0.tv_sec) * 1'000'000'000LL + (c1.tv_nsec - c0.tv_nsec);
        span->waits += after.ru_nvcsw - before.ru_nvcsw;
        span->preempted += after.ru_nivcsw - before.ru_nivcsw;
        ++span->finished;
      }
      stopped_.notify_all();
    }
  }

  WasmHost& host_;
  const td::wasm::ModuleDigest digest_;
  const std::string request_ = std::string(64u << 10, 'q');
  std::mutex mutex_;
  std::condition_variable wake_, stopped_;
  std::uint64_t generation_ = 0;
  Span* current_ = nullptr;
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

void BM_ParallelRuns(benchmark::State& state) {
  auto host = make_host();
  auto digest = host->load(echo_module());
  if (!digest) {
    state.SkipWithError(digest.error().text().c_str());
    return;
  }
  RunnerPool pool(*host, *digest, 8);
  pool.measure(8, std::chrono::milliseconds(200));
  Throughput one, eight;
  for (auto _ : state) {
    one = pool.measure(1, std::chrono::milliseconds(1500));
    eight = pool.measure(8, std::chrono::milliseconds(1500));
  }
  if (one.runs_per_second <= 0 || eight.runs_per_second <= 0) {
    state.SkipWithError("a run failed");
    return;
  }
  state.counters["runs_per_s_1_thread"] = one.runs_per_second;
  state.counters["runs_per_s_8_threads"] = eight.runs_per_second;
  state.counters["speedup_8_threads"] = eight.runs_per_second / one.runs_per_second;
  state.counters["cpu_us_per_run_1_thread"] = one.cpu_us_per_run;
  state.counters["cpu_us_per_run_8_threads"] = eight.cpu_us_per_run;
  // What the threads' CPU time alone would allow: eight times one thread's
  // CPU time per run over eight threads' (the rest of the gap is time off
  // the processors: waiting on the engine's locks, or other processes).
  state.counters["cpu_bound_speedup_8_threads"] = 8 * one.cpu_us_per_run / eight.cpu_us_per_run;
  state.counters["on_cpu_share_8_threads"] = eight.on_cpu;
  state.counters["waits_per_1k_runs_8_threads"] = eight.waits_per_run * 1000;
  state.counters["preempted_per_1k_runs_8_threads"] = eight.preempted_per_run * 1000;
}
BENCHMARK(BM_ParallelRuns)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
