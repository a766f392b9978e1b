// A pushed target set of 20,000 CSV records: reading the table alone
// against reading it as target records and making the targets of them, in
// the same run. The goal: the whole push's reading and making costs at
// most twice the table's reading.
#include <benchmark/benchmark.h>

#include <string>

#include "td-api/connections/inventory/document.hpp"
#include "td-api/connections/targets/records.hpp"

namespace {

using namespace td::api::connections;

constexpr int kRecords = 20000;

const std::string& body() {
  static const std::string text = [] {
    std::string out = "address,name,rack,zone,owner\n";
    for (int i = 0; i < kRecords; ++i)
      out += "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
             std::to_string(i % 256) + ",web-" + std::to_string(i) + ".example.com,r" +
             std::to_string(i % 40) + ",z" + std::to_string(i % 3) + ",ops\n";
    return out;
  }();
  return text;
}

td::spec::Targets target_set() {
  td::spec::Targets set;
  set.max = kRecords;
  set.attrs = {{"rack", "rack"}, {"zone", "zone"}};
  return set;
}

void BM_ReadCsvTable(benchmark::State& state) {
  for (auto _ : state) {
    auto table = read_csv_table(body());
    if (!table) state.SkipWithError(table.error().c_str());
    benchmark::DoNotOptimize(table);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_ReadCsvTable)->Unit(benchmark::kMillisecond);

void BM_ParseAndBuildTargets(benchmark::State& state) {
  const auto set = target_set();
  for (auto _ : state) {
    auto records = parse_target_records(body(), true, set);
    if (!records) {
      state.SkipWithError(records.error().c_str());
      break;
    }
    auto built = build_targets_from_records(set, std::move(*records));
    if (built.targets.size() != kRecords) state.SkipWithError("targets were dropped");
    benchmark::DoNotOptimize(built);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_ParseAndBuildTargets)->Unit(benchmark::kMillisecond);

}  // namespace
