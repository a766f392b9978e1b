#pragma once
// The bytes of an HTTP/1.1 request, fed to its parser where the
// connection holds them. Every failure of the parser comes back as an
// error code, never as an exception: an exception thrown inside it (the
// field container's own bound on one field, an allocation) is caught
// here, and the parser is not used again. What the parser may hold unread
// is bounded by `max_header_bytes`: the head (by the parser's own limit),
// and, once the head is in, a chunk line or the trailer section, which the
// parser keeps whole until it ends.
//
// The listener feeds every request through h1_feed, and so does the
// request-framing fuzz target.

#include <cstddef>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <system_error>

#include <optional>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>

#include "td-api/server/framing.hpp"

namespace td::api::server {

enum class H1Fault {
  // A chunk line or the trailer section passed max_header_bytes.
  chunk_line_too_large = 1,
  trailer_too_large,
  // One field longer than the field container holds.
  field_too_large,
  // The parser threw anything else.
  parser_failed,
};

const boost::system::error_category& h1_fault_category();

inline boost::system::error_code make_error_code(H1Fault f) {
  return {static_cast<int>(f), h1_fault_category()};
}

}  // namespace td::api::server

template <>
struct boost::system::is_error_code_enum<td::api::server::H1Fault> : std::true_type {};

namespace td::api::server {

// The framing judgement of a whole head (server/framing.hpp), from its
// Transfer-Encoding and Host fields.
std::optional<FramingRefusal> judge_head(const boost::beast::http::request_header<>& head);

// Whether `unread`, what a chunked body's parser left unread, starts with
// the last chunk (size zero): the rest is the trailer section.
bool starts_last_chunk(std::string_view unread);

// Puts what `buffer` holds into `parser` and consumes what it took, as
// long as it takes any, and stops once the head is in (so that the body
// can be judged by it before any body byte is parsed). Nothing (no error)
// when the parser wants more bytes, has its head, or is done; `buffer` then holds what it did not take (the next
// request's bytes, or the part of a head or chunk line not yet whole).
// `head_used` counts the head's bytes that the parser took, across the
// calls for one request (start it at 0): the head as a whole (request
// line and fields) keeps to max_header_bytes, which the parser itself
// applies to the request line and to the fields each.
template <class Parser>
boost::system::error_code h1_feed(Parser& parser, boost::beast::flat_buffer& buffer,
                                  std::size_t max_header_bytes, std::size_t& head_used) noexcept {
  namespace bhttp = boost::beast::http;
  boost::system::error_code ec;
  const bool had_head = parser.is_header_done();
  try {
    while (buffer.size() > 0 && !parser.is_done()) {
      // The parser takes the last chunk's line and trailer section again
      // from their start each time more arrives, and takes no fewer than
      // five bytes of them then (its own check ends the process): it gets
      // them once five are in.
      if (parser.is_header_done() && parser.chunked() && buffer.size() < 5 &&
          starts_last_chunk(std::string_view(static_cast<const char*>(buffer.data().data()),
                                             buffer.size())))
        break;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (!had_head) {
        head_used += used;
        const std::size_t held = parser.is_header_done() ? 0 : buffer.size();
        if (head_used + held > max_header_bytes) return bhttp::error::header_limit;
      }
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec) return ec;
      if (used == 0 || (!had_head && parser.is_header_done())) break;
    }
  } catch (const std::length_error&) {
    return H1Fault::field_too_large;
  } catch (...) {
    return H1Fault::parser_failed;
  }
  if (parser.is_header_done() && !parser.is_done() && buffer.size() > max_header_bytes) {
    const std::string_view unread(static_cast<const char*>(buffer.data().data()), buffer.size());
    return starts_last_chunk(unread) ? H1Fault::trailer_too_large : H1Fault::chunk_line_too_large;
  }
  return {};
}

}  // namespace td::api::server
