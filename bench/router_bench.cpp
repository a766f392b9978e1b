// Route matching over a router the size of the management API: every
// request pays for one match before its handler runs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "td-api/http/router.hpp"

namespace {

using td::api::http::Handler;
using td::api::http::Request;
using td::api::http::Response;
using td::api::http::Router;

Router make_router() {
  Router r;
  // The handler exists to fill the routes; the benchmark stops at the match and does not run it.
  Handler h = [](Request&) -> boost::asio::awaitable<Response> { co_return Response{}; };
  const char* areas[] = {"agents",  "hosts",    "secrets",      "change-sets", "rollouts",
                         "tests",   "monitors", "environments", "connections", "pipelines",
                         "targets", "tokens",   "users",        "teams"};
  // 14 areas with 8 routes each give 112 routes.
  for (const char* area : areas) {
    std::string base = std::string("/api/v1/") + area;
    r.route("GET", base, {}, h);
    r.route("POST", base, {}, h);
    r.route("GET", base + "/{id}", {}, h);
    r.route("PATCH", base + "/{id}", {}, h);
    r.route("DELETE", base + "/{id}", {}, h);
    r.route("GET", base + "/{id}/events", {}, h);
    r.route("POST", base + "/{id}/actions/{action}", {}, h);
    // This path also fits the GET pattern "/{id}" registered earlier, so a request for a summary
    // makes the router choose between the two.
    r.route("GET", base + "/summary", {}, h);
  }
  return r;
}

void BM_RouterMatch(benchmark::State& state) {
  Router r = make_router();
  // A fixed path, one parameter, two parameters, the summary overlap, a method that no route has,
  // and an area that does not exist; the last two time the misses.
  std::vector<std::pair<std::string, std::string>> requests = {
      {"GET", "/api/v1/agents"},
      {"GET", "/api/v1/agents/0190b8e2-7c1a-7d43-9b7e-3f2a1c4d5e6f"},
      {"POST", "/api/v1/rollouts/42/actions/pause"},
      {"GET", "/api/v1/teams/summary"},
      {"PUT", "/api/v1/hosts/7"},
      {"GET", "/api/v1/nothing/here"},
  };
  std::size_t i = 0;
  for (auto _ : state) {
    // Requests take turns, so the reported time is an average over the six kinds.
    const auto& [method, path] = requests[i++ % requests.size()];
    auto m = r.match(method, path);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_RouterMatch);

}  // namespace
