// One management request through the router and the frame's layers as the
// management application stacks them (problem documents for plain errors
// inside request observation), handler answer ready: what the layers
// themselves cost per request, coroutine frames included. Every fourth
// request is a 404 that becomes a problem document. Each thread drives its
// own router; all share one registry, as requests of one replica do.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "td-api/server/layers.hpp"

namespace {

namespace asio = boost::asio;
using namespace td::api;

std::shared_ptr<RouteMetrics> shared_routes() {
  static auto* registry = new MetricsRegistry();
  static auto routes = std::make_shared<RouteMetrics>(*registry);
  return routes;
}

void BM_LayeredRouterRequest(benchmark::State& state) {
  http::Router router;
  router.route("GET", "/api/v1/agents/{id}", {"getAgent", "", {"agents"}, {}},
               [](http::Request&) -> asio::awaitable<http::Response> {
                 co_return http::json_response(200, "{}");
               });
  router.layer(server::problem_for_plain_errors());
  router.layer(server::observe_request(shared_routes()));

  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::size_t i = 0;
        for (auto _ : state) {
          http::Request request;
          request.method = "GET";
          request.path = ++i % 4 == 0 ? "/api/v1/nothing" : "/api/v1/agents/0193a5b2";
          if (i % 2 != 0)
            request.headers.add("x-request-id", "0193a5b2-7c1d-7e8f-9a0b-1c2d3e4f5a6b");
          benchmark::DoNotOptimize(co_await router.handle(request));
        }
      },
      asio::detached);
  io.run();
}
BENCHMARK(BM_LayeredRouterRequest)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
