// The CPU side of one Alloy heartbeat: decoding the remote-write request
// (snappy, protobuf) and reducing its series to the summary the handler
// records. The shape is Alloy's self-scrape: build info, the controller's
// component counts, and a few hundred series of per-component metrics with
// half a dozen labels each, one sample per series.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "td-api/agent/alloy/heartbeat.hpp"
#include "td-api/agent/alloy/messages.hpp"
#include "testing/alloy_wire.hpp"

namespace {

namespace wire = td::testing::alloy_wire;

std::string heartbeat_body(int component_series) {
  std::vector<std::string> series = {wire::series(
      {{"__name__", "alloy_build_info"}, {"version", "v1.6.2"}, {"goos", "linux"}}, {{1, 1000}})};
  for (const char* type : {"healthy", "unhealthy", "exited"})
    series.push_back(wire::series({{"__name__", "alloy_component_controller_running_components"},
                                   {"controller_id", "taldrin.config"},
                                   {"health_type", type}},
                                  {{2, 1000}}));
  for (int i = 0; i < component_series; ++i)
    series.push_back(wire::series({{"__name__", "alloy_component_evaluation_seconds_bucket"},
                                   {"component_id", "prometheus.scrape.job_" + std::to_string(i)},
                                   {"component_path", "/taldrin.config"},
                                   {"controller_id", "taldrin.config"},
                                   {"instance", "edge-1"},
                                   {"job", "integrations/alloy"},
                                   {"le", "0.005"}},
                                  {{static_cast<double>(i), 1000}}));
  return wire::remote_write_body(series);
}

void BM_AlloyHeartbeatSummary(benchmark::State& state) {
  const std::string body = heartbeat_body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto series = td::api::agent::alloy::decode_remote_write_request(body);
    if (!series) {
      state.SkipWithError(series.error().c_str());
      return;
    }
    auto summary = td::api::agent::alloy::read_alloy_heartbeat_series(*series);
    benchmark::DoNotOptimize(summary);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_AlloyHeartbeatSummary)->Arg(300)->Arg(3000)->Unit(benchmark::kMicrosecond);

}  // namespace
