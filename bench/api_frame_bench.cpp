// The API frame's per-request layers: request id, route metric, tenant rate
// check, report shedding and problem writing, alone and together, on one
// thread and on 16 (all threads share one registry, rate table and
// shedder, as requests of one replica do).
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "td-api/error.hpp"
#include "td-api/limits.hpp"
#include "td-api/metrics.hpp"
#include "td-api/observe.hpp"
#include "td-api/shedding.hpp"
#include "td-core/uuid.hpp"

namespace {

using namespace td::api;

// Times the steps a request takes through the API frame, each alone and then in sequence in
// BM_FrameRequest. The benchmarks for metrics, rate checks, shedding and the whole request work on
// one Frame, built at first use and shared by their threads, so the 16-thread runs include
// contention for its state. Request ids and problem documents need none of it and are timed as
// plain calls. Each thread walks the routes, methods, statuses or tenants with a counter of its
// own that starts at an offset taken from its index. Rates are measured in wall-clock time, since
// CPU time would hide waiting on locks.
struct Frame {
  // Must stay declared before routes and shedder: members are initialised in declaration order,
  // and both of those are constructed from the registry.
  MetricsRegistry registry;
  RouteMetrics routes{registry};
  TenantRateTable rates;
  ReportShedder shedder{registry};
  std::vector<td::core::Uuid> tenants;
  // Both limit documents are parsed once here, which keeps JSON parsing out of the timed rate
  // checks.
  boost::json::value tenant_limits = boost::json::parse(R"({"api_rate":1000000000})");
  boost::json::value default_limits = boost::json::parse(R"({"agents":10000,"api_rate":50})");

  Frame() {
    for (int i = 0; i < 200; ++i) tenants.push_back(td::core::Uuid::v7());
  }
};

Frame& frame() {
  // Initialisation of a function's static is thread-safe: the first thread to arrive builds the
  // frame and the others wait for it. It is never deleted, so no destructor runs at exit.
  static Frame* f = new Frame();
  return *f;
}

// A spread of routes, methods and statuses like a management API's.
constexpr std::array<std::string_view, 8> ROUTES = {"/api/v1/agents",
                                                    "/api/v1/agents/{id}",
                                                    "/api/v1/change-sets/{id}/files/{path}",
                                                    "/api/v1/rollouts",
                                                    "/api/v1/rollouts/{id}/approve",
                                                    "/api/v1/hosts/{id}/labels",
                                                    "/api/v1/spec/revisions",
                                                    "unmatched"};
constexpr std::array<std::string_view, 3> METHODS = {"GET", "POST", "PATCH"};
constexpr std::array<std::uint16_t, 4> STATUSES = {200, 201, 404, 409};

constexpr std::string_view CLIENT_ID = "0193a5b2-7c1d-7e8f-9a0b-1c2d3e4f5a6b";

void BM_RequestIdFromClient(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(choose_request_id(CLIENT_ID));
}
BENCHMARK(BM_RequestIdFromClient)->Threads(1)->Threads(16)->UseRealTime();

void BM_RequestIdNew(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(choose_request_id(std::nullopt));
}
BENCHMARK(BM_RequestIdNew)->Threads(1)->Threads(16)->UseRealTime();

void BM_RouteMetricObserve(benchmark::State& state) {
  auto& f = frame();
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    ++i;
    // The status is tied to the route because 4 divides 8: "/api/v1/agents/{id}" at index 1 always
    // comes with 201. With three methods, the loop goes through 24 distinct combinations and then
    // repeats.
    f.routes.observe(ROUTES[i % ROUTES.size()], METHODS[i % METHODS.size()],
                     STATUSES[i % STATUSES.size()], 0.0042);
  }
}
BENCHMARK(BM_RouteMetricObserve)->Threads(1)->Threads(16)->UseRealTime();

void BM_TenantRateCheck(benchmark::State& state) {
  auto& f = frame();
  // The stride spreads the threads over the 200 tenants: with 16 threads the first ones checked
  // are 1, 14, 27 and so on up to 196, so the threads don't start on the same tenant.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 13;
  for (auto _ : state) {
    ++i;
    auto ok = enforce_tenant_api_rate(f.rates, f.tenants[i % f.tenants.size()], f.tenant_limits,
                                      f.default_limits);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_TenantRateCheck)->Threads(1)->Threads(16)->UseRealTime();

void BM_HeartbeatAdmit(benchmark::State& state) {
  auto& f = frame();
  for (auto _ : state) {
    // The permit lives until the end of the loop body, so a thread holds at most one at a time and
    // its release is timed along with the admission.
    auto permit = f.shedder.admit("/agent/v1/vector/heartbeat", [] { return std::size_t{10}; });
    benchmark::DoNotOptimize(permit);
  }
}
BENCHMARK(BM_HeartbeatAdmit)->Threads(1)->Threads(16)->UseRealTime();

void BM_ProblemWrite(benchmark::State& state) {
  for (auto _ : state) {
    auto answer = render_api_error_response(make_not_found_error("agent"), CLIENT_ID);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_ProblemWrite)->Threads(1)->Threads(16)->UseRealTime();

// One management request through every frame layer: id, rate check,
// metric; every fourth answers with a problem document.
void BM_FrameRequest(benchmark::State& state) {
  auto& f = frame();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    ++i;
    // Odd requests bring the client's id and even ones bring none, so both ways of getting an id
    // are covered.
    RequestObservation seen(i % 2 ? std::optional<std::string_view>(CLIENT_ID) : std::nullopt);
    auto rate = enforce_tenant_api_rate(f.rates, f.tenants[i % f.tenants.size()], f.tenant_limits,
                                        f.default_limits);
    std::uint16_t status = 200;
    // A refused rate check takes precedence over the made-up not-found error. Multiples of four
    // are even, so unless the rate check refuses, the problem answers go to requests without a
    // client id: request 1 passes with an id, 2 passes without, 4 gets the problem.
    if (!rate || i % 4 == 0) {
      auto answer = render_api_error_response(rate ? make_not_found_error("agent") : rate.error(),
                                              seen.request_id());
      status = answer.status;
      benchmark::DoNotOptimize(answer);
    }
    // Comes last because the status is settled only above. The method goes before the route here,
    // while observe takes the route first; both are string views, so a swap would still compile.
    benchmark::DoNotOptimize(
        seen.finish(f.routes, METHODS[i % METHODS.size()], ROUTES[i % ROUTES.size()], status));
  }
}
BENCHMARK(BM_FrameRequest)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
