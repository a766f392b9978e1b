#pragma once
// Request ids and route metrics: the layer every management and agent
// request passes. A client may send its own id in x-request-id; the id
// used is echoed on every response, carried in problem documents and
// logged, so that a client, a proxy and the server log name the same
// request.
//
// The HTTP layer drives it per request:
//   RequestObservation seen(first x-request-id header value, if any);
//   … set the request's x-request-id to seen.request_id(), keep the id in
//   the request's context (never in a thread-local: handlers move between
//   threads), open the "request" log span with request_id, method, route …
//   auto done = seen.finish(route_metrics, method, route template or {}, status);
//   … log "response" (status, done.latency_ms), set the response's
//   x-request-id to seen.request_id().

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "td-api/metrics.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

// The caller of a request once authentication has found it, kept among the
// request's extensions for its log span: the tenant (none for platform
// work) and the principal.
struct CallerFields {
  std::optional<core::Uuid> tenant;
  core::Uuid principal;
};

inline constexpr std::string_view REQUEST_ID_HEADER = "x-request-id";
// The route label of a request that matched no route.
inline constexpr std::string_view UNMATCHED_ROUTE = "unmatched";
// The method label of a request whose method is none of HTTP's own
// (GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS, TRACE, CONNECT): a
// client that makes up methods makes no new series.
inline constexpr std::string_view OTHER_METHOD = "other";

inline constexpr std::array<std::string_view, 3> HTTP_REQUEST_LABELS = {"route", "method",
                                                                        "status"};
inline constexpr MetricDesc HTTP_REQUEST_DURATION{
    "taldrin_http_request_duration_seconds",
    "Time from a request entering the API until its response is ready, by route template, method and status.",
    HTTP_REQUEST_LABELS};

// 1 to 128 characters, each an ASCII letter or digit or one of + - . / : = _
bool is_acceptable_request_id(std::string_view id);

// The client's id when it is acceptable, else a new UUID v7 (hyphenated,
// lower case), so ids made here sort by time.
std::string choose_request_id(std::optional<std::string_view> client_id);

// The route duration histogram of one registry.
class RouteMetrics {
 public:
  explicit RouteMetrics(MetricsRegistry& registry = metrics_handle());
  // `route` is the matched route template; empty for no match.
  void observe(std::string_view route, std::string_view method, std::uint16_t status,
               double seconds);

 private:
  HistogramFamily* family_;
};

class RequestObservation {
 public:
  explicit RequestObservation(std::optional<std::string_view> client_id);

  const std::string& request_id() const { return id_; }

  struct Finished {
    std::uint16_t status = 0;
    // Whole milliseconds, rounded down.
    std::uint64_t latency_ms = 0;
    double seconds = 0;
  };

  // Measures the request up to now and records it under `route` ("unmatched"
  // when empty), `method` ("GET", …) and `status`.
  Finished finish(RouteMetrics& metrics, std::string_view method, std::string_view route,
                  std::uint16_t status);

 private:
  std::string id_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace td::api
