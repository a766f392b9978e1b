#include "td-api/server/layers.hpp"

#include <array>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "td-api/http/refusal.hpp"
#include "td-api/server/request_task.hpp"
#include "td-core/log.hpp"
#include "td-core/log_current.hpp"
#include "td-core/unicode.hpp"

namespace td::api::server {

namespace asio = boost::asio;

namespace {

// Bodies of plain error answers are read up to this size; a longer one
// counts as empty.
constexpr std::size_t kPlainBodyLimit = 65536;

// The request id is among them: a refusal of the listener on a path that
// no route takes is made a problem outside the request-id layer.
constexpr std::array<std::string_view, 4> kCarriedHeaders = {"allow", "retry-after",
                                                             "www-authenticate", REQUEST_ID_HEADER};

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

std::vector<log::Field> request_span_fields(std::string_view id, std::string_view method,
                                            std::string_view route) {
  std::vector<log::Field> fields;
  fields.reserve(3);
  fields.emplace_back("request_id", id);
  fields.emplace_back("method", method);
  fields.emplace_back("route", route);
  return fields;
}

// Hands the request on with `span` current wherever its handling runs.
// The task that handles requests (its connection's, or its stream's) has a
// request slot: the span goes into it for the time of the handling and
// comes out again after. A request driven from a task without a slot (an
// in-process caller), or from one whose slot holds another request (one
// request made while another is handled), runs in a task of its own with a
// slot for it alone.
asio::awaitable<http::Response> handle_in_span(const http::Handler& next, http::Request& request,
                                               const log::Span& span) {
  RequestSlot* slot = current_request_slot();
  const bool own_task = slot == nullptr || slot->span.load(std::memory_order_relaxed) != nullptr;
  std::shared_ptr<RequestSlot> own;
  if (own_task) {
    own = std::make_shared<RequestSlot>();
    // Whose request it is goes along into the task of its own.
    own->set_flow(current_request_flow());
    slot = own.get();
  }
  slot->span.store(&span, std::memory_order_release);
  http::Response response;
  std::exception_ptr failure;
  const RequestRunState caller = current_request_run();
  try {
    if (own_task) {
      response = co_await asio::co_spawn(
          request_task_executor(co_await asio::this_coro::executor, own),
          [&next, &request]() -> asio::awaitable<http::Response> {
            // The caller's cancellation reaches the handler as it would
            // without the task: filtered only where the caller filters it.
            co_await asio::this_coro::reset_cancellation_state(
                [](asio::cancellation_type type) { return type; });
            co_return co_await next(request);
          },
          asio::use_awaitable);
    } else {
      // This run of the task began before the span was in the slot.
      log::set_current_span(&span);
      response = co_await next(request);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Work the handler left running no longer speaks for the request.
  slot->span.store(nullptr, std::memory_order_release);
  if (own_task) {
    // The answer may have come back on the stack of the request's own
    // task, whose slot and span are current there.
    restore_request_run(caller);
  } else {
    log::set_current_span(nullptr);
  }
  if (failure) std::rethrow_exception(failure);
  co_return response;
}

}  // namespace

std::string_view request_credential(const http::Request& request) {
  if (auto authorization = request.headers.get("authorization")) return *authorization;
  if (auto cookie = request.headers.get("cookie")) return *cookie;
  return {};
}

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
      const std::string_view route =
          request.route.empty() ? UNMATCHED_ROUTE : std::string_view(request.route);
      // The pools that every tenant shares serve the request in its turn.
      const RequestFlowScope flow(first_request_flow(request_credential(request),
                                                     request.peer ? request.peer->ip.to_string()
                                                                  : std::string()));
      // What is logged while the request is handled is in its span, which
      // names the caller once authentication knows it. The status is known
      // only at the end: the "response" event below names it.
      http::Response response;
      if (request_log().enabled(log::Level::Info)) {
        auto fields = request_span_fields(seen.request_id(), request.method, route);
        RequestSpans spans{fields, log::Span("request", fields), std::nullopt};
        // Authentication names the caller in the span once it knows it.
        request.extensions.insert(RequestSpansRef{&spans});
        response = co_await handle_in_span(next, request, spans.opened);
        request.extensions.take<RequestSpansRef>();
      } else {
        response = co_await next(request);
      }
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
        const log::Span span("request", {{"request_id", seen.request_id()},
                                         {"method", request.method},
                                         {"route", route},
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
  // The listener refuses a body for load (every reading place held, or no
  // room in memory for it): the client may try again in a moment. Another
  // refusal of the listener may name its own code (what it refused).
  const bool shed = request.refused == 503;
  std::string_view code = shed ? std::string_view("overloaded") : plain_error_code(inner.status);
  if (const auto* refusal = request.extensions.get<http::RefusalDetail>();
      !shed && refusal != nullptr && !refusal->code.empty() && request.refused == inner.status)
    code = refusal->code;
  ApiError error = make_api_error_with_detail(status, code, std::move(detail));
  if (shed && !inner.headers.get("retry-after")) error.retry_after = 1;
  http::Response problem = api_error_response(std::move(error), request);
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
      if (!admitted) co_return api_error_response(admitted.error(), request);
      http::Response response = co_await next(request);
      shedder->record_response(path, static_cast<std::uint16_t>(response.status));
      co_return response;
    };
  };
}

}  // namespace td::api::server
