/*
 * Turns labelled samples into the JSON lines that travel to the telemetry store, either straight
 * from a vector or out of a SampleMap, which first merges samples sharing a label set and
 * millisecond. Both routes write through append_line, but only SampleMap::encode checks that
 * values are finite.
 */
#include "td-api/telemetry/samples.hpp"

#include <array>
#include <cmath>

#include "td-api/metrics.hpp"
#include "td-core/json_write.hpp"

namespace td::api::telemetry {

namespace {

inline constexpr std::array<std::string_view, 1> REASON_LABEL = {"reason"};
inline constexpr MetricDesc DROPPED{SAMPLES_DROPPED, "", REASON_LABEL};

void append_line(std::string& out, const LabelSet& labels, std::int64_t millisecond, double value) {
  out += R"({"metric":{)";
  bool first = true;
  for (const auto& [name, text] : labels) {
    if (!first) out += ',';
    first = false;
    core::append_json_string(out, name);
    out += ':';
    core::append_json_string(out, text);
  }
  out += R"(},"values":[)";
  core::append_json_double(out, value);
  out += R"(],"timestamps":[)";
  out += std::to_string(millisecond);
  out += "]}\n";
}

}  // namespace

LabelSet base_telemetry_labels(const core::Uuid& tenant, const core::Uuid& agent) {
  return {{"td_agent_id", agent.to_string()}, {"td_tenant_id", tenant.to_string()}};
}

std::string encode_sample_lines(const std::vector<TelemetrySample>& samples) {
  std::string out;
  for (const auto& s : samples) append_line(out, s.labels, s.millisecond, s.value);
  return out;
}

void count_dropped_samples(std::string_view reason, std::uint64_t count) {
  if (count == 0) return;
  metrics_handle().counter(DROPPED).with({reason}).inc(count);
}

void SampleMap::add(LabelSet labels, std::int64_t millisecond, double value) {
  // A missing entry starts at 0.0, so the first add needs no special case: adding 3 and then 4
  // under one key leaves 7.
  entries_[{std::move(labels), millisecond}] += value;
}

void SampleMap::put(LabelSet labels, std::int64_t millisecond, double value) {
  entries_[{std::move(labels), millisecond}] = value;
}

td::Result<std::string, ApiError> SampleMap::encode(const ApiError& refusal) const {
  std::string out;
  for (const auto& [key, value] : entries_) {
    // Finite values can still overflow to infinity when summed, and JSON has no number for that.
    // One such value refuses the whole batch, and the lines built so far are discarded.
    if (!std::isfinite(value)) return std::unexpected(refusal);
    append_line(out, key.first, key.second, value);
  }
  return out;
}

}  // namespace td::api::telemetry
