// Rendering a Telegraf artifact, filling it for delivery, and reading its
// topology back, for a configuration of typical size.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "td-telegraf/render.hpp"
#include "td-telegraf/topology.hpp"

namespace {

using namespace td;

// Builds one synthetic configuration and feeds it to three benchmarks: rendering, filling the
// rendered artifact, and reading its topology. The result holds the requested number of inputs
// plus one output and one processor. Inputs and output carry parsed options, while the processor
// carries raw text. The last two benchmarks render their artifact once before the loop, so that
// cost stays out of their times.
spec::EffectiveConfig typical_config(int inputs) {
  spec::EffectiveConfig config;
  config.tags = boost::json::parse(R"({"dc":"fra","team":"ops"})").as_object();
  for (int i = 0; i < inputs; ++i) {
    spec::MergedInstance instance;
    instance.options = boost::json::parse(R"({"interval":"10s","urls":["http://a:9100/metrics"],)"
                                          R"("tags":{"role":"web"},"namepass":["cpu*","mem*"]})")
                           .as_object();
    // The index keeps keys distinct, from inputs.prometheus.n0 upwards; a repeated key would not
    // add another instance.
    config.instances.emplace(fmt::format("inputs.prometheus.n{}", i), std::move(instance));
  }
  spec::MergedInstance output;
  output.options =
      boost::json::parse(R"({"urls":["http://db:8086"],"password":{"secretRef":"db"}})")
          .as_object();
  config.instances.emplace("outputs.influxdb", std::move(output));
  spec::MergedInstance processor;
  processor.raw = "order = 3\n";
  config.instances.emplace("processors.rename", std::move(processor));
  return config;
}

telegraf::RenderContext typical_context() {
  telegraf::RenderContext context;
  context.agent_base_url = "https://cp.example";
  context.client_identity = true;
  context.settings.tap = spec::Tap{.enabled = true};
  return context;
}

void BM_RenderTelegraf(benchmark::State& state) {
  const auto config = typical_config(static_cast<int>(state.range(0)));
  const auto context = typical_context();
  // The name db matches the secretRef in the output's password, giving that reference a version.
  const spec::SecretVersions versions{{"db", 3}};
  for (auto _ : state) {
    auto out = telegraf::render_telegraf_config(config, context, versions);
    benchmark::DoNotOptimize(out);
  }
}
// The argument counts inputs only, so the two runs render 7 and 52 instances and show how the cost
// grows.
BENCHMARK(BM_RenderTelegraf)->Arg(5)->Arg(50);

void BM_ServeTelegraf(benchmark::State& state) {
  const auto artifact =
      *telegraf::render_telegraf_config(typical_config(50), typical_context(), {{"db", 3}});
  for (auto _ : state) {
    auto out = telegraf::telegraf_served_text(artifact, "sha256:0123456789abcdef");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ServeTelegraf);

void BM_TelegrafTopology(benchmark::State& state) {
  // Uses the same 50 inputs as the serving benchmark, so both work on an artifact of 52 instances.
  const auto artifact =
      *telegraf::render_telegraf_config(typical_config(50), typical_context(), {{"db", 3}});
  for (auto _ : state) {
    auto out = telegraf::telegraf_artifact_topology(artifact);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_TelegrafTopology);

}  // namespace
