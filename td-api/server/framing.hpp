#pragma once
// The judgement of an HTTP/1.1 request head whose framing or Host cannot
// be trusted, made before any body byte is read. The parser takes a
// Transfer-Encoding that does not end in `chunked` for a request without
// a body, so that its body would be read as the next request; such a
// request, one whose codings the server does not know, and one without a
// Host (HTTP/1.1) or with two are answered (400; 501 for an unknown
// coding) and the connection closed.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace td::api::server {

struct FramingRefusal {
  int status = 400;
  std::string_view detail;
};

// What a framing refusal refused is the request as sent (the server did
// not fail), whatever its status: its problem code, 501 included.
constexpr std::string_view FRAMING_REFUSAL_CODE = "invalid_request";

// `transfer_encodings`: the values of every Transfer-Encoding field, in
// order; `host_fields`: how many Host fields the head has; `version`: 10
// or 11. Nothing when the head may be served.
std::optional<FramingRefusal> judge_request_framing(
    unsigned version, std::span<const std::string_view> transfer_encodings,
    std::size_t host_fields);

}  // namespace td::api::server
