#pragma once
// What the telemetry converters of the agent kinds produce: samples (a
// label set, a millisecond, a value), collected per series and time and
// written as sample lines, the JSON-lines form in which a batch travels to
// the telemetry store. Statistics a converter leaves out of an accepted
// batch are counted in taldrin_telemetry_samples_dropped_total by reason.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "td-api/error.hpp"
#include "td-core/result.hpp"
#include "td-core/time.hpp"
#include "td-core/uuid.hpp"

namespace td::api::telemetry {

// Ordered by name, byte-wise; always holds "__name__" and the base labels.
using LabelSet = std::map<std::string, std::string>;

struct TelemetrySample {
  LabelSet labels;
  std::int64_t millisecond = 0;  // since the Unix epoch
  double value = 0;
};

inline constexpr std::string_view SAMPLES_DROPPED = "taldrin_telemetry_samples_dropped_total";

// td_tenant_id and td_agent_id.
LabelSet base_telemetry_labels(const core::Uuid& tenant, const core::Uuid& agent);

// One compact JSON line per sample, each ending in a line feed:
// {"metric":{labels…},"values":[v],"timestamps":[ms]}. Empty for none.
std::string encode_sample_lines(const std::vector<TelemetrySample>& samples);

// Adds `count` to the dropped-sample counter of the reason (nothing for 0).
void count_dropped_samples(std::string_view reason, std::uint64_t count);

// Samples keyed by (label set, millisecond), in the order sample lines are
// written: label sets as their sorted (name, value) pairs, then time.
class SampleMap {
 public:
  // Adds to the value there (none counts as zero).
  void add(LabelSet labels, std::int64_t millisecond, double value);
  // Replaces the value there.
  void put(LabelSet labels, std::int64_t millisecond, double value);
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // The sample lines; `refusal` when a summed value is no longer finite.
  td::Result<std::string, ApiError> encode(const ApiError& refusal) const;

 private:
  std::map<std::pair<LabelSet, std::int64_t>, double> entries_;
};

// The conversion of one report, as every converter is called: the report
// body, then the tenant and agent, `since` (reports timed earlier are
// skipped uncounted) and `now`.
struct ConversionContext {
  core::Uuid tenant;
  core::Uuid agent;
  core::Timestamp since;
  core::Timestamp now;
};

}  // namespace td::api::telemetry
