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

#include <mutex>

#include "bench/served_management.hpp"

namespace {

using namespace td;
using namespace td::bench;

ServedManagement served;

void start() {
  ServedManagementSetup setup;
  setup.routes = [](api::http::Router& routes, const std::shared_ptr<api::state::AppState>& s) {
    // A guarded operation id on a path of its own: the layer's rule applies.
    routes.route("GET", "/bench/guarded", api::http::Operation{.id = "listTargetSets"},
                 [s](api::http::Request& request) { return bench_tenant_get(request, s); });
    routes.route("GET", "/bench/unguarded", api::http::Operation{.id = "bench"},
                 [s](api::http::Request& request) { return bench_tenant_get(request, s); });
  };
  served.start(setup);
}

void run_gets(benchmark::State& state, std::string_view path) {
  static std::once_flag once;
  std::call_once(once, start);
  run_bench_gets(state, served, path);
}
void BM_GuardedGet(benchmark::State& state) { run_gets(state, "/bench/guarded"); }
void BM_UnguardedGet(benchmark::State& state) { run_gets(state, "/bench/unguarded"); }
BENCHMARK(BM_UnguardedGet)->Threads(1)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GuardedGet)->Threads(1)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_UnguardedGet)->Threads(32)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_GuardedGet)->Threads(32)->UseRealTime()->MinTime(3.0);

}  // namespace
