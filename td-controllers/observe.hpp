#pragma once
// Observation of controller work: every step runs inside a "controller"
// span and yields one duration sample (step and result "ok"/"error");
// renderings and operations record their durations too. A step dropped
// before it completes records nothing.

#include <chrono>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "td-api/server/request_task.hpp"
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
// back the step's result unchanged. The step runs as a task of its own
// whose every run, on whichever thread, has the span current, and so has
// the work it hands to the blocking pool: what the step logs is in the
// span without being handed it.
template <class T, class Step>
boost::asio::awaitable<Result<T>> observe_step(std::string_view label,
                                               std::optional<td::core::Uuid> tenant, Step step) {
  const log::Span span = step_span(label, tenant);
  auto slot = std::make_shared<api::server::RequestSlot>();
  slot->span.store(&span, std::memory_order_release);
  const api::server::RequestRunState caller = api::server::current_request_run();
  const auto started = std::chrono::steady_clock::now();
  std::exception_ptr failure;
  std::optional<Result<T>> out;
  try {
    out.emplace(co_await boost::asio::co_spawn(
        api::server::request_task_executor(co_await boost::asio::this_coro::executor, slot),
        [&step, &span]() -> boost::asio::awaitable<Result<T>> {
          co_await boost::asio::this_coro::reset_cancellation_state(
              [](boost::asio::cancellation_type type) { return type; });
          co_return co_await step(span);
        },
        boost::asio::use_awaitable));
  } catch (...) {
    failure = std::current_exception();
  }
  // Work the step left running no longer speaks for it; the answer may have
  // come back on the step task's own stack.
  slot->span.store(nullptr, std::memory_order_release);
  api::server::restore_request_run(caller);
  if (failure) std::rethrow_exception(failure);
  record_step_duration(label, out->has_value(), started);
  co_return std::move(*out);
}

}  // namespace td::controllers
