#pragma once
// The frame of Alloy's remote-configuration service: unary calls with the
// binary codec, one message per body and no envelope. Requests must be
// sent as application/proto; successes carry the encoded message, errors
// a small JSON body whose code follows from the HTTP status.

#include <string>
#include <string_view>

#include "td-api/error.hpp"
#include "td-api/http/message.hpp"

namespace td::api::agent::alloy {

inline constexpr std::string_view MEDIA_TYPE_DETAIL =
    "the Connect binary codec (application/proto) is expected";

// Visible ASCII (or tab) beginning with "application/proto", byte for byte.
bool is_connect_proto_media_type(std::optional<std::string_view> content_type);

std::string_view connect_code_for_status(std::uint16_t status);

struct ConnectError {
  std::string code;
  std::string message;
};

std::string write_connect_error_body(const ConnectError& error);

// The error's own status, no other header (no retry-after).
http::Response render_connect_error(ApiError error);

http::Response make_connect_success_response(std::string body);

http::Response empty_json_object_response();

}  // namespace td::api::agent::alloy
