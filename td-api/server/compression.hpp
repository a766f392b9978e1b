#pragma once
// Response compression: the coding chosen from Accept-Encoding, which
// answers are worth compressing, and the encoders (each at its library's
// default level).

#include <optional>
#include <string>
#include <string_view>

#include "td-api/http/message.hpp"
#include "td-core/result.hpp"

namespace td::api::server {

enum class ContentCoding { zstd, br, gzip, deflate };

std::string_view coding_name(ContentCoding coding);

// The coding with the highest q-value of those we have; on a tie the first
// of zstd, br, gzip, deflate. "*" stands for every coding the header does
// not name; "identity" and q=0 entries choose nothing. Nothing when no
// coding of ours is acceptable.
std::optional<ContentCoding> choose_coding(std::string_view accept_encoding);

// Streams and already-compressed media are left alone, as are tiny
// answers: at least 32 bytes, not yet encoded, and a content type that is
// not gRPC (gRPC-Web is fine), not an image (SVG is fine) and not an event
// stream.
bool worth_compressing(const http::Response& response);

Result<std::string> compress(ContentCoding coding, std::string_view bytes);

// Compresses `response` in place when the request accepts a coding of ours
// and the answer is worth it: Content-Encoding set, Content-Length dropped,
// Vary names accept-encoding.
void compress_response(const http::Request& request, http::Response& response);

}  // namespace td::api::server
