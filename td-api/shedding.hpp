#pragma once
// Load shedding of agent reports: when a replica falls behind, accepting
// more heartbeats only lengthens the liveness queue, so heartbeats are
// refused early and cheaply with 503 "overloaded" (retry-after 5). The
// host agent's successful check-ins are counted here too. Every other path
// passes untouched.
//
// The layer sits outside the request-id layer, so a refusal carries no
// request id. The HTTP layer drives it per request:
//   auto admitted = shedder.admit(path, [&] { return pending_liveness(); });
//   if (!admitted) answer render_api_error_response(admitted.error(), std::nullopt);
//   … run the next service while *admitted (the permit) is alive …
//   shedder.record_response(path, status);

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>

#include "td-api/error.hpp"
#include "td-api/metrics.hpp"
#include "td-api/permits.hpp"
#include "td-core/result.hpp"

namespace td::api {

inline constexpr std::array<std::string_view, 1> REPORT_KIND_LABEL = {"kind"};
inline constexpr MetricDesc AGENT_REPORTS_SHED{
    "taldrin_agent_reports_shed_total",
    "Agent heartbeats refused because the replica was overloaded.", REPORT_KIND_LABEL};
inline constexpr MetricDesc AGENT_REPORTS{
    "taldrin_agent_reports_total", "Agent reports accepted, by agent kind.", REPORT_KIND_LABEL};

inline constexpr std::string_view CHECKIN_PATH = "/agent/v1/taldrin-agent/checkin";

// The agent kind a heartbeat path counts as; empty for any other path.
// Paths compare exactly: no trailing slash, no query.
std::string_view heartbeat_kind(std::string_view path);

class ReportShedder {
 public:
  static constexpr std::size_t DEFAULT_PERMITS = 512;
  static constexpr std::size_t DEFAULT_MAX_PENDING = 50'000;

  explicit ReportShedder(MetricsRegistry& registry = metrics_handle(),
                         std::size_t permits = DEFAULT_PERMITS,
                         std::size_t max_pending = DEFAULT_MAX_PENDING);
  ReportShedder(const ReportShedder&) = delete;
  ReportShedder& operator=(const ReportShedder&) = delete;

  // One report permit, given back when the permit goes; empty for paths
  // that need none.
  using Permit = Permits::Permit;

  // A heartbeat takes a permit without waiting and passes while fewer than
  // `max_pending` liveness updates wait; otherwise it is refused and counted
  // as shed. `pending` (returning the count) is called for heartbeats only.
  template <class PendingCount>
  td::Result<Permit, ApiError> admit(std::string_view path, PendingCount&& pending) {
    const std::string_view kind = heartbeat_kind(path);
    if (kind.empty()) return Permit{};
    return admit_heartbeat(kind, [&]() -> std::size_t { return pending(); });
  }

  // Counts a check-in answered with a 2xx status.
  void record_response(std::string_view path, std::uint16_t status);

 private:
  template <class F>
  td::Result<Permit, ApiError> admit_heartbeat(std::string_view kind, F&& pending) {
    // Shed before the agent is known: one flow.
    if (auto permit = permits_.try_acquire(server_work_flow())) {
      if (pending() < max_pending_) return std::move(*permit);
    }
    return std::unexpected(shed(kind));
  }
  ApiError shed(std::string_view kind);

  Permits permits_;
  std::size_t max_pending_;
  CounterFamily* shed_;
  Counter* checkins_;
};

}  // namespace td::api
