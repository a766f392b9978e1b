// One authenticated tenant GET through the real management application:
// an API token resolved, the tenant context built and committed, the
// handler's tenant transaction opened (membership and bindings read again)
// and committed, with a trivial handler. Requests per second over 32 client
// connections (one libcurl handle each, kept alive), with the server's
// runtime on 8 threads and a pool of 32 sessions.
//
// Needs a database it may migrate and seed, as an ordinary role (row-level
// security must apply):
//   export TD_BENCH_DATABASE_URL="postgresql://td_app@/bench?host=/tmp/td-bench/sock"
//   build/bench/bench_auth_request
//
// Statements per request, from the code path: the context transaction
// sends BEGIN with its scope setting together (one round trip), then one
// statement for the token, its user and the last-use stamp, one that
// narrows the scope to the tenant and reads the tenant row, one for
// membership, teams and bindings, one for the tenant's teams, and COMMIT
// (7 statements, 6 round trips); the handler's transaction sends BEGIN
// with the tenant setting, then membership, teams and bindings in one
// statement, and COMMIT (4 statements, 3 round trips). Loans that begin a
// transaction skip the pool's session check: their first round trip
// checks the session. 11 statements, 9 round trips in all.

#include <mutex>

#include "bench/served_management.hpp"

namespace {

using namespace td;
using namespace td::bench;

ServedManagement served;

void start() {
  ServedManagementSetup setup;
  setup.routes = [](api::http::Router& routes, const std::shared_ptr<api::state::AppState>& s) {
    routes.route("GET", "/bench/tenant", api::http::Operation{.id = "bench"},
                 [s](api::http::Request& request) { return bench_tenant_get(request, s); });
  };
  served.start(setup);
}

void BM_AuthenticatedTenantGet(benchmark::State& state) {
  static std::once_flag once;
  std::call_once(once, start);
  run_bench_gets(state, served, "/bench/tenant");
}
BENCHMARK(BM_AuthenticatedTenantGet)->Threads(32)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_AuthenticatedTenantGet)->Threads(1)->UseRealTime()->MinTime(2.0);

}  // namespace
