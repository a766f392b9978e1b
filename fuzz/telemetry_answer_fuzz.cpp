// An answer of the telemetry store as the pipeline views read it: the
// series of a range answer matched to a topology's components with their
// points, and the per-agent values of an instant answer. What is read must
// keep the readers' promises: known components only, at most 241 finite
// points per series, none before the given instant, and only finite values
// above zero per agent.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <boost/json/parse.hpp>

#include "fuzz/fuzz_input.hpp"
#include "td-api/mgmt/pipelines/telemetry_queries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace td;
  namespace pipelines = api::mgmt::pipelines;
  boost::system::error_code ec;
  const auto answer = boost::json::parse(fuzz::as_text(data, size), ec);
  if (ec) return 0;
  static const core::PipelineTopology topology = [] {
    core::PipelineTopology t;
    for (const char* id : {"in", "parse", "out"}) {
      core::PipelineComponent c;
      c.id = id;
      c.component_type = "remap";
      t.components.push_back(c);
    }
    return t;
  }();
  static const auto index = pipelines::index_components(topology);
  const core::Timestamp since(std::chrono::seconds(1'700'000'000));
  if (auto series = pipelines::read_component_history(answer, index, since)) {
    if (series->size() > pipelines::SERIES_LIMIT) std::abort();
    for (const auto& s : *series) {
      if (!index.contains(s.component_id)) std::abort();
      if (s.points.size() > pipelines::POINTS_PER_SERIES) std::abort();
      for (const auto& p : s.points)
        if (!std::isfinite(p.value) || p.timestamp < since) std::abort();
    }
  }
  if (const auto* object = answer.if_object())
    if (const auto* d = object->if_contains("data"); d && d->is_object())
      if (const auto* result = d->get_object().if_contains("result"))
        for (const auto& [agent, value] : pipelines::read_agent_values(*result))
          if (!std::isfinite(value) || !(value > 0)) std::abort();
  return 0;
}
