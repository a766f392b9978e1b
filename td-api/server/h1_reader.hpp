#pragma once
// The bytes of an HTTP/1.1 request, fed to its parser where the
// connection holds them. Every failure of the parser comes back as an
// error code, never as an exception: an exception thrown inside it (the
// field container's own bound on one field, an allocation) is caught
// here, and the parser is not used again.
//
// `max_header_bytes` bounds, each on its own and counted in the bytes
// sent: the head (from the request line's first byte to the end of the
// blank line that ends it), every line of a chunked body's framing (a
// chunk's size line with its extensions and its CRLF), and the trailer
// section (every byte after the last chunk's line, through the blank line
// that ends the body). The judgement is the same however the bytes
// arrive: whenever the parser waits for the end of a chunk line or of the
// trailer section, what it waits for is measured where it lies unread, and
// the parser is never handed more than `max_header_bytes` of one before it
// was measured whole (else one that arrives whole in one read would pass
// unmeasured).
//
// The listener feeds every request through h1_feed, and so does the
// request-framing fuzz target.

#include <algorithm>
#include <cstddef>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <system_error>

#include <optional>

#include <boost/asio/buffer.hpp>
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

// What one request's reading has measured so far, across the calls of
// h1_feed for it; start each request with a new one.
struct H1Progress {
  // The head's bytes that the parser took.
  std::size_t head_used = 0;
  // Of the chunk line (or last chunk and trailer section) that waits
  // unread: where its line ends, if seen, and how far its bytes were
  // searched for the next end.
  std::size_t line_end = 0;
  std::size_t searched = 0;
  // That line, once seen, is the last chunk's.
  bool last_chunk = false;
  // Where it ends (with the trailer section after the last chunk's), once
  // it is whole.
  std::size_t whole_end = 0;
};

// What the chunk framing that leads `unread` (a chunk line, or the last
// chunk's line and the trailer section) comes to: whether it is whole and
// within `limit`, may still grow, or has passed it. `progress` keeps the
// search between calls, so that bytes that arrive one at a time are
// looked at once.
enum class ChunkFraming { whole, partial, line_too_large, trailer_too_large };
ChunkFraming measure_chunk_framing(std::string_view unread, std::size_t limit,
                                   H1Progress& progress);

// Puts what `buffer` holds into `parser` and consumes what it took, as
// long as it takes any, and stops once the head is in (so that the body
// can be judged by it before any body byte is parsed). Nothing (no error)
// when the parser wants more bytes, has its head, or is done; `buffer`
// then holds what it did not take (the next request's bytes, or the part
// of a head, chunk line or trailer section not yet whole). The head as a
// whole (request line and fields) keeps to max_header_bytes, which the
// parser itself applies to the request line and to the fields each.
template <class Parser>
boost::system::error_code h1_feed(Parser& parser, boost::beast::flat_buffer& buffer,
                                  std::size_t max_header_bytes, H1Progress& progress) noexcept {
  namespace bhttp = boost::beast::http;
  boost::system::error_code ec;
  const bool had_head = parser.is_header_done();
  // A chunk line or last chunk longer than this is never handed to the
  // parser before it was measured whole (the parser takes the last chunk
  // only with at least five bytes).
  const std::size_t framing_window = std::max<std::size_t>(max_header_bytes, 5);
  const auto unread = [&] {
    return std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
  };
  // Measured whole and within the bound: the parser may take it at once.
  bool measured = false;
  try {
    while (buffer.size() > 0 && !parser.is_done()) {
      const bool in_chunks = parser.is_header_done() && parser.chunked();
      // The parser takes the last chunk's line and trailer section again
      // from their start each time more arrives, and takes no fewer than
      // five bytes of them then (its own check ends the process): it gets
      // them once five are in.
      if (in_chunks && buffer.size() < 5 && starts_last_chunk(unread())) break;
      auto offered = buffer.data();
      if (in_chunks && !measured && offered.size() > framing_window)
        offered = boost::asio::buffer(offered, framing_window);
      measured = false;
      const std::size_t used = parser.put(offered, ec);
      buffer.consume(used);
      if (!had_head) {
        progress.head_used += used;
        // While the parser waits for the rest of the head, all it left
        // unread is the head's.
        const std::size_t held = ec == bhttp::error::need_more ? buffer.size() : 0;
        if (progress.head_used + held > max_header_bytes) return bhttp::error::header_limit;
      }
      if (used > 0) {
        progress.line_end = progress.searched = 0;
        progress.last_chunk = false;
      }
      if (ec == bhttp::error::need_more) {
        ec = {};
        if (!in_chunks) break;
        // Waiting for the end of a chunk line or of the trailer section,
        // which lead what is unread.
        switch (measure_chunk_framing(unread(), max_header_bytes, progress)) {
          case ChunkFraming::line_too_large:
            return H1Fault::chunk_line_too_large;
          case ChunkFraming::trailer_too_large:
            return H1Fault::trailer_too_large;
          case ChunkFraming::partial:
            return {};
          case ChunkFraming::whole:
            // Given all of it, the parser still wants more: it reads a
            // quoted extension on past the line's end.
            if (progress.whole_end <= offered.size()) return bhttp::error::bad_chunk_extension;
            measured = true;
            continue;
        }
      }
      if (ec) return ec;
      if (used == 0 || (!had_head && parser.is_header_done())) break;
    }
  } catch (const std::length_error&) {
    return H1Fault::field_too_large;
  } catch (...) {
    return H1Fault::parser_failed;
  }
  return {};
}

}  // namespace td::api::server
