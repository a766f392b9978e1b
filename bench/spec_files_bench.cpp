// Reading and checking a realistic mixed spec tree of 1,000 files, as a
// change-set merge or the controllers' tree cache does.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "td-spec/canonical.hpp"
#include "td-spec/file/read.hpp"
#include "td-spec/objects/json_form.hpp"
#include "td-spec/parse.hpp"

namespace {

namespace fs = std::filesystem;

struct SourceFile {
  std::string path;
  std::string content;
};

// One valid file of every kind, from the reader's test fixtures.
const char* const kSamples[] = {
    "attachments/hosts.toml",
    "environments/staging.toml",
    "layers/web.toml",
    "monitors/login.toml",
    "pipelines/metrics.toml",
    "placements/collectors.toml",
    "policies/approval/prod.toml",
    "policies/rollout/vector.toml",
    "routes/metrics.toml",
    "secrets/PROM_PASSWORD.toml",
    "settings/alloy.toml",
    "suites/nightly.toml",
    "targets/routers.toml",
    "templates/nginx.toml",
    "test-modules/helpers.toml",
    "tests/login.toml",
    "usage/desktops.toml",
    "workloads/collector.toml",
};
// How many of each a tree of 1,000 files holds: mostly layers, routes and tests.
const int kWeights[] = {40, 20, 300, 60, 20, 10, 5, 10, 120, 40, 1, 40, 20, 60, 30, 200, 4, 20};

std::vector<SourceFile> make_tree() {
  const fs::path root = fs::path(TD_SOURCE_DIR) / "td-spec" / "file" / "testdata" / "files";
  std::vector<SourceFile> files;
  // The leading newline ties the match to a key at the start of a line, so a key such as
  // display_name is not taken for it. The group captures the old name up to its closing quote.
  const std::regex name_line(R"re(\nname = "([^"]*)")re");
  // Samples and weights are paired by position: a new sample needs its weight at the same index,
  // or the loop reads past the end of kWeights.
  for (std::size_t k = 0; k < std::size(kSamples); ++k) {
    std::ifstream in(root / kSamples[k], std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string sample = buffer.str();
    const std::string sample_path = kSamples[k];
    const auto slash = sample_path.rfind('/');
    for (int i = 0; i < kWeights[k]; ++i) {
      // Settings names are fixed; every other object gets a name of its own.
      std::string content = sample;
      std::string suffix = "-" + std::to_string(i);
      // The separator also keeps the replacement text readable to the regex: "$1_3" is group 1 and
      // then "_3", while a bare number would give "$13", which could be read as group 13.
      if (sample_path.starts_with("secrets/")) suffix = "_" + std::to_string(i);
      if (!sample_path.starts_with("settings/")) {
        // Only the first name line is rewritten; any later one, in a nested table for example,
        // keeps its value.
        content = std::regex_replace(content, name_line, "\nname = \"$1" + suffix + "\"",
                                     std::regex_constants::format_first_only);
      }
      // The header makes each copy's text differ, the settings file included, and gives every file
      // at least one comment for BM_CanonicalWrite to collect.
      content = "# " + sample_path + " number " + std::to_string(i) + "\n" + content;
      // The number goes after the last slash, so the directory stays as it was:
      // policies/approval/prod.toml with i = 3 becomes policies/approval/3-prod.toml.
      files.push_back({sample_path.substr(0, slash + 1) + std::to_string(i) + "-" +
                           sample_path.substr(slash + 1),
                       std::move(content)});
    }
  }
  return files;
}

const std::vector<SourceFile>& tree() {
  // Built once and shared by the three benchmarks, so the file reads and regex work happen on the
  // first call, which each of them makes before its timed loop.
  static const std::vector<SourceFile> files = make_tree();
  return files;
}

void BM_ParseSpecFiles(benchmark::State& state) {
  const auto& files = tree();
  std::size_t bytes = 0;
  for (const auto& f : files) bytes += f.content.size();
  // An untimed pass checks that every file parses. A refusal marks the benchmark as failed, and
  // the loop below then runs no iterations, so errors need no check inside it.
  for (const auto& f : files) {
    if (!td::spec::parse_spec_file(f.path, f.content))
      state.SkipWithError(("refused: " + f.path).c_str());
  }
  for (auto _ : state) {
    for (const auto& f : files) {
      auto file = td::spec::parse_spec_file(f.path, f.content);
      benchmark::DoNotOptimize(file);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["files"] = static_cast<double>(files.size());
}
BENCHMARK(BM_ParseSpecFiles)->Unit(benchmark::kMillisecond);

// The TOML reading alone, for comparison.
void BM_ParseSpecToml(benchmark::State& state) {
  const auto& files = tree();
  for (auto _ : state) {
    for (const auto& f : files) {
      auto value = td::spec::parse_spec_toml(f.content);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files.size()));
}
BENCHMARK(BM_ParseSpecToml)->Unit(benchmark::kMillisecond);

// Comment collection and canonical writing alone.
void BM_CanonicalWrite(benchmark::State& state) {
  struct Parsed {
    boost::json::object document;
    td::core::SpecKind kind;
    // Points into the static tree, which is const and lives until the process ends, so the pointer
    // stays valid.
    const std::string* content;
  };
  std::vector<Parsed> parsed;
  // Parsing and the conversion to JSON are done here, outside the timing. A file that fails to
  // parse is left out, which is why the item count uses parsed.size().
  for (const auto& f : tree()) {
    auto file = td::spec::parse_spec_file(f.path, f.content);
    if (file)
      parsed.push_back(
          {td::spec::spec_object_document_json(file->object), file->object.kind, &f.content});
  }
  for (auto _ : state) {
    for (const auto& p : parsed) {
      // Comments are collected from the source text on each pass, so their cost is timed together
      // with the writing.
      auto text = td::spec::write_canonical_object(p.document, p.kind,
                                                   td::spec::collect_spec_comments(*p.content));
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * parsed.size()));
}
BENCHMARK(BM_CanonicalWrite)->Unit(benchmark::kMillisecond);

}  // namespace
