// Reading and writing a 1 MiB Alloy configuration: lexing alone, parsing,
// writing a parsed tree, and the round trip.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "td-alloy-syntax/lexer.hpp"
#include "td-alloy-syntax/parse.hpp"
#include "td-alloy-syntax/write.hpp"

namespace {

// The fixture pipeline repeated with distinct labels up to 1 MiB.
const std::string& config() {
  static const std::string text = [] {
    std::ifstream f(std::string(TD_SOURCE_DIR) + "/td-alloy-syntax/testdata/pipeline.alloy");
    std::stringstream s;
    s << f.rdbuf();
    const std::string unit = s.str();
    std::string out;
    // Whole copies are added until the size is reached, so the text ends up to one copy over 1 MiB
    // and no block is cut in the middle.
    for (int copy = 0; out.size() < (1u << 20); ++copy) {
      std::string part = unit;
      // The suffix carries its own closing quote because it takes the place of the one found: in
      // copy 3, a header ending in "web" { becomes "web_3" {. Without distinct labels the copies
      // would declare the same blocks again.
      const std::string suffix = "_" + std::to_string(copy) + "\"";
      // After a replacement the new quote sits at at + suffix.size() - 1 and again stands before a
      // space and a brace. The search resumes one past it; starting any earlier would find the
      // same header again and lengthen it forever.
      for (std::size_t at = part.find("\" {"); at != std::string::npos;
           at = part.find("\" {", at + suffix.size())) {
        part.replace(at, 1, suffix);
      }
      out += part;
      out += '\n';
    }
    return out;
  }();
  return text;
}

void BM_AlloyTokenize(benchmark::State& state) {
  const std::string& text = config();
  for (auto _ : state) benchmark::DoNotOptimize(td::alloy::tokenize_alloy(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AlloyTokenize)->Unit(benchmark::kMillisecond);

void BM_AlloyParse(benchmark::State& state) {
  const std::string& text = config();
  for (auto _ : state) benchmark::DoNotOptimize(td::alloy::parse_alloy_document(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AlloyParse)->Unit(benchmark::kMillisecond);

void BM_AlloyWrite(benchmark::State& state) {
  // Parsed once before the loop, so that only writing the tree is timed.
  auto doc = td::alloy::parse_alloy_document(config());
  if (!doc) {
    state.SkipWithError(doc.error().display().c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = td::alloy::render_alloy_document(*doc);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  // Counts the bytes written rather than those parsed, as the writer's layout need not have the
  // length of the source.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_AlloyWrite)->Unit(benchmark::kMillisecond);

void BM_AlloyParseAndWrite(benchmark::State& state) {
  const std::string& text = config();
  for (auto _ : state) {
    auto doc = td::alloy::parse_alloy_document(text);
    benchmark::DoNotOptimize(td::alloy::render_alloy_document(*doc));
  }
  // The text is counted once per pass, although each pass both reads and writes it.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AlloyParseAndWrite)->Unit(benchmark::kMillisecond);

}  // namespace
