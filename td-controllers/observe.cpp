/*
 * Builds the span a step is logged under and turns a start time and an outcome into one histogram
 * sample. The caller takes the start on the steady clock before the work and calls the matching
 * record function after it, so the sample covers the whole run.
 */
#include "td-controllers/observe.hpp"

#include <array>
#include <string>
#include <vector>

#include "td-api/metrics.hpp"

namespace td::controllers {

namespace {

// Label values are passed to with() by position, so the pairs given there must keep this order.
constexpr std::array<std::string_view, 2> STEP_LABELS = {"step", "result"};
constexpr std::array<std::string_view, 2> KIND_LABELS = {"kind", "result"};

constexpr api::MetricDesc STEP_DURATION{
    STEP_DURATION_METRIC, "Duration of controller steps, by step and result.", STEP_LABELS};
constexpr api::MetricDesc RENDER_DURATION{
    RENDER_DURATION_METRIC, "Duration of agent configuration renderings.", KIND_LABELS};
constexpr api::MetricDesc OPERATION_DURATION{OPERATION_DURATION_METRIC,
                                             "Duration of long-running operations.", KIND_LABELS};

// The steady clock keeps a change of the wall time out of the samples. The result keeps its
// fraction: 250 ms gives 0.25.
double seconds_since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace

// Without a tenant the field is left out, not written empty.
log::Span step_span(std::string_view label, const std::optional<td::core::Uuid>& tenant) {
  std::vector<log::Field> fields;
  fields.emplace_back("step", label);
  if (tenant) fields.emplace_back("tenant", tenant->to_string());
  return log::Span("controller", std::move(fields));
}

void record_step_duration(std::string_view label, bool ok,
                          std::chrono::steady_clock::time_point started) {
  api::metrics_handle()
      .histogram(STEP_DURATION)
      .with({label, ok ? "ok" : "error"})
      .observe(seconds_since(started));
}

void record_render_duration(std::string_view kind, bool ok,
                            std::chrono::steady_clock::time_point started) {
  api::metrics_handle()
      .histogram(RENDER_DURATION)
      .with({kind, ok ? "ok" : "error"})
      .observe(seconds_since(started));
}

// Operations are labelled "succeeded" or "failed", unlike the "ok" and "error" of steps and
// renderings; a query across them needs both spellings.
void record_operation_duration(std::string_view kind, bool succeeded,
                               std::chrono::steady_clock::time_point started) {
  api::metrics_handle()
      .histogram(OPERATION_DURATION)
      .with({kind, succeeded ? "succeeded" : "failed"})
      .observe(seconds_since(started));
}

}  // namespace td::controllers
