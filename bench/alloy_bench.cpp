// Rendering an agent's Alloy configuration (about 1 MiB of output),
// importing a configuration of that size, and decoding a 1 MiB snappy
// block as remote-write bodies arrive.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include <boost/json/parse.hpp>

#include "td-alloy/import.hpp"
#include "td-alloy/proto.hpp"
#include "td-alloy/render.hpp"

namespace {

namespace json = boost::json;

// Times three text-heavy paths: rendering a merged set of instances to Alloy text, converting such
// text back into a layer, and expanding a snappy block. Rendering and importing share one static
// configuration of 2,000 scrape instances, each pointing at the discovery instance with its own
// number, plus the one remote-write instance they all forward to. The import benchmark renders
// that configuration before its loop, so its input is the renderer's own output and only the
// conversion is timed. The snappy benchmark builds its block by hand and reports decoded bytes,
// not compressed ones.
const td::spec::EffectiveConfig& config() {
  static const td::spec::EffectiveConfig c = [] {
    td::spec::EffectiveConfig out;
    for (int i = 0; i < 2000; ++i) {
      const std::string n = std::to_string(i);
      td::spec::MergedInstance scrape;
      // The number is spliced into the JSON text, so instance 7 refers to
      // discovery.kubernetes.pods_7.targets and is called "job 7". The names must match the keys
      // emplaced below.
      scrape.options =
          json::parse(R"({"targets":{"ref":"discovery.kubernetes.pods_)" + n +
                      R"(.targets"},"forward_to":[{"ref":"prometheus.remote_write.main.receiver"}],
          "scrape_interval":"15s","job_name":"job )" +
                      n + R"(",
          "params":{"literal":{"match[]":["up","node_cpu_seconds_total"]}},
          "clustering":{"enabled":true},
          "blocks":[{"rule":{"action":"drop","regex":"debug_.*"}}]})")
              .as_object();
      out.instances.emplace("prometheus.scrape.s_" + n, std::move(scrape));
      td::spec::MergedInstance pods;
      pods.options = json::parse(R"({"role":"pod","namespaces":{"names":["a","b"]}})").as_object();
      out.instances.emplace("discovery.kubernetes.pods_" + n, std::move(pods));
    }
    td::spec::MergedInstance write;
    // The secret name here is the one both render calls pass in their {"mimir"} argument; change
    // them together.
    write.options =
        json::parse(R"({"endpoint":{"url":"https://m","bearer_token":{"secretRef":"mimir"}}})")
            .as_object();
    out.instances.emplace("prometheus.remote_write.main", std::move(write));
    return out;
  }();
  return c;
}

td::alloy::AlloyRenderInput input() {
  td::alloy::AlloyRenderInput in;
  in.agent_base_url = "https://td.example";
  in.settings.tap = td::spec::Tap{true, {}, {}, {}};
  return in;
}

void BM_AlloyRender(benchmark::State& state) {
  const auto in = input();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = td::alloy::render_alloy_config(config(), in, {"mimir"});
    if (!text) {
      state.SkipWithError("render failed");
      return;
    }
    bytes += text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_AlloyRender)->Unit(benchmark::kMillisecond);

void BM_AlloyImport(benchmark::State& state) {
  auto text = td::alloy::render_alloy_config(config(), input(), {"mimir"});
  if (!text) {
    state.SkipWithError("render failed");
    return;
  }
  const td::spec::ImportOptions options{.owner = "ops", .directory = "layers"};
  for (auto _ : state) {
    auto layer = td::alloy::AlloyImportConverter{}.convert("agent.alloy", *text, options);
    benchmark::DoNotOptimize(layer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}
BENCHMARK(BM_AlloyImport)->Unit(benchmark::kMillisecond);

// A hand-built block of short literals and copies over 1 MiB, the shape
// compressed label text takes.
void BM_SnappyDecode(benchmark::State& state) {
  std::mt19937 random(7);
  std::string block;
  const std::size_t size = 1 << 20;
  std::size_t n = size;
  // A snappy block opens with its decoded length as a varint, low seven bits first, the high bit
  // marking that more follow: 1048576 becomes 80 80 40 in hex.
  for (; n >= 0x80; n >>= 7) block += static_cast<char>((n & 0x7f) | 0x80);
  block += static_cast<char>(n);
  std::size_t produced = 0;
  while (produced < size) {
    const std::size_t literal = std::min<std::size_t>(16, size - produced);
    // A literal tag has 00 in its low two bits and the length less one above them, so 16 letters
    // give 15 << 2, or 0x3c.
    block += static_cast<char>((literal - 1) << 2);
    for (std::size_t i = 0; i < literal; ++i) block += static_cast<char>('a' + random() % 26);
    produced += literal;
    const std::size_t copy = std::min<std::size_t>(64, size - produced);
    // Each full round yields 80 bytes, so 13,107 rounds leave 16, which the last literal fills.
    // Without this exit, copy - 1 would wrap around.
    if (copy == 0) break;
    // Low bits 10 mean a copy with a two-byte little-endian offset; the six bits above hold at
    // most a length of 64. The offset of 16 is shorter than that length, so the copy reads its own
    // output and repeats the last 16 letters four times.
    block += static_cast<char>(2 | ((copy - 1) << 2));
    block += static_cast<char>(16);
    block += '\0';
    produced += copy;
  }
  for (auto _ : state) {
    auto out = td::alloy::decode_snappy_block(block);
    if (!out) {
      state.SkipWithError(out.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_SnappyDecode)->Unit(benchmark::kMillisecond);

}  // namespace
