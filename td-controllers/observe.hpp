#pragma once
// Observation of controller work: every step runs inside a "controller"
// span and yields one duration sample (step and result "ok"/"error");
// renderings and operations record their durations too. A step dropped
// before it completes records nothing.

#include <chrono>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "td-core/log.hpp"
#include "td-core/result.hpp"
#include "td-core/uuid.hpp"

namespace td::controllers {

inline constexpr std::string_view STEP_DURATION_METRIC = "taldrin_controller_step_duration_seconds";
inline constexpr std::string_view RENDER_DURATION_METRIC = "taldrin_render_duration_seconds";
inline constexpr std::string_view OPERATION_DURATION_METRIC = "taldrin_operation_duration_seconds";

// The span of a step: "controller" with `step`, and `tenant` when given.
log::Span step_span(std::string_view label, const std::optional<td::core::Uuid>& tenant);

void record_step_duration(std::string_view label, bool ok,
                          std::chrono::steady_clock::time_point started);
void record_render_duration(std::string_view kind, bool ok,
                            std::chrono::steady_clock::time_point started);
void record_operation_duration(std::string_view kind, bool succeeded,
                               std::chrono::steady_clock::time_point started);

// Runs `step(span)` inside the step's span and records its duration; hands
// back the step's result unchanged.
template <class T, class Step>
boost::asio::awaitable<Result<T>> observe_step(std::string_view label,
                                               std::optional<td::core::Uuid> tenant, Step step) {
  const log::Span span = step_span(label, tenant);
  const auto started = std::chrono::steady_clock::now();
  Result<T> out = co_await step(span);
  record_step_duration(label, out.has_value(), started);
  co_return out;
}

}  // namespace td::controllers
