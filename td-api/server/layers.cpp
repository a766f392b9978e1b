#include "td-api/server/layers.hpp"

#include <array>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "td-core/log.hpp"
#include "td-core/unicode.hpp"

namespace td::api::server {

namespace asio = boost::asio;

namespace {

// Bodies of plain error answers are read up to this size; a longer one
// counts as empty.
constexpr std::size_t kPlainBodyLimit = 65536;

constexpr std::array<std::string_view, 3> kCarriedHeaders = {"allow", "retry-after",
                                                             "www-authenticate"};

std::string_view plain_error_code(int status) {
  switch (status) {
    case 400: return "invalid_request";
    case 404: return "not_found";
    case 405: return "method_not_allowed";
    case 413: return "too_large";
    case 415: return "unsupported_media_type";
    case 422: return "invalid_body";
    default: return status >= 500 ? "internal" : "error";
  }
}

const log::Logger& request_log() {
  static const log::Logger logger("td_api::request");
  return logger;
}

}  // namespace

http::Response api_error_response(const ApiError& error,
                                  std::optional<std::string_view> request_id) {
  ProblemAnswer answer = render_api_error_response(error, request_id);
  http::Response response;
  response.status = answer.status;
  for (auto& [name, value] : answer.headers)
    response.headers.add(std::string(name), std::move(value));
  response.body = std::move(answer.body);
  return response;
}

http::Response api_error_response(const ApiError& error, const http::Request& request) {
  std::optional<std::string_view> id;
  if (!request.request_id.empty()) id = request.request_id;
  return api_error_response(error, id);
}

http::Layer observe_request(std::shared_ptr<RouteMetrics> metrics) {
  return [metrics = std::move(metrics)](http::Handler next) -> http::Handler {
    return [metrics,
            next = std::move(next)](http::Request& request) -> asio::awaitable<http::Response> {
      RequestObservation seen(request.headers.get(REQUEST_ID_HEADER));
      request.request_id = seen.request_id();
      request.headers.set(REQUEST_ID_HEADER, seen.request_id());
      http::Response response = co_await next(request);
      const auto status = static_cast<std::uint16_t>(response.status);
      auto done = seen.finish(*metrics, request.method, request.route, status);
      if (request_log().enabled(log::Level::Debug)) {
        // The caller is known only once authentication has run; until then,
        // and for requests that carry none, tenant and principal stay empty.
        std::string tenant;
        std::string principal;
        if (const auto* caller = request.extensions.get<CallerFields>()) {
          if (caller->tenant) tenant = caller->tenant->to_string();
          principal = caller->principal.to_string();
        }
        const log::Span span(
            "request",
            {{"request_id", seen.request_id()},
             {"method", request.method},
             {"route", request.route.empty() ? UNMATCHED_ROUTE : request.route},
             {"tenant", std::move(tenant)},
             {"principal", std::move(principal)},
             {"status", done.status}});
        request_log().debug("response", {{"status", done.status}, {"latency_ms", done.latency_ms}},
                            &span);
      }
      response.headers.set(REQUEST_ID_HEADER, seen.request_id());
      co_return response;
    };
  };
}

http::Response problem_from_plain_error(http::Response inner, const http::Request& request) {
  if (inner.status < 400 || inner.status > 599 || inner.plain_by_design) return inner;
  if (auto type = inner.headers.get("content-type"); type && !type->starts_with("text/plain"))
    return inner;

  std::string text =
      inner.body.size() > kPlainBodyLimit ? std::string() : core::to_valid_utf8(inner.body);
  std::string detail(core::trim_white_space(text));
  const auto status = static_cast<std::uint16_t>(inner.status);
  if (detail.empty()) {
    std::string_view title = status_title(status);
    detail = title == "Error" ? "error" : std::string(title);
  }
  http::Response problem = api_error_response(
      make_api_error_with_detail(status, plain_error_code(inner.status), std::move(detail)),
      request);
  for (std::string_view name : kCarriedHeaders) {
    if (auto value = inner.headers.get(name)) problem.headers.set(name, std::string(*value));
  }
  return problem;
}

http::Layer problem_for_plain_errors() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request& request) -> asio::awaitable<http::Response> {
      co_return problem_from_plain_error(co_await next(request), request);
    };
  };
}

http::Layer agent_request_layer(std::shared_ptr<ReportShedder> shedder,
                                PendingLiveness pending_liveness) {
  return [shedder = std::move(shedder),
          pending_liveness = std::move(pending_liveness)](http::Handler next) -> http::Handler {
    return [shedder, pending_liveness,
            next = std::move(next)](http::Request& request) -> asio::awaitable<http::Response> {
      std::string_view path =
          request.path.empty() ? std::string_view("/") : std::string_view(request.path);
      auto admitted = shedder->admit(path, pending_liveness);
      if (!admitted) co_return api_error_response(admitted.error(), std::nullopt);
      http::Response response = co_await next(request);
      shedder->record_response(path, static_cast<std::uint16_t>(response.status));
      co_return response;
    };
  };
}

}  // namespace td::api::server
