#pragma once
// The API frame's request layers: request ids and route metrics, problem
// documents for the plain refusals of the listener and the router, and the
// shedding of agent reports. Each takes the shared part of the application
// state it uses and keeps it alive as long as the router.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "td-api/error.hpp"
#include "td-api/http/router.hpp"
#include "td-api/observe.hpp"
#include "td-api/shedding.hpp"

namespace td::api::server {

// The problem answer of an error; with the request's id when it has one.
http::Response api_error_response(const ApiError& error,
                                  std::optional<std::string_view> request_id);
http::Response api_error_response(const ApiError& error, const http::Request& request);

// The credential a request shows, as text: its Authorization header, else
// its Cookie header; empty when it has neither.
std::string_view request_credential(const http::Request& request);

// Gives the request its id (the client's x-request-id when acceptable,
// else a new UUID v7) in the request's `request_id` and x-request-id,
// records the route duration under the matched template ("unmatched"
// when none), and sets the id on the response, replacing the handler's.
// While it is handled, the request's task carries its work flow
// (server/request_task.hpp).
http::Layer observe_request(std::shared_ptr<RouteMetrics> metrics);

// An error answer that carries no JSON (no content type, or text/plain
// with case as written) becomes a problem document: the code by status,
// the trimmed text as detail (the reason phrase, or "error", when empty
// or over 64 KiB), allow, retry-after and www-authenticate kept. Every
// other answer is returned as it is.
http::Response problem_from_plain_error(http::Response inner, const http::Request& request);
http::Layer problem_for_plain_errors();

// The number of agent liveness updates waiting to be written.
using PendingLiveness = std::function<std::size_t()>;

// Heartbeats are refused with 503 "overloaded" (no request id: this layer
// sits outside observe_request) when no report permit is free or the
// liveness backlog is full; successful host agent check-ins are counted.
http::Layer agent_request_layer(std::shared_ptr<ReportShedder> shedder,
                                PendingLiveness pending_liveness);

}  // namespace td::api::server
