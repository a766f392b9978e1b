/*
 * Builds ApiError values and turns them into problem documents and HTTP answers. The make_
 * functions all go through error_of, which keeps the title in step with the status, and then add
 * diagnostics or a retry delay where needed. Failures whose cause must stay on the server are
 * logged while the error is built, and only a fixed detail goes into the value. On the way out,
 * make_problem copies the error into the wire form, and both the full answer and the embedded JSON
 * object are made from that.
 */
#include "td-api/error.hpp"

#include <span>
#include <utility>
#include <vector>

#include "td-core/log.hpp"

namespace td::api {
namespace {

// The frame's error-level events: the message, the `error` field and any
// further fields, on the logger of source "td_api::error".
void log_error(std::string_view message, std::string_view error,
               std::span<const log::Field> fields = {}) {
  // Built on the first call and shared by later ones; C++ makes this initialization safe when
  // threads race to it.
  static const log::Logger logger("td_api::error");
  // The error field goes in first so that the caller's fields follow it in the event.
  std::vector<log::Field> all{{"error", error}};
  all.insert(all.end(), fields.begin(), fields.end());
  logger.error(message, std::move(all));
}

// Leaves diagnostics empty and retry_after unset; callers that need them fill them in afterwards.
ApiError error_of(std::uint16_t status, std::string_view code, std::string detail) {
  ApiError e;
  e.status = status;
  e.code = std::string(code);
  e.title = std::string(status_title(status));
  e.detail = std::move(detail);
  return e;
}

}  // namespace

// The views point at string literals, so they stay valid for the whole run of the program.
std::string_view status_title(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Unlisted codes end here, so 306 or 599 gives "Error" and a title is never empty.
    default: return "Error";
  }
}

ApiError make_api_error(std::uint16_t status, std::string_view code, std::string_view detail) {
  return error_of(status, code, std::string(detail));
}

// Takes the detail by value and moves it on, so a freshly formatted string is not copied again.
ApiError make_api_error_with_detail(std::uint16_t status, std::string_view code,
                                    std::string detail) {
  return error_of(status, code, std::move(detail));
}

// The status is fixed at 422, so callers choose only the code, the detail and the findings.
ApiError make_validation_error(std::string_view code, std::string_view detail,
                               std::vector<core::Diagnostic> diagnostics) {
  ApiError e = error_of(422, code, std::string(detail));
  e.diagnostics = std::move(diagnostics);
  return e;
}

ApiError make_validation_error_with_detail(std::string_view code, std::string detail,
                                           std::vector<core::Diagnostic> diagnostics) {
  ApiError e = error_of(422, code, std::move(detail));
  e.diagnostics = std::move(diagnostics);
  return e;
}

ApiError make_not_found_error(std::string_view what) {
  std::string detail(what);
  detail += " not found";
  return error_of(404, "not_found", std::move(detail));
}

ApiError make_overloaded_error() {
  ApiError e = error_of(503, "overloaded", "try again later");
  // In seconds; render_api_error_response sends it as "retry-after: 5".
  e.retry_after = 5;
  return e;
}

// The failure text goes to the log alone. Putting it in the detail would send it to the client,
// because make_problem copies the detail unchanged.
ApiError make_authz_evaluation_error(std::string_view failure) {
  log_error("authorization evaluation failed", failure);
  return error_of(500, "authz.evaluation_failed", "authorization could not be evaluated");
}

ApiError make_internal_error(std::string_view failure) {
  log_error("internal error", failure);
  return error_of(500, "internal", "internal error");
}

// log_error sees the fields through a span and copies them before it returns, so the vector needs
// to live only for this call.
ApiError make_internal_error(std::string_view failure, std::vector<log::Field> fields) {
  log_error("internal error", failure, fields);
  return error_of(500, "internal", "internal error");
}

// The type keeps its default "about:blank". retry_after is not carried over, because it travels as
// a header and not in the document; a caller that uses only the document loses it.
Problem make_problem(const ApiError& error, std::optional<std::string_view> request_id) {
  Problem p;
  p.title = error.title;
  p.status = error.status;
  p.code = error.code;
  p.detail = error.detail;
  p.diagnostics = error.diagnostics;
  // Copied into a string, so the problem does not depend on the buffer behind the view.
  if (request_id) p.request_id = std::string(*request_id);
  return p;
}

std::string problem_body(const ApiError& error, std::optional<std::string_view> request_id) {
  return core::to_json(make_problem(error, request_id));
}

boost::json::object serialize_problem_to_value(const ApiError& error) {
  return core::to_json_value(make_problem(error, std::nullopt)).as_object();
}

ProblemAnswer render_api_error_response(const ApiError& error,
                                        std::optional<std::string_view> request_id) {
  ProblemAnswer answer;
  // The status line and the document's status member both come from error.status, so they cannot
  // disagree.
  answer.status = error.status;
  // Header names are stored as views, so they must be literals or otherwise outlive the answer;
  // the values are owned strings.
  answer.headers.emplace_back("content-type", std::string(PROBLEM_CONTENT_TYPE));
  // Tests for presence and not for a nonzero value, so a delay of 0 is still sent as "retry-after:
  // 0".
  if (error.retry_after)
    answer.headers.emplace_back("retry-after", std::to_string(*error.retry_after));
  answer.body = problem_body(error, request_id);
  return answer;
}

}  // namespace td::api
