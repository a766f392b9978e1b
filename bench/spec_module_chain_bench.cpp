// Checking a spec tree whose TestModules import one another in one long
// chain, as the server does for every change set: each module's bindings
// are checked against the export maps of everything below it.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "td-spec/file/validate.hpp"
#include "testing/spec_modules.hpp"

namespace {

// Module m<i> imports from m<i+1>, and with `reexport` re-exports all of it
// too (so the export maps grow along the chain); the last one stands alone.
td::spec::SpecTree chain_tree(int length, bool reexport) {
  std::vector<std::pair<std::string, std::string>> modules;
  modules.reserve(static_cast<std::size_t>(length));
  for (int i = 0; i < length; ++i) {
    const std::string own =
        "export const f" + std::to_string(i) + " = () => " + std::to_string(i) + ";\n";
    if (i + 1 == length) {
      modules.emplace_back("m" + std::to_string(i), own);
      continue;
    }
    const std::string next = "m" + std::to_string(i + 1);
    modules.emplace_back("m" + std::to_string(i),
                         "import { f" + std::to_string(i + 1) + " } from '" + next + "';\n" + own +
                             (reexport ? "export * from '" + next + "';\n" : ""));
  }
  return td::testing::tree_of(std::move(modules));
}

void BM_ValidateModuleChain(benchmark::State& state) {
  const auto tree = chain_tree(static_cast<int>(state.range(0)), state.range(1) != 0);
  const auto first = td::spec::validate_spec_tree(tree, nullptr);
  if (!first.empty()) state.SkipWithError("the chain has findings");
  for (auto _ : state) {
    auto findings = td::spec::validate_spec_tree(tree, nullptr);
    benchmark::DoNotOptimize(findings);
  }
}
BENCHMARK(BM_ValidateModuleChain)
    ->ArgNames({"modules", "reexport"})
    ->ArgsProduct({{50, 100, 200, 400}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
