#pragma once
// The failure value of every handler of both APIs and the problem document
// (application/problem+json) a client receives for it.
//
// Handlers return an ApiError; only render_api_error_response turns it into
// an answer. The mapping of store, secrets and service failures onto
// ApiError values is td-api/error_map.hpp.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "td-core/diagnostic.hpp"
#include "td-core/log.hpp"
#include "td-core/record/core.hpp"
#include "td-core/result.hpp"

namespace td::api {

struct ApiError {
  std::uint16_t status = 500;
  // Area and reason in snake case ("tenant.limit_exceeded") or a bare code
  // ("not_found", "overloaded", "internal").
  std::string code;
  // The status's reason phrase; the constructors derive it from `status`.
  std::string title;
  std::optional<std::string> detail;
  std::vector<core::Diagnostic> diagnostics;
  // Seconds the client should wait before retrying: the retry-after header.
  std::optional<std::uint64_t> retry_after;

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// The registered reason phrase of an HTTP status, or "Error".
std::string_view status_title(std::uint16_t status);

ApiError make_api_error(std::uint16_t status, std::string_view code, std::string_view detail);
// The same, for details composed at run time.
ApiError make_api_error_with_detail(std::uint16_t status, std::string_view code,
                                    std::string detail);
// 422 with the findings.
ApiError make_validation_error(std::string_view code, std::string_view detail,
                               std::vector<core::Diagnostic> diagnostics);
ApiError make_validation_error_with_detail(std::string_view code, std::string detail,
                                           std::vector<core::Diagnostic> diagnostics);
// 404 "not_found", detail "<what> not found".
ApiError make_not_found_error(std::string_view what);
// 503 "overloaded", "try again later", retry-after 5.
ApiError make_overloaded_error();
// Logs the evaluation failure; the client sees only 500
// "authz.evaluation_failed".
ApiError make_authz_evaluation_error(std::string_view failure);
// Logs the unexpected failure ("internal error", field `error`); the client
// sees only 500 "internal" "internal error".
ApiError make_internal_error(std::string_view failure);
inline ApiError make_internal_error(const td::Error& failure) {
  return make_internal_error(failure.message);
}
// The same, with further fields of the event after `error`: the ids of
// what failed stay out of the failure's text.
ApiError make_internal_error(std::string_view failure, std::vector<log::Field> fields);

// The document a client receives, members in wire order.
struct Problem {
  std::string type = "about:blank";
  std::string title;
  std::uint16_t status = 500;
  std::string code;
  std::optional<std::string> detail;
  std::vector<core::Diagnostic> diagnostics;
  std::optional<std::string> request_id;

  friend bool operator==(const Problem&, const Problem&) = default;

  static constexpr auto describe() {
    using core::field;
    return core::record<Problem>(
        "Problem", {.omit_absent = true}, field("type", &Problem::type),
        field("title", &Problem::title), field("status", &Problem::status),
        field("code", &Problem::code), field("detail", &Problem::detail),
        field("diagnostics", &Problem::diagnostics).defaulted().omit_empty(),
        field("request_id", &Problem::request_id));
  }
};

inline constexpr std::string_view PROBLEM_CONTENT_TYPE = "application/problem+json";

// `request_id`: the current request's id (td-api/observe.hpp), none outside
// the request-id layer.
Problem make_problem(const ApiError& error, std::optional<std::string_view> request_id);

// The compact JSON body of the problem document.
std::string problem_body(const ApiError& error, std::optional<std::string_view> request_id);

// The same members as a JSON object, never with a request id: the per-item
// error that bulk answers embed.
boost::json::object serialize_problem_to_value(const ApiError& error);

// An error answer as plain values, for the HTTP layer to send: the status,
// the headers (content-type, and retry-after when set) and the body.
struct ProblemAnswer {
  std::uint16_t status = 500;
  std::vector<std::pair<std::string_view, std::string>> headers;
  std::string body;
};

ProblemAnswer render_api_error_response(const ApiError& error,
                                        std::optional<std::string_view> request_id);

}  // namespace td::api
