#include "td-api/server/h1_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace td::api::server {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::size_t kLimit = 256;

// The request read from `bytes` arriving `piece` bytes at a time, as the
// listener reads it: "body <body>" once whole, else the error that ended
// the read ("waiting" when the bytes ran out first).
std::string read_in_pieces(std::string_view bytes, std::size_t piece) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.header_limit(static_cast<std::uint32_t>(kLimit));
  boost::beast::flat_buffer buffer;
  H1Progress progress;
  std::size_t at = 0;
  while (!parser.is_done()) {
    if (at == bytes.size()) return "waiting";
    const std::size_t n = std::min(piece, bytes.size() - at);
    auto room = buffer.prepare(n);
    std::copy_n(bytes.data() + at, n, static_cast<char*>(room.data()));
    buffer.commit(n);
    at += n;
    // Fed again while it takes more: it stops once the head is in.
    for (std::size_t held = buffer.size() + 1; !parser.is_done() && buffer.size() < held;) {
      held = buffer.size();
      if (auto ec = h1_feed(parser, buffer, kLimit, progress)) return ec.message();
    }
  }
  return "body " + parser.get().body();
}

// Field lines that, with the blank line after them, are `size` bytes.
std::string trailer_section(std::size_t size) {
  std::string out;
  const std::size_t want = size - 2;
  for (std::size_t i = 0; out.size() < want; ++i) {
    const std::string name = "X-T" + std::to_string(i) + ": ";
    const std::size_t left = want - out.size() - name.size() - 2;
    out += name + std::string(left > 60 ? 40 : left, 'a') + "\r\n";
  }
  return out + "\r\n";
}

std::string chunked(std::string_view chunks) {
  return "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
         std::string(chunks);
}

// The head, every chunk line and the trailer section each keep to the
// limit, counted in the bytes sent, and the answer is the same however
// the bytes arrive: one at a time, a few, or all at once.
TEST(H1Feed, EachPartOfARequestKeepsToTheHeaderLimitHoweverItArrives) {
  const std::string trailer_limit = "trailer section too large";
  const std::string line_limit = "chunk line too large";
  // "POST /x HTTP/1.1", Host, Content-Length, the name of X-H and the
  // line ends: 55 bytes besides the value of X-H.
  const auto head = [](std::size_t size) {
    return "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nX-H: " +
           std::string(size - 55, 'h') + "\r\n\r\nab";
  };
  // A chunk line of `size` bytes with its CRLF.
  const auto line = [](std::size_t size) { return "2;e=" + std::string(size - 6, 'e') + "\r\n"; };
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"no trailer", chunked("2\r\nab\r\n0\r\n\r\n"), "body ab"},
      {"a trailer within the limit", chunked("2\r\nab\r\n0\r\n" + trailer_section(kLimit - 1)),
       "body ab"},
      {"a trailer at the limit", chunked("2\r\nab\r\n0\r\n" + trailer_section(kLimit)), "body ab"},
      {"a trailer just past the limit", chunked("2\r\nab\r\n0\r\n" + trailer_section(kLimit + 1)),
       trailer_limit},
      {"a trailer far past the limit", chunked("0\r\n" + trailer_section(20 * kLimit)),
       trailer_limit},
      {"the last chunk's line and its trailer at the limit each",
       chunked("0;e=" + std::string(kLimit - 6, 'e') + "\r\n" + trailer_section(kLimit)), "body "},
      {"the last chunk's line past the limit",
       chunked("0;e=" + std::string(kLimit - 5, 'e') + "\r\n\r\n"), line_limit},
      {"a chunk line at the limit", chunked(line(kLimit) + "ab\r\n0\r\n\r\n"), "body ab"},
      {"a chunk line just past the limit", chunked(line(kLimit + 1) + "ab\r\n0\r\n\r\n"),
       line_limit},
      {"a later chunk line at the limit", chunked("1\r\na\r\n" + line(kLimit) + "ab\r\n0\r\n\r\n"),
       "body aab"},
      {"a later chunk line past the limit",
       chunked("1\r\na\r\n" + line(kLimit + 1) + "ab\r\n0\r\n\r\n"), line_limit},
      // The parser would read a quoted extension on past its line's end,
      // into the bytes after it, as far as they go.
      {"a quoted chunk extension that runs past its line",
       chunked("2;e=\"ab\r\nab\r\n0\r\n\r\n" + std::string(2 * kLimit, 'x') + "\""),
       "bad chunk extension"},
      {"a head at the limit", head(kLimit), "body ab"},
      {"a head just past the limit", head(kLimit + 1), "header limit exceeded"},
      // Refused for what it holds, not for the bytes that came after it.
      {"a head that does not read, with more bytes after it",
       "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n" +
           std::string(2 * kLimit, 'x'),
       "multiple Content-Length"},
  };
  ASSERT_EQ(trailer_section(kLimit).size(), kLimit);
  ASSERT_EQ(line(kLimit).size(), kLimit);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{100}, c.bytes.size()})
      EXPECT_EQ(read_in_pieces(c.bytes, piece), c.expected) << piece << " at a time";
  }
}

}  // namespace
}  // namespace td::api::server
