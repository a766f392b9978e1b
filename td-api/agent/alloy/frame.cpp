/*
 * Checks a request's media type and builds the answers to a configuration poll. For a refusal,
 * render_connect_error maps the HTTP status to a Connect code, joins the error's own code and text
 * into the message, and writes both as JSON.
 */
#include "td-api/agent/alloy/frame.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "td-core/json_write.hpp"

namespace td::api::agent::alloy {

bool is_connect_proto_media_type(std::optional<std::string_view> content_type) {
  if (!content_type || content_type->empty()) return false;
  for (unsigned char c : *content_type)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return content_type->starts_with("application/proto");
}

// Statuses not listed, such as 415 or 500, become "internal". SERVER_CODES in get_config.cpp pairs
// this server's error codes with these names to recognise its own answers, so a change here must
// be made there too.
std::string_view connect_code_for_status(std::uint16_t status) {
  switch (status) {
    case 400:
    case 413:
    case 422: return "invalid_argument";
    case 401: return "unauthenticated";
    case 403: return "permission_denied";
    case 404: return "not_found";
    case 409: return "already_exists";
    case 429: return "resource_exhausted";
    case 503: return "unavailable";
    default: return "internal";
  }
}

std::string write_connect_error_body(const ConnectError& error) {
  boost::json::object body;
  body["code"] = error.code;
  body["message"] = error.message;
  return core::to_json_text(body);
}

http::Response render_connect_error(ApiError error) {
  // The detail wins over the title. An "overloaded" error with status 503 and detail "try again
  // later" becomes code "unavailable" and message "overloaded: try again later".
  const std::string text = error.detail ? std::move(*error.detail) : std::move(error.title);
  ConnectError body{std::string(connect_code_for_status(error.status)), error.code + ": " + text};
  return http::json_response(error.status, write_connect_error_body(body));
}

http::Response make_connect_success_response(std::string body) {
  http::Response response;
  response.status = 200;
  response.body = std::move(body);
  // A fresh answer has no fields to replace.
  response.headers.add("content-type", "application/proto");
  response.headers.add("cache-control", "no-store");
  return response;
}

http::Response empty_json_object_response() { return http::json_response(200, "{}"); }

}  // namespace td::api::agent::alloy
