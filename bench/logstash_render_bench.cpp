// Rendering a Logstash pipeline for one agent (every agent of a revision
// whose configuration differs), filling a stored one per fetch, and reading
// its plugins back for the catalog checks.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <string>

#include <boost/json/parse.hpp>

#include "td-logstash/render.hpp"
#include "td-logstash/serve.hpp"

namespace {

using namespace td;

// `n` inputs, 2n filters routed to them and n outputs, with the nested
// options and secrets a real pipeline has.
spec::EffectiveConfig pipeline(int n) {
  spec::EffectiveConfig config;
  // The options text has to be a JSON object, since as_object rejects other kinds. The id suffix
  // in the callers' keys keeps instances of different i apart.
  auto add = [&](std::string key, std::string_view options) {
    spec::MergedInstance instance;
    instance.options = boost::json::parse(options).as_object();
    config.instances.emplace(std::move(key), std::move(instance));
  };
  for (int i = 0; i < n; ++i) {
    auto id = std::to_string(i);
    // Four instances are added per i, so n = 5 gives 20 plugins and n = 50 gives 200.
    add("input.beats.in" + id, R"({"port": 5044, "ssl_enabled": true, "tags": ["a", "b"]})");
    // The id is spliced between two raw strings: i = 3 yields "inputs": ["in3"], the name of the
    // input added just above.
    add("filter.grok.parse" + id,
        R"({"inputs": ["in)" + id +
            R"("], "when": "[type] == \"apache\"", "match": {"message": "%{COMBINEDAPACHELOG}"}})");
    add("filter.mutate.tag" + id, R"({"inputs": ["in*"], "order": 5, "add_tag": ["seen"]})");
    // The password is a reference to the secret "es", so rendering is given a version under that
    // name and serving a value.
    add("output.elasticsearch.es" + id,
        R"({"hosts": ["https://es1:9200", "https://es2:9200"], "password": {"secretRef": "es"},)"
        R"( "codec": {"json": {"charset": "UTF-8"}}})");
  }
  config.tags = boost::json::parse(R"({"env": "prod", "team": "web"})").as_object();
  return config;
}

void BM_RenderPipeline(benchmark::State& state) {
  auto config = pipeline(static_cast<int>(state.range(0)));
  logstash::LogstashRenderInput input;
  input.agent_base_url = "https://taldrin.example";
  // The second argument is a switch: {5, 1} renders the same pipeline as {5, 0} with the tap
  // enabled, so their difference is the tap's cost.
  if (state.range(1) != 0) {
    input.settings.tap = spec::Tap{};
    input.settings.tap->enabled = true;
  }
  spec::SecretVersions secrets{{"es", 3}};
  for (auto _ : state) {
    auto text = logstash::render_logstash(config, input, secrets);
    // Aborting keeps a failed render from being timed as if it were a result.
    if (!text) std::abort();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_RenderPipeline)->Args({5, 0})->Args({50, 0})->Args({5, 1});

// Renders once, outside the timed loops, the text that the serving and reading benchmarks start
// from. The tap stays unset and the password's value is not known here, only its version 3.
std::string rendered(int n) {
  logstash::LogstashRenderInput input;
  input.agent_base_url = "https://taldrin.example";
  auto text = logstash::render_logstash(pipeline(n), input, {{"es", 3}});
  if (!text) std::abort();
  return *text;
}

void BM_ServePipeline(benchmark::State& state) {
  auto text = rendered(static_cast<int>(state.range(0)));
  // The value contains a double quote, so the secret filled in is not plain word characters.
  std::map<std::string, std::string, std::less<>> secrets{{"es", "s3cr\"et"}};
  for (auto _ : state) {
    auto served = logstash::serve_logstash_artifact(text, "0123abcd", "agent-token", secrets);
    if (!served) std::abort();
    benchmark::DoNotOptimize(served);
  }
}
BENCHMARK(BM_ServePipeline)->Arg(5)->Arg(50);

void BM_ReadInstances(benchmark::State& state) {
  auto text = rendered(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto instances = logstash::read_logstash_instances(text, "8.15.0");
    if (!instances) std::abort();
    benchmark::DoNotOptimize(instances);
  }
}
BENCHMARK(BM_ReadInstances)->Arg(5)->Arg(50);

}  // namespace
