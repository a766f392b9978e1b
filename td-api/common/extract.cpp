#include "td-api/common/extract.hpp"

#include "td-core/json_read.hpp"
#include "td-spec/parse.hpp"

namespace td::api::common {

td::Result<boost::json::value, ApiError> read_json_body_value(std::string_view body,
                                                              std::uint64_t key_limit) {
  if (body.size() > BODY_LIMIT)
    return std::unexpected(make_api_error(413, "too_large", "body too large"));
  // An empty body stands for an empty object; white space alone does not.
  if (body.empty()) return boost::json::value(boost::json::object());
  auto value = core::read_json(body);
  if (!value)
    return std::unexpected(
        make_api_error_with_detail(400, "invalid_json", value.error().message()));
  if (auto limits = spec::check_json_value_limits(*value, key_limit); !limits)
    return std::unexpected(
        make_api_error_with_detail(400, "limits", std::move(limits.error().message)));
  return std::move(*value);
}

ApiError invalid_body_error(const core::ReadError& error) {
  return make_api_error_with_detail(400, "invalid_body", error.detail());
}

ApiError invalid_query_params_error(const core::ReadError& error) {
  return make_api_error_with_detail(400, "invalid_query", error.query_detail());
}

td::Result<boost::json::value, ApiError> extract_raw_json_body(const http::Request& request) {
  return read_json_body_value(request.body, NO_KEY_LIMIT);
}

td::Result<RawJsonBody, ApiError> RawJsonBody::extract(const http::Request& request) {
  auto value = extract_raw_json_body(request);
  if (!value) return std::unexpected(std::move(value.error()));
  return RawJsonBody{std::move(*value)};
}

td::Result<RawBody, ApiError> RawBody::extract(const http::Request& request) {
  RawBody out{request.body, std::nullopt};
  if (auto type = request.headers.get("content-type")) out.content_type = std::string(*type);
  return out;
}

http::Response path_rejection(std::string_view name, std::string_view message) {
  return http::text_response(400, fmt::format("Invalid URL: cannot read `{}`: {}", name, message));
}

http::Response missing_path_parameter(std::string_view name) {
  return http::text_response(500, fmt::format("No path parameter `{}` in the route", name));
}

td::Result<RequestHead, ApiError> RequestHead::extract(const http::Request& request) {
  RequestHead head;
  http::Request& copy = head.value;
  copy.method = request.method;
  copy.target = request.target;
  copy.path = request.path;
  copy.query = request.query;
  copy.headers = request.headers;
  copy.http_version = request.http_version;
  copy.peer = request.peer;
  copy.client_certs = request.client_certs;
  copy.route = request.route;
  copy.path_params = request.path_params;
  copy.request_id = request.request_id;
  return head;
}

}  // namespace td::api::common
