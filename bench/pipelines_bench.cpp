// The pipeline view's reading of a range answer of the telemetry store at
// its limits (1024 series of 241 points) into component histories, against
// parsing the same JSON text alone. The goal: parsing and reading take at
// most twice as long as parsing.

#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/mgmt/pipelines/telemetry_queries.hpp"
#include "td-core/pipeline_topology.hpp"

namespace {

using namespace td;

// 256 components with 4 outputs each make 1024 series, and 241 points in each make 246,784 points
// per answer.
constexpr int COMPONENTS = 256;
constexpr int OUTPUTS = 4;  // series per component
// At 15 seconds a step, 241 points enclose 240 intervals, which is 3600 seconds with both ends
// included.
constexpr int POINTS = 241;
constexpr std::int64_t START = 1'767'323'045;

core::PipelineTopology topology() {
  core::PipelineTopology t;
  for (int i = 0; i < COMPONENTS; ++i) {
    core::PipelineComponent c;
    // The same format as the component_id label in range_answer; change both together, or the
    // series name components that the topology does not have.
    c.id = fmt::format("transform_{}", i);
    c.section = "transforms";
    c.component_type = "remap";
    t.components.push_back(std::move(c));
  }
  // Equal to the step between samples in range_answer.
  t.telemetry_interval_seconds = 15;
  return t;
}

std::string range_answer() {
  boost::json::array result;
  for (int i = 0; i < COMPONENTS; ++i) {
    for (int o = 0; o < OUTPUTS; ++o) {
      boost::json::object metric{{"component_id", fmt::format("transform_{}", i)},
                                 {"component_type", "remap"},
                                 {"output", fmt::format("out_{}", o)}};
      boost::json::array values;
      // A sample is a pair of a numeric time and a value in text form. For p = 2 and o = 1 it is
      // START + 30 and "15.25"; within a series the value rises by 7 a step.
      for (int p = 0; p < POINTS; ++p)
        values.push_back(boost::json::array{START + 15 * p, fmt::format("{}.25", p * 7 + o)});
      result.push_back(boost::json::object{{"metric", metric}, {"values", values}});
    }
  }
  return boost::json::serialize(boost::json::object{
      {"status", "success"},
      {"data", boost::json::object{{"resultType", "matrix"}, {"result", result}}}});
}

// Built on the first call and then shared, so both benchmarks read identical bytes and neither
// times the building.
const std::string& answer_text() {
  static const std::string text = range_answer();
  return text;
}

void BM_ParseRangeAnswer(benchmark::State& state) {
  const std::string& text = answer_text();
  for (auto _ : state) {
    auto value = boost::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseRangeAnswer)->Unit(benchmark::kMillisecond);

// Does the work of BM_ParseRangeAnswer and then reads the histories, so the ratio of the two times
// is what the goal limits. The topology and its index are built before the loop and are not part
// of that time.
void BM_ParseAndReadComponentHistory(benchmark::State& state) {
  const std::string& text = answer_text();
  const auto t = topology();
  const auto index = api::mgmt::pipelines::index_components(t);
  // The start of the history is the time of the first sample in each series.
  const core::Timestamp since{std::chrono::seconds(START)};
  std::size_t points = 0;
  for (auto _ : state) {
    auto value = boost::json::parse(text);
    auto series = api::mgmt::pipelines::read_component_history(value, index, since);
    // Reset in each pass, so the counter shows the points of one pass and not a sum over
    // iterations.
    points = 0;
    for (const auto& s : *series) points += s.points.size();
    benchmark::DoNotOptimize(series);
  }
  state.counters["points"] = static_cast<double>(points);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseAndReadComponentHistory)->Unit(benchmark::kMillisecond);

}  // namespace
