// Long-poll waiters and agent liveness:
// - BM_MarkAgentSeen: marks per second from many request threads at once;
// - BM_WakeWaiters: 10,000 waits asleep on one key (or on 10,000 keys
//   woken by "*"), time from the wake-up to the last wait's answer;
// - BM_FlushLiveness: 100,000 distinct agents marked and flushed by the
//   flusher as `serve` runs it, with the statements it needed.
//
// BM_FlushLiveness needs a database that td_app owns (it migrates it and
// fills it once):
//   testing/pg-cluster start /tmp/td-bench
//   psql -h /tmp/td-bench/sock -U td_admin -d postgres -c 'CREATE DATABASE bench OWNER td_app'
//   export TD_BENCH_DATABASE_URL="host=/tmp/td-bench/sock dbname=bench user=td_app"
//   build/bench/bench_waiters

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "td-api/liveness/flusher.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/wait/waiter.hpp"
#include "td-store/pg/migrate.hpp"

namespace {

namespace asio = boost::asio;
using td::core::Uuid;
using namespace td::api;

// ----------------------------------------------------------------- marking

std::vector<Uuid> make_ids(std::size_t n) {
  std::vector<Uuid> ids(n);
  for (auto& id : ids) id = Uuid::v7();
  return ids;
}

void BM_MarkAgentSeen(benchmark::State& state) {
  // Static, so all threads of a run mark into the same batch and contend for it; a local one would
  // give each thread its own.
  static liveness::LivenessBatch batch;
  static const std::vector<Uuid> agents = make_ids(100'000);
  static const IpAddress address = *IpAddress::parse("192.0.2.1");
  // Threads start 7919 agents apart, thread 2 at 15838 for example, so they don't walk the list in
  // step. The stride of 13 shares no factor with 100,000, so a thread visits every agent before it
  // repeats one.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    liveness::mark_agent_seen(batch, agents[i % agents.size()], address);
    i += 13;
  }
  state.SetItemsProcessed(state.iterations());
  // The batch outlives the run, so one thread empties it for the next run; the others have left
  // the timed loop by then.
  if (state.thread_index() == 0) (void)batch.take();
}
BENCHMARK(BM_MarkAgentSeen)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// ----------------------------------------------------------------- waking

// Arg 0: waits; arg 1: 0 = one key woken by its id, 1 = a key each, woken
// by "*" (wake-all); arg 2: runtime threads.
void BM_WakeWaiters(benchmark::State& state) {
  const auto waits = static_cast<std::size_t>(state.range(0));
  const bool wake_all = state.range(1) != 0;
  const auto threads = static_cast<std::size_t>(state.range(2));
  for (auto _ : state) {
    wait::WaiterRegistry registry;
    asio::io_context io(static_cast<int>(threads));
    // Without the guard, io.run() could find no work and return before the first wait is spawned.
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> runners;
    for (std::size_t t = 0; t < threads; ++t) runners.emplace_back([&] { io.run(); });

    const Uuid shared_key = Uuid::v7();
    std::vector<Uuid> keys = wake_all ? make_ids(waits) : std::vector<Uuid>(waits, shared_key);
    std::atomic<std::size_t> asleep{0}, answered{0};
    std::promise<void> all_answered;
    for (const auto& key : keys) {
      // Counts the checks of this one wait. It is shared, so copies of the callback still see the
      // same count.
      auto checks = std::make_shared<int>(0);
      asio::co_spawn(io,
                     wait::wait_with_deadline<int>(
                         registry, key, wait::Clock::now() + std::chrono::hours(1),
                         [checks, &asleep](bool) -> asio::awaitable<wait::CheckResult<int>> {
                           // The first check reports nothing and lets the wait sleep; the second,
                           // made after the wake-up, answers. A wake-up before the clock starts
                           // would therefore end the wait too early.
                           if (++*checks == 2) co_return wait::PollStep<int>::done(1);
                           asleep.fetch_add(1);
                           co_return wait::PollStep<int>::wait();
                         }),
                     [&](std::exception_ptr, td::Result<int, ApiError>) {
                       // fetch_add returns the old value, so with 10,000 waits only the one that
                       // reads 9,999 sets the promise. Setting it twice would throw.
                       if (answered.fetch_add(1) + 1 == waits) all_answered.set_value();
                     });
    }
    // Every wait checked once and sleeps.
    auto sleeping = [&] {
      // The counter rises inside the check, before the wait is really asleep, so it is only a
      // cheap first test. The registry's own sleeper counts decide.
      if (asleep.load() < waits) return false;
      if (!wake_all) return registry.get_or_create(shared_key)->sleepers() == waits;
      std::size_t n = 0;
      for (const auto& key : keys) n += registry.get_or_create(key)->sleepers();
      return n == waits;
    };
    while (!sleeping()) std::this_thread::yield();

    const auto start = std::chrono::steady_clock::now();
    if (wake_all) {
      registry.wake_all();
    } else {
      registry.wake(shared_key);
    }
    all_answered.get_future().wait();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());

    // Dropping the guard lets io.run() return once its work is done. The joins must come before
    // the locals go away, since the runners and callbacks hold references to them.
    work.reset();
    for (auto& r : runners) r.join();
  }
  state.SetLabel(wake_all ? "wake-all over a key each" : "one key");
}
BENCHMARK(BM_WakeWaiters)
    ->Args({10'000, 0, 4})
    ->Args({10'000, 1, 4})
    ->Args({10'000, 0, 16})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- flushing

constexpr std::size_t flush_agents = 100'000;

// Four agents share a host: agents 1 to 4 go to host 1, and agent 5 to (5 - 1) / 4 + 1 = 2. The
// kind follows g % 4 + 1, so agent 4 is telegraf and agent 1 vector. Conflicting rows are skipped,
// which lets the script run again on a filled database. The agent count must match flush_agents.
constexpr std::string_view seed_sql = R"sql(
SELECT set_config('taldrin.scope', 'platform', false);
INSERT INTO tenant (id, slug, display_name, shard) VALUES ('0190c0de-0000-7000-8000-0000000000c1', 'liveness', 'liveness', 0)
  ON CONFLICT DO NOTHING;
INSERT INTO host (id, tenant_id, name)
  SELECT ('0190c0de-0000-7000-8003-' || lpad(to_hex(g), 12, '0'))::uuid, '0190c0de-0000-7000-8000-0000000000c1',
         'live-' || g
  FROM generate_series(1, 25000) g ON CONFLICT DO NOTHING;
INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id)
  SELECT ('0190c0de-0000-7000-8004-' || lpad(to_hex(g), 12, '0'))::uuid, '0190c0de-0000-7000-8000-0000000000c1',
         ('0190c0de-0000-7000-8003-' || lpad(to_hex((g - 1) / 4 + 1), 12, '0'))::uuid,
         (ARRAY['telegraf', 'vector', 'alloy', 'logstash'])[g % 4 + 1]::agent_kind, 'live-agent-' || g
  FROM generate_series(1, 100000) g ON CONFLICT DO NOTHING;
ANALYZE agent_instance;
)sql";

// Stays empty when setup fails, and setup_error then holds the reason.
std::optional<td::store::StorePool> pool;
std::string setup_error;

// Stops at the first step that fails. The pool is opened last, so having one means that the schema
// and the rows are in place.
void prepare() {
  const char* url = std::getenv("TD_BENCH_DATABASE_URL");
  if (!url || !*url) {
    setup_error = "set TD_BENCH_DATABASE_URL to a database td_app owns";
    return;
  }
  auto options = td::store::store_connect_options(url);
  auto conn = options
                  ? td::store::Connection::open(*options)
                  : td::store::StoreResult<td::store::Connection>(std::unexpected(options.error()));
  if (!conn) {
    setup_error = conn.error().message;
    return;
  }
  if (auto m = td::store::run_migrations(*conn); !m) {
    setup_error = m.error().message;
    return;
  }
  if (auto r = conn->run_script(seed_sql); !r) {
    setup_error = r.error().message;
    return;
  }
  auto p = td::store::connect_pool(url, std::nullopt, 8);
  if (!p) {
    setup_error = p.error().message;
    return;
  }
  pool = std::move(*p);
}

std::vector<Uuid> seeded_agents() {
  // Rebuilds the ids that seed_sql inserts instead of querying them. %012zx pads as
  // lpad(to_hex(g), 12, '0') does, so agent 255 ends in 0000000000ff, and counting starts at 1 as
  // in the script. The text takes 36 characters plus the terminator.
  std::vector<Uuid> ids;
  for (std::size_t g = 1; g <= flush_agents; ++g) {
    char text[40];
    std::snprintf(text, sizeof text, "0190c0de-0000-7000-8004-%012zx", g);
    ids.push_back(*Uuid::parse(text));
  }
  return ids;
}

// Arg 0: marking threads. Time: from the first mark until the last one is
// committed (the flusher's periodic and early flushes, then the shutdown
// flush).
void BM_FlushLiveness(benchmark::State& state) {
  static std::once_flag once;
  // The function is entered again for each argument, but the database is prepared once; a failed
  // setup is not retried, and later entries report the same error.
  std::call_once(once, prepare);
  if (!pool) {
    state.SkipWithError(setup_error.c_str());
    return;
  }
  static const std::vector<Uuid> agents = seeded_agents();
  const auto threads = static_cast<std::size_t>(state.range(0));
  const IpAddress address = *IpAddress::parse("198.51.100.7");
  double statements = 0;
  for (auto _ : state) {
    auto app = std::make_shared<state::AppState>(*pool, 4);
    app->blocking = std::make_shared<state::BlockingPool>(4);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto flusher = liveness::start_liveness_flusher(io.get_executor(), app);

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> markers;
    for (std::size_t t = 0; t < threads; ++t) {
      markers.emplace_back([&, t] {
        // Thread t takes every threads-th agent: of 16, thread 3 marks 3, 19, 35 and so on. Each
        // agent is marked exactly once per iteration, whatever the thread count.
        for (std::size_t i = t; i < agents.size(); i += threads)
          liveness::mark_agent_seen(*app->liveness, agents[i], address);
      });
    }
    for (auto& m : markers) m.join();
    // Called only after all markers have joined, so no mark can arrive behind the final flush.
    // Blocking on the future is possible because the runner thread, not this one, drives the
    // io_context.
    auto last = asio::co_spawn(io, flusher->stop_and_flush(), asio::use_future).get();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(last);
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    statements += static_cast<double>(flusher->statements());

    work.reset();
    runner.join();
  }
  // The sum over all iterations is divided by their number, giving statements per flush of all the
  // agents.
  state.counters["statements"] = benchmark::Counter(statements, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FlushLiveness)
    ->Arg(1)
    ->Arg(16)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
