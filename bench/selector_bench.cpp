// Selector and glob matching over a fleet-sized set of hosts.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "td-core/glob.hpp"
#include "td-core/selector.hpp"

namespace {

using td::core::Labels;

constexpr std::size_t kHosts = 10000;

std::vector<Labels> make_label_sets() {
  // The fixed seed gives the same label sets on every run. The draws share one generator, so
  // adding or reordering a draw changes the labels of the hosts that follow.
  std::mt19937 rng(42);
  const char* oses[] = {"linux", "windows", "darwin"};
  const char* envs[] = {"prod", "staging", "dev", "test"};
  const char* zones[] = {"dmz-1", "dmz-2", "core-1", "core-2", "edge-1"};
  const char* teams[] = {"payments", "search", "platform", "data"};
  std::vector<Labels> sets;
  sets.reserve(kHosts);
  for (std::size_t i = 0; i < kHosts; ++i) {
    Labels l;
    l["os"] = oses[rng() % 3];
    l["arch"] = rng() % 4 == 0 ? "arm64" : "amd64";
    l["env"] = envs[rng() % 4];
    l["zone"] = zones[rng() % 5];
    l["team"] = teams[rng() % 4];
    // Shifts 0 to 6 give powers of two from 1 to 64. So cpu>4 admits four of the seven values (8,
    // 16, 32, 64), and cpu<64 rejects only the largest.
    l["cpu"] = std::to_string(1 << (rng() % 7));
    l["region"] = "eu-west-" + std::to_string(rng() % 3 + 1);
    l["host.name"] = "web-" + std::to_string(i) + ".example.com";
    // The key is absent on about nine hosts in ten, rather than set to "false", so that a selector
    // such as !decommissioned has a missing key to test.
    if (rng() % 10 == 0) l["decommissioned"] = "true";
    sets.push_back(std::move(l));
  }
  return sets;
}

const std::vector<Labels>& label_sets() {
  static const auto sets = make_label_sets();
  return sets;
}

void run_selector(benchmark::State& state, std::string_view text) {
  auto selector = td::core::parse_selector_expression(text);
  if (!selector) {
    state.SkipWithError(selector.error().message.c_str());
    return;
  }
  // Fetched before the timed loop, because the first call in the process builds all the sets.
  const auto& sets = label_sets();
  std::size_t matched = 0;
  for (auto _ : state) {
    for (const auto& labels : sets) matched += td::core::selector_matches_labels(*selector, labels);
  }
  benchmark::DoNotOptimize(matched);
  // An item is one host's labels tested, not one pass: ten iterations count as 100,000 items.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * sets.size()));
}

// Four requirements of different kinds: a containment pair, a set, a glob
// and an integer comparison.
void BM_SelectorMatch4(benchmark::State& state) {
  run_selector(state, "os=linux,env in (prod,staging),zone~=dmz-*,cpu>4");
}
BENCHMARK(BM_SelectorMatch4);

void BM_SelectorMatch4Negative(benchmark::State& state) {
  run_selector(state, "!decommissioned,team notin (data),region~=eu-*,cpu<64");
}
BENCHMARK(BM_SelectorMatch4Negative);

void BM_SelectorMatchHostName(benchmark::State& state) {
  run_selector(state, "host.name~=WEB-1*.EXAMPLE.COM,os=linux");
}
BENCHMARK(BM_SelectorMatchHostName);

void run_glob(benchmark::State& state, std::string_view pattern, bool fold) {
  auto compiled = td::core::compile_glob_pattern(pattern);
  if (!compiled) {
    state.SkipWithError(compiled.error().message.c_str());
    return;
  }
  std::vector<std::string> names;
  names.reserve(kHosts);
  // Copying the names out first keeps the label lookup out of the timed loop.
  for (const auto& l : label_sets()) names.push_back(l.at("host.name"));
  std::size_t matched = 0;
  for (auto _ : state) {
    for (const auto& n : names) matched += td::core::glob_matches(*compiled, n, fold);
  }
  benchmark::DoNotOptimize(matched);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
}

void BM_GlobPrefixStar(benchmark::State& state) { run_glob(state, "web-1*", false); }
BENCHMARK(BM_GlobPrefixStar);

// In the usual glob reading web-19.example.com matches, 1 by the class and 9 by the literal, while
// web-9.example.com does not: its only digit is used up by the class.
void BM_GlobInnerStars(benchmark::State& state) { run_glob(state, "*-[0-9]*9.example.*", false); }
BENCHMARK(BM_GlobInnerStars);

// The names are lower case, so this pattern depends on folding. The [!5] turns away a host such as
// web-15 at its second digit, where web-16 goes on to the star.
void BM_GlobFolded(benchmark::State& state) { run_glob(state, "WEB-?[!5]*.EXAMPLE.COM", true); }
BENCHMARK(BM_GlobFolded);

void BM_SelectorParse(benchmark::State& state) {
  for (auto _ : state) {
    auto s =
        td::core::parse_selector_expression("os=linux,env in (prod,staging),zone~=dmz-*,cpu>4");
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SelectorParse);

}  // namespace
