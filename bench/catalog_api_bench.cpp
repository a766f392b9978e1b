// The catalog routes through the management application (the router and
// its layers, called in-process): the plugin list of a 600-plugin bundle
// searched with `q` against reading the same rows in a transaction (goal:
// `route_per_rows` <= 2), and the GET of a 20 MiB WebAssembly module
// against reading the blob and hashing it (goal: `route_per_read` <= 1.5).
//
// Needs a database it may migrate and seed, as an ordinary role:
//   export TD_BENCH_DATABASE_URL="postgresql://td_app@/bench?host=/tmp/td-bench/sock"
//   build/bench/bench_catalog_api

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "td-api/app/assembly.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-store/catalog.hpp"
#include "td-store/pg/migrate.hpp"
#include "testing/memory_blobs.hpp"

namespace {

namespace asio = boost::asio;
using namespace td;
using namespace td::api;
using Clock = std::chrono::steady_clock;

// The ids are constants so that the inserts in seed() meet their own rows on a second run against
// the same database and do nothing. The literals must stay well-formed, since each parse result is
// dereferenced at once, during static initialisation.
const core::Uuid kTenant = *core::Uuid::parse("0190c0de-0000-7000-8000-0000000000d1");
const core::Uuid kUser = *core::Uuid::parse("0190c0de-0000-7000-8000-0000000000d2");
const core::Uuid kToken = *core::Uuid::parse("0190c0de-0000-7000-8000-0000000000d3");
const core::Uuid kBinding = *core::Uuid::parse("0190c0de-0000-7000-8000-0000000000d4");
const core::Uuid kBundle = *core::Uuid::parse("0190c0de-0000-7000-8000-0000000000d5");
// ask() sends this text as the bearer token, while seed() stores only its SHA-256 and its first
// eight characters. If the text changes, the prefix in the api_token insert has to change with it,
// and a database seeded earlier keeps the old hash because of ON CONFLICT DO NOTHING.
const std::string kTokenText = "tdk_bench-catalog-0123456789";

// State shared by both benchmarks, filled once by setup(). Requests run as coroutines on `io`,
// which the `runner` thread drives, while the benchmark thread waits for the answer.
struct Bench {
  std::shared_ptr<state::AppState> state;
  std::optional<http::Router> app;
  core::Uuid bundle_id;
  std::string module_key;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread runner;
  // Empty means that setup succeeded; setup() tests this to decide whether to hand out the
  // pointer.
  std::string error;

  // Sends one GET through the router and blocks until it is answered. It must not be called from
  // the `runner` thread: get() would wait there for a coroutine that only this thread can advance.
  http::Response ask(const std::string& target) {
    http::Request request;
    request.method = "GET";
    request.target = target;
    // Splits at the first question mark: a target ending in `plugins?q=file` gives a path ending
    // in `plugins` and the query `q=file`. Without one, `q` is npos, so substr() takes the whole
    // target and the query stays unset.
    auto q = target.find('?');
    request.path = target.substr(0, q);
    if (q != std::string::npos) request.query = target.substr(q + 1);
    request.headers.set("authorization", "Bearer " + kTokenText);
    // The request is moved into the lambda, which co_spawn keeps alive until the coroutine ends,
    // so `request` stays valid across suspensions. An exception from the handler comes out of
    // get().
    auto answer = asio::co_spawn(
        io,
        [this, request = std::move(request)]() mutable -> asio::awaitable<http::Response> {
          co_return co_await app->handle(request);
        },
        asio::use_future);
    return answer.get();
  }
};

// Never deleted, so the joinable `runner` thread is not destroyed; destroying it unjoined would
// call std::terminate.
Bench* bench = nullptr;

// Migrates over a direct connection first, because the inserts need the tables, then writes all
// rows in one platform-scope transaction. It also fills in `bundle_id` and `module_key`, which the
// benchmarks use for their direct reads.
store::StoreResult<void> seed(store::StorePool& pool, Bench& b) {
  auto conn = store::Connection::open(pool.direct_options);
  if (!conn) return std::unexpected(conn.error());
  if (auto applied = store::run_migrations(*conn); !applied) return std::unexpected(applied.error());
  const auto digest = core::sha256(kTokenText);
  const store::Bytes hash(digest.begin(), digest.end());
  return store::transact(pool, store::TxScope::platform(), [&](store::Tx& tx) -> store::StoreResult<void> {
    // The elements of a braced list are evaluated left to right, so the tenant and user exist
    // before the membership, role and token rows that name them. All five statements run before
    // the first result is checked; the loop then returns the earliest error, which is the cause of
    // any that follow in the aborted transaction.
    for (auto r :
         {tx.execute("INSERT INTO tenant (id, slug, display_name, shard, limits) VALUES ($1, "
                     "'catalog-bench', 'Bench', 0, '{\"api_rate\": 1000000000}') ON CONFLICT DO NOTHING",
                     kTenant),
          tx.execute("INSERT INTO app_user (id, issuer, subject, display_name) VALUES ($1, "
                     "'local', 'catalog-bench', 'Bench') ON CONFLICT DO NOTHING",
                     kUser),
          tx.execute("INSERT INTO tenant_member (tenant_id, user_id, source) VALUES ($1, $2, "
                     "'local') ON CONFLICT DO NOTHING",
                     kTenant, kUser),
          tx.execute("INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind) VALUES "
                     "($1, $2, $3, 'viewer', 'tenant') ON CONFLICT DO NOTHING",
                     kBinding, kTenant, kUser),
          tx.execute("INSERT INTO api_token (id, tenant_id, name, token_prefix, token_hash, "
                     "user_id) VALUES ($1, $2, 'bench', 'tdk_benc', $3, $4) ON CONFLICT DO NOTHING",
                     kToken, kTenant, hash, kUser)})
      if (!r) return std::unexpected(r.error());
    store::CatalogBundleUpsert bundle;
    bundle.id = kBundle;
    bundle.agent_kind = core::AgentKind::vector;
    bundle.version = "0.40.0";
    const auto bundle_digest = core::sha256("catalog bench bundle");
    bundle.bundle_hash = store::Bytes(bundle_digest.begin(), bundle_digest.end());
    bundle.contents = boost::json::parse(R"({"wasm_modules":[{"name":"vrl"}]})");
    auto row = store::upsert_catalog_bundle(tx, bundle);
    if (!row) return std::unexpected(row.error());
    // The plugin rows and the later direct read use the id of the returned row rather than
    // kBundle, so both follow whatever row the store holds.
    b.bundle_id = row->id;
    // setup() stores the module under this key and BM_ModuleGet reads it back directly. The last
    // part has to agree with the module name in `contents` and with the requested path.
    b.module_key = fmt::format("catalog/{}/wasm/vrl", core::hex_encode(bundle.bundle_hash));
    std::vector<store::PluginSchemaCreate> plugins;
    const char* sections[] = {"sources", "transforms", "sinks"};
    // `i % 3` puts 200 plugins in each section, and the padded number keeps the names unique from
    // plugin_000 to plugin_599.
    for (int i = 0; i < 600; ++i) {
      store::PluginSchemaCreate p;
      p.section = sections[i % 3];
      p.plugin = fmt::format("plugin_{:03}", i);
      // Doubled braces are literal ones for fmt. Every seventh plugin says `file` and the others
      // `network`: 0, 7, and so on up to 595 make 86 of 600 rows that contain the searched word.
      p.schema = boost::json::parse(fmt::format(
          R"({{"type":"object","description":"Plugin {} reads and writes {} data","properties":{{)"
          R"("address":{{"type":"string","description":"Where to listen"}},)"
          R"("timeout":{{"type":"integer","default":30}},"tls":{{"type":"object"}}}}}})",
          i, i % 7 == 0 ? "file" : "network"));
      p.category = i % 7 == 0 ? "Files" : "Network";
      plugins.push_back(std::move(p));
    }
    // The list benchmark insists on exactly 600 rows, so a repeated run has to replace the earlier
    // set rather than add to it.
    if (auto r = store::replace_plugin_schemas(tx, row->id, plugins); !r) return std::unexpected(r.error());
    return {};
  });
}

// Runs the costly preparation once per process, however often the library calls the benchmark
// functions. A failure is kept in `error` and not tried again, so each later call also returns
// null.
Bench* setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    bench = new Bench();
    const char* url = std::getenv("TD_BENCH_DATABASE_URL");
    if (!url || !*url) {
      bench->error = "set TD_BENCH_DATABASE_URL to a database to run in";
      return;
    }
    auto pool = store::connect_pool(url, std::nullopt, 8);
    if (!pool) {
      bench->error = pool.error().message;
      return;
    }
    if (auto seeded = seed(*pool, *bench); !seeded) {
      bench->error = seeded.error().message;
      return;
    }
    auto blobs = std::make_shared<td::testing::MemoryBlobStore>();
    std::string module(20u << 20, '\0');
    // Fills the 20,971,520 bytes with a repeating pattern of period 251 (0, 131, 11, ...) rather
    // than leaving them all zero. The blob store is new in each process, so this is needed even
    // when the database is already seeded.
    for (std::size_t i = 0; i < module.size(); ++i) module[i] = static_cast<char>(i * 131 % 251);
    (void)blobs->put(bench->module_key, std::move(module));
    // The pool is moved away here, so seeding has to be finished; later reads go through
    // `state->db`.
    state::AppStateInputs inputs{std::move(*pool), Config{}, "bench", false, "", nullptr, nullptr, blobs};
    auto state = app::build_app_state(std::move(inputs));
    if (!state) {
      bench->error = state.error().message;
      return;
    }
    bench->state = *state;
    bench->app.emplace(app::apply_server_layers(app::build_management_app(bench->state)));
    // The work guard has to exist before the thread starts. With nothing queued, run() would
    // otherwise return at once and the first ask() would wait forever.
    bench->work.emplace(bench->io.get_executor());
    bench->runner = std::thread([] { bench->io.run(); });
  });
  return bench->error.empty() ? bench : nullptr;
}

// Each iteration times the route and then the plain read, so both meet the same conditions. The
// library's own time covers the two together; only the counters separate them.
void BM_PluginListSearched(benchmark::State& state) {
  Bench* b = setup();
  if (!b) {
    state.SkipWithError(bench->error.c_str());
    return;
  }
  Clock::duration route{}, rows{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto answer = b->ask("/api/v1/catalog/vector/0.40.0/plugins?q=file");
    auto t1 = Clock::now();
    if (answer.status != 200) {
      state.SkipWithError(("the plugin list answered " + std::to_string(answer.status)).c_str());
      return;
    }
    auto read = store::transact(b->state->db, store::TxScope::tenant(kTenant), [&](store::Tx& tx) {
      return store::list_plugin_schemas(tx, b->bundle_id);
    });
    auto t2 = Clock::now();
    if (!read || read->size() != 600) {
      state.SkipWithError("reading the rows failed");
      return;
    }
    route += t1 - t0;
    rows += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["route_us"] = std::chrono::duration<double, std::micro>(route).count() / n;
  state.counters["rows_us"] = std::chrono::duration<double, std::micro>(rows).count() / n;
  // A ratio of the two totals, not a mean of ratios: 3 s of route time against 2 s of reading
  // gives 1.5, within the goal of 2.
  state.counters["route_per_rows"] =
      std::chrono::duration<double>(route).count() / std::chrono::duration<double>(rows).count();
}
BENCHMARK(BM_PluginListSearched)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ModuleGet(benchmark::State& state) {
  Bench* b = setup();
  if (!b) {
    state.SkipWithError(bench->error.c_str());
    return;
  }
  Clock::duration route{}, read{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto answer = b->ask("/api/v1/catalog/vector/0.40.0/wasm/vrl");
    auto t1 = Clock::now();
    // The size has to match the module built in setup(); a short body would make the route look
    // faster than the full read it is compared with.
    if (answer.status != 200 || answer.body.size() != (20u << 20)) {
      state.SkipWithError(("the module answered " + std::to_string(answer.status)).c_str());
      return;
    }
    auto bytes = b->state->blobs->get(b->module_key);
    // The read can succeed and still find no blob, so the result and the value inside it are
    // tested separately.
    if (!bytes || !*bytes) {
      state.SkipWithError("reading the blob failed");
      return;
    }
    // Keeps the compiler from dropping a hash whose value is not used.
    benchmark::DoNotOptimize(core::sha256(**bytes));
    auto t2 = Clock::now();
    route += t1 - t0;
    read += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["route_ms"] = std::chrono::duration<double, std::milli>(route).count() / n;
  state.counters["read_and_hash_ms"] = std::chrono::duration<double, std::milli>(read).count() / n;
  state.counters["route_per_read"] =
      std::chrono::duration<double>(route).count() / std::chrono::duration<double>(read).count();
  // Counts the module once per iteration, although the direct read handles the same bytes again
  // within that iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (20 << 20));
}
BENCHMARK(BM_ModuleGet)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
