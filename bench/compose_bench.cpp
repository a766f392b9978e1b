// Composing the effective configuration of a fleet of agents over one
// spec tree of 200 layers, as reconcile, impact, previews and rollouts do
// for every agent.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "td-spec/compose/effective.hpp"
#include "td-spec/parse.hpp"

namespace {

using td::core::AgentKind;
using td::core::Labels;
using namespace td::spec;

// One benchmark iteration composes this whole fleet, so the reported time is per 10,000 agents;
// the rate per agent is in the counters.
constexpr std::size_t kAgents = 10000;
constexpr int kLayers = 200;

// make_tree() and make_agents() index these arrays with literal moduli (4, 5, 4 and 3), so a value
// added here is not used until those change too.
const char* kEnvs[] = {"prod", "staging", "dev", "test"};
const char* kZones[] = {"dmz-1", "dmz-2", "core-1", "core-2", "edge-1"};
const char* kTeams[] = {"payments", "search", "platform", "data"};
const char* kRegions[] = {"eu-west-1", "eu-west-2", "us-east-1"};

// Adds one object under `dir/name.toml`. The spec is parsed as a document of its own and then
// placed under `spec`, which lets callers write `[output]` instead of `[spec.output]`. Text that
// does not parse or read aborts the process, since a partial tree would give meaningless timings.
void add(SpecTree& tree, const std::string& kind, const std::string& dir, const std::string& name,
         const std::string& spec) {
  std::string head = "apiVersion = \"v1\"\nkind = \"" + kind + "\"\n[metadata]\nname = \"" + name +
                     "\"\nowner = \"ops\"\n";
  auto document = parse_spec_toml(head);
  auto body = parse_spec_toml(spec);
  if (!document || !body) std::abort();
  document->as_object()["spec"] = std::move(*body);
  auto object = read_spec_object(*document);
  if (!object) std::abort();
  std::string path = dir + "/" + name + ".toml";
  tree.objects.emplace(
      path, std::make_shared<const SpecObjectFile>(SpecObjectFile{std::move(*object), path, ""}));
}

// 20 layers for every agent, 180 that each select about a quarter of the
// fleet by one label; every layer sets a few instances that many others
// set too, with nested tables, lists appended to, secret references and
// tags; some attach routes, some use a template.
SpecTree make_tree() {
  SpecTree tree;
  // Later specs refer to these objects by name: DB in the `auth` of every layer instance, PROM in
  // the pipeline, the `out-` routes and the `ping` template in some layers. Renaming one means
  // changing those texts as well.
  add(tree, "Secret", "secrets", "DB", "grant = {}\n");
  add(tree, "Secret", "secrets", "PROM", "grant = {}\n");
  for (int r = 0; r < 4; ++r) {
    add(tree, "Route", "routes", "out-" + std::to_string(r),
        "agentKind = \"telegraf\"\n[output]\nplugin = \"outputs.http\"\noptions = { url = \"https://sink-" +
            std::to_string(r) +
            ".example/write\", timeout = \"5s\", headers = { X-Team = \"obs\" } }\n");
  }
  // `hosts` is required, so each use below passes it; `count` is left out there and takes its
  // default of 3.
  add(tree, "Template", "templates", "ping", R"(agentKind = "telegraf"
[params.hosts]
type = "list"
required = true
[params.count]
type = "integer"
default = 3
[instances."inputs.ping".options]
urls = { param = "hosts" }
count = { param = "count" }
tags = { probe = "ping" }
)");
  add(tree, "Pipeline", "pipelines", "metrics", R"(layer = "receivers"
[inputs.remote]
source = "prom_in"
profile = "prometheus-remote-write"
url = "https://recv.example/write"
username = "sender"
password = { secretRef = "PROM" }
senders = {}
)");
  add(tree, "Attachment", "attachments", "fleet",
      "pipeline = \"metrics\"\ninput = \"remote\"\nselector = { matchLabels = { env = \"prod\" } }\nenabled = true\n"
      "measurements = [\"cpu\", \"mem\"]\n");

  const char* keys[] = {"inputs.cpu", "inputs.mem",    "inputs.disk",
                        "inputs.net", "inputs.system", "inputs.procstat.nginx"};
  for (int i = 0; i < kLayers; ++i) {
    std::string selector = "{}";
    if (i >= 20) {
      switch (i % 4) {
        case 0:
          selector = std::string("{ matchLabels = { env = \"") + kEnvs[i % 4] + "\" } }";
          break;
        case 1:
          selector = std::string("{ matchLabels = { zone = \"") + kZones[i % 5] + "\" } }";
          break;
        // `i % 4` is 2 for every layer that gets here, so the index divides first: layer 22 gives
        // 5 % 4 = 1, `search`, and layer 26 gives 6 % 4 = 2, `platform`.
        case 2:
          selector = std::string("{ matchLabels = { team = \"") + kTeams[(i / 4) % 4] + "\" } }";
          break;
        default:
          selector = std::string("{ matchLabels = { region = \"") + kRegions[i % 3] + "\" } }";
          break;
      }
    }
    // The precedence equals `i`, so no two layers tie. Tag names repeat on purpose: layers 3 and
    // 10 both set `layer3`, and every layer sets `site`, which gives the merge values to override.
    std::string spec = "agentKind = \"telegraf\"\nprecedence = " + std::to_string(i) +
                       "\nselector = " + selector + "\ntags = { layer" + std::to_string(i % 7) +
                       " = \"l" + std::to_string(i) + "\", site = \"s" + std::to_string(i) +
                       "\" }\n" + "tagsFromLabels = { region = \"region\" }\n";
    if (i % 10 == 0) spec += "routes = [\"out-" + std::to_string(i % 4) + "\"]\n";
    // Ten layers, 5 to 185 in steps of 20, use the template. The number in the use name keeps them
    // apart, and layer 5 has an empty selector, so its use reaches the whole fleet.
    if (i % 20 == 5) {
      spec += "[uses.ping-" + std::to_string(i) +
              "]\ntemplate = \"ping\"\nwith = { hosts = [\"10.0.0." + std::to_string(i) +
              "\", \"10.0.1." + std::to_string(i) + "\"] }\n";
    }
    for (int k = 0; k < 3; ++k) {
      // The step of 2 gives three different keys per layer, as a repeated table would be invalid
      // TOML. Layer 0 takes cpu, disk and system, layer 1 takes mem, net and procstat; even layers
      // thus overlap with even ones and odd with odd.
      const char* key = keys[(i + k * 2) % 6];
      spec += std::string("[instances.\"") + key + "\"]\n";
      // Has to come before the `.options` header, or TOML would read `merge` as one of the
      // options. Only the first of the three instances asks for its list to be appended.
      if (k == 0) spec += "merge = { \"collect\" = \"append\" }\n";
      spec += std::string("[instances.\"") + key + "\".options]\n";
      spec += "interval = \"" + std::to_string(10 + i % 50) + "s\"\n";
      spec += "collect = [\"c" + std::to_string(i) + "\"]\n";
      spec += "fieldpass = [\"usage_*\", \"n" + std::to_string(i) + "\"]\n";
      spec +=
          "auth = { user = \"u" + std::to_string(i) + "\", password = { secretRef = \"DB\" } }\n";
      // Layers that share an instance often set different subtables: for inputs.cpu, layers 0, 2
      // and 4 write level0, level2 and level1, so composing has to merge below the top level.
      spec += "tuning = { level" + std::to_string(i % 3) + " = { depth = " + std::to_string(i) +
              ", on = true } }\n";
    }
    add(tree, "Layer", "layers", "layer-" + std::to_string(1000 + i), spec);
  }
  // add() only fills `tree.objects`, so the index is built after the last one; an object added
  // later would need another rebuild.
  rebuild_spec_object_index(tree);
  return tree;
}

// The seed is fixed and mt19937 is fully specified by the standard, so each run gets the same
// fleet. A draw added or moved in the loop changes the labels of the agents after it.
std::vector<ComposeContext> make_agents() {
  std::mt19937 rng(42);
  std::vector<ComposeContext> agents;
  agents.reserve(kAgents);
  for (std::size_t i = 0; i < kAgents; ++i) {
    ComposeContext c;
    c.agent_kind = AgentKind::telegraf;
    c.labels["env"] = kEnvs[rng() % 4];
    c.labels["zone"] = kZones[rng() % 5];
    c.labels["team"] = kTeams[rng() % 4];
    c.labels["region"] = kRegions[rng() % 3];
    // Unique per agent, so no two label sets are equal even when the four drawn labels agree.
    c.labels["host.name"] = "host-" + std::to_string(i) + ".example.com";
    c.agent_version = "1.30." + std::to_string(rng() % 4);
    agents.push_back(std::move(c));
  }
  return agents;
}

// The tree and the agents are built before the loop and are not timed. An agent that fails to
// compose is counted and passed over, so `failed` should be read before the other counters.
void BM_ComposeFleet(benchmark::State& state) {
  const SpecTree tree = make_tree();
  const auto agents = make_agents();
  std::size_t failed = 0;
  std::size_t layers = 0;
  std::size_t instances = 0;
  for (auto _ : state) {
    for (const auto& agent : agents) {
      auto config = compose_effective_config(tree, agent);
      if (!config) {
        ++failed;
        continue;
      }
      layers += config->layers.size();
      instances += config->instances.size();
      benchmark::DoNotOptimize(config);
    }
  }
  // Counts attempts, failed ones included: 3 iterations make 30,000. Failures therefore lower the
  // per-agent averages.
  const double composed = static_cast<double>(state.iterations() * agents.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(composed));
  state.counters["agents_per_s"] = benchmark::Counter(composed, benchmark::Counter::kIsRate);
  state.counters["layers_per_agent"] = static_cast<double>(layers) / composed;
  state.counters["instances_per_agent"] = static_cast<double>(instances) / composed;
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_ComposeFleet)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
