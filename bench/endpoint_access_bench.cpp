// The endpoint access layer's cost: the same authenticated tenant GET
// through the real management application, once on a route whose
// operation the access table guards (the layer resolves the caller and
// requires tenant.read, the handler reuses the context it left) and once
// on a route the table does not list (the handler resolves the caller
// itself). Goal: the guarded request takes at most 1.1 times as long as
// the unguarded one, in the same run.
//
// Needs a database it may migrate and seed, as an ordinary role (row-level
// security must apply):
//   export TD_BENCH_DATABASE_URL="postgresql://td_app@/bench?host=/tmp/td-bench/sock"
//   build/bench/bench_endpoint_access

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "td-api/app/assembly.hpp"
#include "td-api/auth/tenant_context.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/server/listener.hpp"
#include "td-api/server/shutdown.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-store/pg/migrate.hpp"

namespace {

namespace asio = boost::asio;
using namespace td;
using namespace td::api;

const core::Uuid kTenant = *core::Uuid::parse("0190c0de-0000-7000-8000-0000000000a1");
const core::Uuid kUser = *core::Uuid::parse("0190c0de-0000-7000-8000-0000000000a2");
const core::Uuid kToken = *core::Uuid::parse("0190c0de-0000-7000-8000-0000000000a3");
const core::Uuid kBinding = *core::Uuid::parse("0190c0de-0000-7000-8000-0000000000a4");
const std::string kTokenText = "tdk_bench-token-0123456789";

class BenchServer {
 public:
  BenchServer(http::Router router) : work_(io_.get_executor()), strand_(asio::make_strand(io_)) {
    auto listener = server::Listener::bind(io_.get_executor(), "127.0.0.1:0");
    if (!listener) throw std::runtime_error(listener.error().message);
    port_ = listener->port();
    server::ListenerOptions options;
    options.router = std::make_shared<const http::Router>(std::move(router));
    options.shutdown = server::ShutdownHandle::create();
    asio::co_spawn(strand_, server::run_accept_loop(std::move(*listener), std::move(options)),
                   asio::bind_cancellation_slot(stop_.slot(),
                                                [this](std::exception_ptr) { done_.set_value(); }));
    for (int i = 0; i < 8; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~BenchServer() {
    asio::post(strand_, [this] { stop_.emit(asio::cancellation_type::terminal); });
    done_.get_future().wait();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::cancellation_signal stop_;
  std::promise<void> done_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

std::shared_ptr<state::AppState> app_state;
std::optional<BenchServer> bench_server;
std::string setup_error;

store::StoreResult<void> seed(store::StorePool& pool) {
  auto conn = store::Connection::open(pool.direct_options);
  if (!conn) return std::unexpected(conn.error());
  if (auto applied = store::run_migrations(*conn); !applied)
    return std::unexpected(applied.error());
  const auto digest = core::sha256(kTokenText);
  const store::Bytes hash(digest.begin(), digest.end());
  return store::transact(
      pool, store::TxScope::platform(), [&](store::Tx& tx) -> store::StoreResult<void> {
        for (auto r :
             {tx.execute(
                  "INSERT INTO tenant (id, slug, display_name, shard, limits) VALUES ($1, "
                  "'bench', 'Bench', 0, '{\"api_rate\": 1000000000}') ON CONFLICT DO NOTHING",
                  kTenant),
              tx.execute("INSERT INTO app_user (id, issuer, subject, display_name) VALUES ($1, "
                         "'local', 'bench', 'Bench') ON CONFLICT DO NOTHING",
                         kUser),
              tx.execute("INSERT INTO tenant_member (tenant_id, user_id, source) VALUES ($1, $2, "
                         "'local') ON CONFLICT DO NOTHING",
                         kTenant, kUser),
              tx.execute(
                  "INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind) VALUES "
                  "($1, $2, $3, 'viewer', 'tenant') ON CONFLICT DO NOTHING",
                  kBinding, kTenant, kUser),
              tx.execute(
                  "INSERT INTO api_token (id, tenant_id, name, token_prefix, token_hash, "
                  "user_id) VALUES ($1, $2, 'bench', 'tdk_benc', $3, $4) ON CONFLICT DO NOTHING",
                  kToken, kTenant, hash, kUser)})
          if (!r) return std::unexpected(r.error());
        return {};
      });
}

// The trivial tenant handler: its context, its transaction, nothing else.
// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<http::Response> tenant_get(http::Request& request,
                                           std::shared_ptr<state::AppState> s) {
  auto ctx = co_await auth::extract_tenant_context_cached(request, s);
  if (!ctx) co_return server::api_error_response(ctx.error(), request);
  auto tx = co_await auth::begin_tenant_transaction(*ctx);
  if (!tx) co_return server::api_error_response(tx.error(), request);
  auto done = co_await state::run_blocking(*s->blocking, [&] { return tx->commit(); });
  if (!done) co_return http::text_response(500, "commit");
  co_return http::json_response(200, "{}");
}
#pragma GCC diagnostic pop

void start() {
  const char* url = std::getenv("TD_BENCH_DATABASE_URL");
  if (!url || !*url) {
    setup_error = "set TD_BENCH_DATABASE_URL to a database to run in";
    return;
  }
  auto pool = store::connect_pool(url, std::nullopt, 32);
  if (!pool) {
    setup_error = pool.error().message;
    return;
  }
  if (auto seeded = seed(*pool); !seeded) {
    setup_error = seeded.error().message;
    return;
  }
  state::AppStateInputs inputs{std::move(*pool), Config{}, "bench", false, "", nullptr, nullptr};
  auto state = app::build_app_state(std::move(inputs));
  if (!state) {
    setup_error = state.error().message;
    return;
  }
  app_state = *state;
  std::shared_ptr<state::AppState> s = app_state;
  http::Router routes;
  // A guarded operation id on a path of its own: the layer's rule applies.
  routes.route("GET", "/bench/guarded", http::Operation{.id = "listTargetSets"},
               [s](http::Request& request) -> asio::awaitable<http::Response> {
                 co_return co_await tenant_get(request, s);
               });
  routes.route("GET", "/bench/unguarded", http::Operation{.id = "bench"},
               [s](http::Request& request) -> asio::awaitable<http::Response> {
                 co_return co_await tenant_get(request, s);
               });
  bench_server.emplace(app::apply_server_layers(
      app::merge_apps(app::build_management_app(app_state),
                      app::layer_management_routes(std::move(routes), app_state))));
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

void run_gets(benchmark::State& state, std::string_view path) {
  static std::once_flag once;
  std::call_once(once, start);
  if (!bench_server) {
    state.SkipWithError(setup_error.c_str());
    return;
  }
  const std::string url =
      "http://127.0.0.1:" + std::to_string(bench_server->port()) + std::string(path);
  const std::string auth = "Authorization: Bearer " + kTokenText;
  CURL* c = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  std::int64_t failures = 0;
  for (auto _ : state) {
    long status = 0;
    if (curl_easy_perform(c) != CURLE_OK) ++failures;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) ++failures;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] =
      benchmark::Counter(static_cast<double>(failures), benchmark::Counter::kAvgThreads);
}
void BM_GuardedGet(benchmark::State& state) { run_gets(state, "/bench/guarded"); }
void BM_UnguardedGet(benchmark::State& state) { run_gets(state, "/bench/unguarded"); }
BENCHMARK(BM_UnguardedGet)->Threads(1)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GuardedGet)->Threads(1)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_UnguardedGet)->Threads(32)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_GuardedGet)->Threads(32)->UseRealTime()->MinTime(3.0);

}  // namespace
