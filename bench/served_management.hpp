#pragma once
// The real management application of one benchmark on a loopback port,
// over the database TD_BENCH_DATABASE_URL names (td_app owns it; migrated
// and seeded with
// tenant "bench", its user with one tenant role and that user's API token),
// with the benchmark's own routes beside the served ones, and the GET loop
// the benchmarks time: one libcurl handle per thread, kept alive.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>

#include <cstdlib>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>


#include "td-api/app/assembly.hpp"
#include "td-api/auth/tenant_context.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "bench/bench_database.hpp"
#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "testing/in_process_server.hpp"

namespace td::bench {

inline const core::Uuid kTenant = *core::Uuid::parse("0190c0de-0000-7000-8000-0000000000a1");
inline const core::Uuid kUser = *core::Uuid::parse("0190c0de-0000-7000-8000-0000000000a2");
inline const core::Uuid kToken = *core::Uuid::parse("0190c0de-0000-7000-8000-0000000000a3");
inline const core::Uuid kBinding = *core::Uuid::parse("0190c0de-0000-7000-8000-0000000000a4");
inline const std::string kTokenText = "tdk_bench-token-0123456789";

// The script that seeds the tenant with its counters, its user with `role` on the tenant,
// and the token.
inline std::string bench_tenant_seed_sql(std::string_view role) {
  return fmt::format(
      "SELECT set_config('taldrin.scope', 'platform', false);\n"
      "INSERT INTO tenant (id, slug, display_name, shard, limits) VALUES ('{0}', 'bench', "
      "'Bench', 0, '{{\"api_rate\": 1000000000}}') ON CONFLICT DO NOTHING;\n"
      "INSERT INTO tenant_counter (tenant_id, name, value) VALUES ('{0}', 'revision', 0), "
      "('{0}', 'change_set', 0), ('{0}', 'rollout', 0), ('{0}', 'audit', 0) "
      "ON CONFLICT DO NOTHING;\n"
      "INSERT INTO app_user (id, issuer, subject, display_name) VALUES ('{1}', 'local', "
      "'bench', 'Bench') ON CONFLICT DO NOTHING;\n"
      "INSERT INTO tenant_member (tenant_id, user_id, source) VALUES ('{0}', '{1}', 'local') "
      "ON CONFLICT DO NOTHING;\n"
      "INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind) VALUES ('{2}', "
      "'{0}', '{1}', '{3}', 'tenant') ON CONFLICT (id) DO UPDATE SET role = EXCLUDED.role;\n"
      "INSERT INTO api_token (id, tenant_id, name, token_prefix, token_hash, user_id) VALUES "
      "('{4}', '{0}', 'bench', 'tdk_benc', '\\x{5}', '{1}') ON CONFLICT DO NOTHING;\n",
      kTenant.to_string(), kUser.to_string(), kBinding.to_string(), role, kToken.to_string(),
      core::hex_encode(core::sha256(kTokenText)));
}

struct ServedManagementSetup {
  std::string role = "viewer";
  std::size_t pool_size = 32;
  // Further rows, after the tenant's: SQL statements, then the callback.
  std::string seed_sql;
  std::function<std::expected<void, std::string>(store::StorePool&)> seed;
  // The benchmark's own routes, layered like the served ones.
  std::function<void(api::http::Router&, const std::shared_ptr<api::state::AppState>&)> routes;
};

// The application, once per process; `error` says why it is absent.
struct ServedManagement {
  std::shared_ptr<api::state::AppState> state;
  std::optional<testing::InProcessServer> server;
  std::string error;
  // A session of its own that reads the database's statement count, when
  // the cluster keeps pg_stat_statements.
  mutable std::optional<store::Connection> counter;
  mutable std::mutex counter_mutex;

  // Statements the database ran so far, if it counts them.
  std::optional<std::int64_t> statements() const {
    std::lock_guard lock(counter_mutex);
    if (!counter) return std::nullopt;
    auto calls = counter->query_value<std::int64_t>(
        "SELECT coalesce(sum(calls), 0)::bigint FROM public.pg_stat_statements "
        "WHERE dbid = (SELECT oid FROM pg_database WHERE datname = current_database())");
    if (!calls) return std::nullopt;
    return *calls;
  }

  void start(const ServedManagementSetup& setup) {
    auto pool = seeded_pool(bench_tenant_seed_sql(setup.role) + setup.seed_sql, setup.pool_size);
    if (!pool) {
      error = pool.error();
      return;
    }
    if (setup.seed)
      if (auto seeded = setup.seed(*pool); !seeded) {
        error = seeded.error();
        return;
      }
    api::state::AppStateInputs inputs{std::move(*pool), api::Config{}, "bench", false, "",
                                      nullptr,          nullptr};
    auto built = api::app::build_app_state(std::move(inputs));
    if (!built) {
      error = built.error().message;
      return;
    }
    state = *built;
    if (auto options = store::store_connect_options(std::getenv("TD_BENCH_DATABASE_URL") ?: ""))
      if (auto conn = store::Connection::open(*options)) {
        counter.emplace(std::move(*conn));
        if (!statements()) counter.reset();
      }
    api::http::Router routes;
    if (setup.routes) setup.routes(routes, state);
    server.emplace(api::app::apply_server_layers(api::app::merge_apps(
                       api::app::build_management_app(state),
                       api::app::layer_management_routes(std::move(routes), state))),
                   api::server::BodyPolicy{}, 8);
  }
};

// The trivial tenant handler: its context, its transaction, nothing else.
// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
inline boost::asio::awaitable<api::http::Response> bench_tenant_get(
    api::http::Request& request, std::shared_ptr<api::state::AppState> s) {
  auto ctx = co_await api::auth::extract_tenant_context_cached(request, s);
  if (!ctx) co_return api::server::api_error_response(ctx.error(), request);
  auto tx = co_await api::auth::begin_tenant_transaction(*ctx);
  if (!tx) co_return api::server::api_error_response(tx.error(), request);
  auto done = co_await api::state::run_blocking(*s->blocking, [&] { return tx->commit(); });
  if (!done) co_return api::http::text_response(500, "commit");
  co_return api::http::json_response(200, "{}");
}
#pragma GCC diagnostic pop

inline std::size_t discard_body(char*, std::size_t size, std::size_t n, void*) {
  return size * n;
}

// One kept-alive connection that GETs `path` with the bench token.
class BenchGet {
 public:
  BenchGet(const ServedManagement& served, std::string_view path)
      : url_("http://127.0.0.1:" + std::to_string(served.server->port()) + std::string(path)),
        auth_("Authorization: Bearer " + kTokenText),
        handle_(curl_easy_init()),
        headers_(curl_slist_append(nullptr, auth_.c_str())) {
    curl_easy_setopt(handle_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  }
  ~BenchGet() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(handle_);
  }
  BenchGet(const BenchGet&) = delete;
  BenchGet& operator=(const BenchGet&) = delete;

  // True for a transfer that answered 200.
  bool get() {
    long status = 0;
    if (curl_easy_perform(handle_) != CURLE_OK) return false;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    return status == 200;
  }

 private:
  std::string url_;
  std::string auth_;
  CURL* handle_;
  curl_slist* headers_;
};

// The process's context switches (all its threads, both kinds: the waits a
// request costs) and processor time so far.
struct ProcessUsage {
  std::int64_t switches = 0;
  double cpu_us = 0;

  static ProcessUsage now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto us = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
    return {usage.ru_nvcsw + usage.ru_nivcsw, us(usage.ru_utime) + us(usage.ru_stime)};
  }
};

// GETs `path` for the benchmark's iterations; a failed transfer or a status
// other than 200 counts in "failures". Per request, over every thread of
// the process (clients, server and blocking pool together): "switches",
// its context switches, "cpu_us", its processor time; and "statements",
// the database's statements when it counts them.
inline void run_bench_gets(benchmark::State& state, const ServedManagement& served,
                           std::string_view path) {
  if (!served.server) {
    state.SkipWithError(served.error.c_str());
    return;
  }
  BenchGet client(served, path);
  std::int64_t failures = 0;
  // The first thread reads the counts around the timed loop, which every
  // thread enters and leaves together.
  const bool first = state.thread_index() == 0;
  const ProcessUsage usage_before = first ? ProcessUsage::now() : ProcessUsage{};
  const std::optional<std::int64_t> statements_before =
      first ? served.statements() : std::nullopt;
  for (auto _ : state)
    if (!client.get()) ++failures;
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] =
      benchmark::Counter(static_cast<double>(failures), benchmark::Counter::kAvgThreads);
  if (!first) return;
  const ProcessUsage usage_after = ProcessUsage::now();
  state.counters["switches"] =
      benchmark::Counter(static_cast<double>(usage_after.switches - usage_before.switches),
                         benchmark::Counter::kAvgIterations);
  state.counters["cpu_us"] = benchmark::Counter(usage_after.cpu_us - usage_before.cpu_us,
                                                benchmark::Counter::kAvgIterations);
  if (!statements_before) return;
  // Less the one statement that read the count before.
  if (auto after = served.statements())
    state.counters["statements"] = benchmark::Counter(
        static_cast<double>(*after - *statements_before - 1), benchmark::Counter::kAvgIterations);
}

}  // namespace td::bench
