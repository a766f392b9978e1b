// Rendering one Vector agent with 50 components (20 sources, 20 transforms,
// 10 sinks, tags on every source), and reading its topology back.

#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "td-core/json_read.hpp"
#include "td-vector/render.hpp"
#include "td-vector/topology.hpp"

namespace {

// Times two operations over the same agent configuration: turning the merged instances into
// Vector's config text, and reading the component topology back out of that text. One builder
// assembles the input from JSON snippets keyed by kind, plugin and name, and wires the components
// into a real graph of sources, transforms and sinks. Both benchmarks stop with an error if
// rendering fails, so no figure is reported for a broken config.
td::spec::EffectiveConfig fifty_components() {
  td::spec::EffectiveConfig config;
  auto add = [&](std::string key, std::string_view options) {
    td::spec::MergedInstance instance;
    // The parse result is dereferenced unchecked, so each options text must stay valid JSON with
    // an object at its top.
    instance.options = td::core::read_json(options)->as_object();
    config.instances.emplace(std::move(key), std::move(instance));
  };
  for (int i = 0; i < 20; ++i)
    add(fmt::format("sources.file.in{:02}", i),
        fmt::format(R"({{"include": ["/var/log/app{}/*.log"], "read_from": "end",
                         "multiline": {{"start_pattern": "^\\S", "mode": "halt_before",
                                        "condition_pattern": "^\\S", "timeout_ms": 1000}}}})",
                    i));
  for (int i = 0; i < 20; ++i)
    add(fmt::format("transforms.remap.t{:02}", i),
        fmt::format(
            R"({{"inputs": ["in{:02}"], "source": ".app = \"{}\"\n.parsed = parse_json(.message) ?? {{}}",
                         "reroute_dropped": true}})",
            i, i));
  // Sink inputs mix a wildcard with a named output. Sink 3 asks for "t*3", which matches t03 and
  // t13, and for "t13.dropped", an output that exists because the transforms set reroute_dropped.
  for (int i = 0; i < 10; ++i)
    add(fmt::format("sinks.http.out{}", i),
        fmt::format(R"({{"inputs": ["t*{}", "t1{}.dropped"], "uri": "https://logs.example/{}",
                         "auth": {{"strategy": "bearer", "token": {{"secretRef": "logs-token"}}}},
                         "encoding": {{"codec": "json"}}, "batch": {{"max_bytes": 1048576}}}})",
                    i, i, i));
  config.tags = td::core::read_json(R"({"team": "ops", "env": "prod"})")->as_object();
  return config;
}

void BM_RenderVectorAgent(benchmark::State& state) {
  const auto config = fifty_components();
  td::vector::VectorRenderContext context;
  context.agent_api_base_url = "https://td.example";
  const td::spec::SecretVersions versions = {{"logs-token", 3}};
  for (auto _ : state) {
    auto text = td::vector::render_vector_config(config, context, versions);
    if (!text) {
      state.SkipWithError(("render failed: " + text.error().front().message).c_str());
      break;
    }
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderVectorAgent);

void BM_VectorArtifactTopology(benchmark::State& state) {
  td::vector::VectorRenderContext context;
  context.agent_api_base_url = "https://td.example";
  // Rendered once, ahead of the loop, so that only the topology reading is timed.
  const auto text = td::vector::render_vector_config(fifty_components(), context, {});
  if (!text) {
    state.SkipWithError("render failed");
    return;
  }
  for (auto _ : state) {
    auto topology = td::vector::vector_artifact_topology(*text);
    benchmark::DoNotOptimize(topology);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VectorArtifactTopology);

}  // namespace
