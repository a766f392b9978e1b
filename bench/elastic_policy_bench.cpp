// Rendering an Elastic Agent policy, handing it over with its secrets
// filled, and importing a Filebeat configuration, at typical sizes.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "td-elastic/import.hpp"
#include "td-elastic/policy.hpp"
#include "td-elastic/render.hpp"

namespace {

using namespace td;

// Builds a policy source with two outputs, the given number of file inputs and one settings
// instance: 10 inputs make 12 entries, as 2 routes and 11 instances would make 13 with settings
// counted among the instances.
spec::EffectiveConfig typical_config(int inputs) {
  spec::EffectiveConfig config;
  config.tags = boost::json::parse(R"({"dc":"fra","team":"ops"})").as_object();
  for (const char* name : {"es", "archive"}) {
    spec::AppliedRoute route;
    // Both routes carry the same secretRef, "es", so the single entry for it in the callers'
    // version maps covers the archive output too.
    route.output = boost::json::parse(R"({"type":"elasticsearch","hosts":["https://es:9200"],)"
                                      R"("api_key":{"secretRef":"es","format":"{}"}})")
                       .as_object();
    config.routes.emplace(name, std::move(route));
  }
  for (int i = 0; i < inputs; ++i) {
    spec::MergedInstance instance;
    // Each input names both outputs in use_outputs, so the names here must match the route names
    // above.
    instance.options = boost::json::parse(R"({"type":"filestream","use_outputs":["es","archive"],)"
                                          R"("streams":[{"id":"s","paths":["/var/log/app/*.log"],)"
                                          R"("parsers":[{"ndjson":{"target":""}}]}]})")
                           .as_object();
    // The index keeps the keys distinct: 10 inputs give inputs.app0 to inputs.app9.
    config.instances.emplace(fmt::format("inputs.app{}", i), std::move(instance));
  }
  spec::MergedInstance settings;
  settings.options = boost::json::parse(R"({"level":"debug"})").as_object();
  config.instances.emplace("settings.agent.logging", std::move(settings));
  return config;
}

void BM_RenderElasticPolicy(benchmark::State& state) {
  // Built ahead of the loop, so parsing the JSON literals is not timed.
  const auto config = typical_config(static_cast<int>(state.range(0)));
  elastic::ElasticRenderInput input;
  input.agent_base_url = "https://cp.example/";
  const spec::SecretVersions versions{{"es", 3}};
  for (auto _ : state) {
    auto out = elastic::render_elastic_policy(config, input, versions);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RenderElasticPolicy)->Arg(10)->Arg(100);

void BM_FleetHandOver(benchmark::State& state) {
  elastic::ElasticRenderInput input;
  input.agent_base_url = "https://cp.example";
  // The policy is rendered once, with the secret at version 3, so the loop times only the
  // hand-over of finished text.
  const auto text = *elastic::render_elastic_policy(
      typical_config(static_cast<int>(state.range(0))), input, {{"es", 3}});
  // Ignores the name and version it is asked for and returns one fixed value, which keeps the cost
  // of a real secret lookup out of the measurement.
  const elastic::SecretResolver resolver = [](std::string_view, std::int32_t) {
    return std::optional<std::string>("secret-value");
  };
  for (auto _ : state) {
    auto out =
        elastic::prepare_fleet_policy(text, "td-00000000-0000-0000-0000-000000000000", 7, resolver);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FleetHandOver)->Arg(10)->Arg(100);

void BM_ImportFilebeat(benchmark::State& state) {
  std::string yaml =
      "output.elasticsearch:\n  hosts: [\"https://es:9200\"]\n  password: x\n"
      "filebeat.inputs:\n";
  // Each input adds six lines to the four above, so 100 inputs make a document of 604 lines.
  for (int i = 0; i < state.range(0); ++i)
    yaml += fmt::format(
        "  - type: log\n    id: app{}\n    paths: [/var/log/app{}/*.log]\n"
        "    json.keys_under_root: true\n    multiline.pattern: '^\\['\n"
        "    close_inactive: 5m\n",
        i, i);
  spec::ImportOptions options;
  options.owner = "ops";
  options.directory = "layers/imported";
  for (auto _ : state) {
    // The import gets the raw text every time, so reading the YAML is part of what is timed.
    auto out =
        elastic::import_beats_config(elastic::BeatsKind::filebeat, "filebeat.yml", yaml, options);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ImportFilebeat)->Arg(10)->Arg(100);

}  // namespace
