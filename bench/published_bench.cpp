// The published pipeline list over a fleet: one Pipeline with four inputs
// and eight Attachments, 10,000 agents sharing a few hundred rendered
// artifacts, as a request builds it once its artifacts are fetched.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>

#include "td-api/mgmt/published/pipelines.hpp"
#include "td-spec/file/read.hpp"

namespace {

using td::api::mgmt::published::PublishedState;
using td::core::AgentKind;

constexpr int kInputs = 4;
constexpr int kAttachments = 8;
// Two rules hang on this number. It must be a multiple of 3, so that stepping by 3 with wraparound
// in make_state keeps the agent kind, and it must fit the two bytes that the hash there fills.
constexpr int kArtifacts = 300;  // distinct desired/applied configurations

td::spec::SpecTree make_tree() {
  std::map<std::string, std::string> files;
  std::string pipeline =
      "apiVersion = \"v1\"\nkind = \"Pipeline\"\nmetadata = { name = \"metrics\", owner = "
      "\"platform\" }\n\n[spec]\nlayer = \"edge\"\n";
  // Doubled braces come out of fmt as single ones, so the text holds an inline table for the
  // password and an empty one for the senders.
  for (int i = 0; i < kInputs; ++i)
    pipeline += fmt::format(
        "[spec.inputs.in{0}]\nsource = \"sources.prometheus_remote_write.in{0}\"\nprofile = "
        "\"prometheus-remote-write\"\nurl = \"https://edge.example/{0}\"\nusername = \"u\"\n"
        "password = {{ secretRef = \"RW\" }}\nsenders = {{}}\n",
        i);
  files["pipelines/metrics.toml"] = pipeline;
  // Kinds alternate while inputs go round in fours, so each input gets two attachments of one
  // kind: a1 and a5 are both telegraf on in1, a2 and a6 both alloy on in2.
  for (int i = 0; i < kAttachments; ++i)
    files[fmt::format("attachments/a{}.toml", i)] = fmt::format(
        "apiVersion = \"v1\"\nkind = \"Attachment\"\nmetadata = {{ name = \"edge-{}\", owner = "
        "\"web\" }}\n\n[spec]\nagentKind = \"{}\"\npipeline = \"metrics\"\ninput = \"in{}\"\n"
        "selector = {{}}\nenabled = true\n",
        i, i % 2 == 0 ? "alloy" : "telegraf", i % kInputs);
  td::spec::SpecTree tree;
  for (const auto& [path, text] : files) {
    auto file = td::spec::parse_spec_file(path, text);
    // A mistake in the generated TOML stops the benchmark here instead of leaving a smaller tree
    // to be measured.
    if (!file) throw std::runtime_error(path + " does not read");
    tree.objects.emplace(path, std::make_shared<const td::spec::SpecObjectFile>(std::move(*file)));
  }
  // The loop inserts straight into tree.objects, so the index is rebuilt once, after the last
  // object is in place.
  td::spec::rebuild_spec_object_index(tree);
  return tree;
}

// A Vector configuration of about 20 KB with the receivers of two inputs.
std::string vector_artifact(int n) {
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += fmt::format("[sources.s{}_{}]\ntype = \"host_metrics\"\nscrape_interval_secs = 15\n\n",
                        n, i);
  // Two neighbouring inputs per artifact. The tag wraps around but the transform name does not: n
  // = 3 writes in3_published tagged in3, then in4_published tagged in0.
  for (int input = n % kInputs; input < n % kInputs + 2; ++input)
    text += fmt::format(
        "[transforms.in{0}_published]\ntype = \"remap\"\ninputs = [\"in{0}\"]\nsource = "
        "\"\"\"\n.tags.td_pipeline = \"metrics\"\n.tags.td_input = \"in{1}\"\n\"\"\"\n",
        input, input % kInputs);
  return text;
}

std::string sender_artifact(int n, AgentKind kind) {
  // The filler is one long comment line of 16 KiB; the newline that starts either suffix ends it,
  // so the alias or component is text of its own.
  std::string text(16 * 1024, '#');
  text += kind == AgentKind::alloy ? fmt::format("\nprometheus.remote_write \"edge_{}\" {{}}\n", n)
                                   : fmt::format("\nalias = \"http.edge-{}\"\n", n);
  return text;
}

PublishedState make_state(int agents) {
  PublishedState state;
  // Spreads n over the first two bytes, low byte first: 300 becomes 44 and 1. Values below 65,536
  // therefore get distinct hashes.
  auto hash = [](int n) {
    td::core::Bytes h(32, 0);
    h[0] = static_cast<std::uint8_t>(n);
    h[1] = static_cast<std::uint8_t>(n >> 8);
    return h;
  };
  for (int n = 0; n < kArtifacts; ++n) {
    // The kind follows from n modulo 3. The agent loop below repeats this rule, and the two must
    // agree for an agent to point at an artifact of its own kind.
    const AgentKind kind = n % 3 == 0   ? AgentKind::vector
                           : n % 3 == 1 ? AgentKind::alloy
                                        : AgentKind::telegraf;
    state.artifacts[hash(n)] =
        kind == AgentKind::vector ? vector_artifact(n) : sender_artifact(n % kAttachments, kind);
  }
  for (int i = 0; i < agents; ++i) {
    const int desired = i % kArtifacts;
    const AgentKind kind = desired % 3 == 0   ? AgentKind::vector
                           : desired % 3 == 1 ? AgentKind::alloy
                                              : AgentKind::telegraf;
    // Even agents carry the same hash twice. Odd ones carry a second hash three artifacts further
    // on, which has the same kind: agent 1 gets 1 and 4, agent 299 gets 299 and, wrapped, 2.
    state.agents.push_back({hash(desired), kind, hash((desired + 3 * (i % 2)) % kArtifacts)});
  }
  return state;
}

void BM_ListPublishedPipelines(benchmark::State& s) {
  const auto tree = make_tree();
  const auto state = make_state(static_cast<int>(s.range(0)));
  for (auto _ : s) {
    auto list = td::api::mgmt::published::list_published_pipelines(tree, state);
    benchmark::DoNotOptimize(list);
  }
  // Items are agents, so the rates for 1000 and 10,000 agents can be compared directly.
  s.SetItemsProcessed(s.iterations() * s.range(0));
}
BENCHMARK(BM_ListPublishedPipelines)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
