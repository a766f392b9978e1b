// HTTP/1.1 request framing, two variants by the first byte's top bit.
//
// Top bit clear: the Transfer-Encoding and Host of a request head. Bit 0
// gives the version (HTTP/1.1), bits 1-2 the number of Host fields; each
// further line is the value of one Transfer-Encoding field. The judgement
// of a head that may be served must leave a lone `chunked` as its only
// coding.
//
// Top bit set: the rest is the bytes of a connection, read as the
// listener reads them: each request's head fed to its parser until whole
// (h1_feed), judged (judge_head), its declared length held to the body
// limit, its body (a chunked body with its chunk lines and trailer
// section) fed until done, then the next request. Bits 0-1 choose
// max_header_bytes (64, 256, 65536 or 1 MiB), bits 2-3 how many bytes
// arrive at a time (1, 7, 4096 or all), bit 4 the body limit (16 or
// 1 MiB). Whatever the bytes, nothing throws, each request comes to the
// same whether its bytes arrive in pieces or all at once, and what the
// parser holds unread stays within what the limit lets wait (a chunk line,
// or the last chunk's line and the trailer section, each within
// max_header_bytes) and one read.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "td-api/server/framing.hpp"
#include "td-api/server/h1_reader.hpp"

namespace {

namespace bhttp = boost::beast::http;

void judge_values(std::uint8_t choice, std::string_view text) {
  const unsigned version = (choice & 1) != 0 ? 11 : 10;
  const std::size_t hosts = (choice >> 1) & 3;
  std::vector<std::string_view> values;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto line = rest.find('\n');
    values.push_back(rest.substr(0, line));
    if (line == std::string_view::npos) break;
    rest.remove_prefix(line + 1);
  }
  const auto refusal = td::api::server::judge_request_framing(version, values, hosts);
  if (!refusal && hosts > 1) std::abort();
  if (refusal && refusal->status != 400 && refusal->status != 501) std::abort();
}

// What became of each request, one line each: its body's size, or the
// status of the refusal that ended the connection (the listener answers
// 413 past the body limit, 400 to anything else that does not read), or
// "waiting" when the bytes ran out before it was whole.
std::string read_connection(std::uint8_t choice, std::string_view bytes, std::size_t piece) {
  using td::api::server::h1_feed;
  constexpr std::size_t header_limits[] = {64, 256, 65536, std::size_t{1} << 20};
  const std::size_t max_header = header_limits[choice & 3];
  const std::size_t body_limit = (choice & 0x10) != 0 ? std::size_t{1} << 20 : 16;
  std::string transcript;
  const auto refused = [&](boost::system::error_code ec) {
    return transcript + (ec == bhttp::error::body_limit ? "413\n" : "400\n");
  };

  boost::beast::flat_buffer buffer;
  std::size_t at = 0;
  // The next bytes "arrive"; false when there are none.
  const auto arrive = [&] {
    if (at >= bytes.size()) return false;
    const std::size_t n = std::min(piece, bytes.size() - at);
    auto room = buffer.prepare(n);
    std::copy_n(bytes.data() + at, n, static_cast<char*>(room.data()));
    buffer.commit(n);
    at += n;
    return true;
  };
  const auto check_bound = [&] {
    // A chunk line, or the last chunk's line and the trailer section after
    // it, each within the limit, and the CRLF before them.
    if (buffer.size() > 2 * max_header + 2 + std::min(piece, bytes.size()))
      td::fuzz::property_failed("the parser holds more than the header limit unread");
  };
  if (!arrive()) return transcript + "waiting";
  for (int requests = 0; requests < 64; ++requests) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.header_limit(static_cast<std::uint32_t>(max_header));
    td::api::server::H1Progress progress;
    auto ec = h1_feed(parser, buffer, max_header, progress);
    while (!ec && !parser.is_header_done()) {
      check_bound();
      if (!arrive()) return transcript + "waiting";
      ec = h1_feed(parser, buffer, max_header, progress);
    }
    if (!ec && progress.head_used > max_header)
      td::fuzz::property_failed("a head passed the header limit");
    if (ec) return refused(ec);
    if (auto refusal = td::api::server::judge_head(parser.get()))
      return transcript + std::to_string(refusal->status) + "\n";
    if (!parser.is_done()) {
      parser.body_limit(body_limit);
      if (auto length = parser.content_length(); length && *length > body_limit)
        return transcript + "413\n";
    }
    ec = h1_feed(parser, buffer, max_header, progress);
    while (!ec && !parser.is_done()) {
      check_bound();
      if (!arrive()) return transcript + "waiting";
      ec = h1_feed(parser, buffer, max_header, progress);
    }
    if (ec) return refused(ec);
    if (parser.get().body().size() > body_limit)
      td::fuzz::property_failed("a body passed its limit");
    transcript += std::to_string(parser.get().body().size()) + "\n";
    if (!parser.keep_alive()) return transcript;
    if (buffer.size() == 0 && !arrive()) return transcript;
  }
  return transcript;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [choice, text] = td::fuzz::split_variant(td::fuzz::as_text(data, size));
  if ((choice & 0x80) == 0) {
    judge_values(choice, text);
  } else {
    // However the bytes arrive, every request comes to the same. (Of one
    // the bytes end inside, the parser may find a fault in a head before
    // its end only when it has more of it at once.)
    constexpr std::size_t pieces[] = {1, 7, 4096, std::numeric_limits<std::size_t>::max()};
    const std::size_t piece = pieces[(choice >> 2) & 3];
    std::string in_pieces = read_connection(choice, text, piece);
    std::string at_once = read_connection(choice, text, std::numeric_limits<std::size_t>::max());
    if (in_pieces.ends_with("waiting") || at_once.ends_with("waiting")) {
      const auto drop_last = [](std::string& t) {
        if (t.ends_with('\n')) t.pop_back();
        const auto cut = t.rfind('\n');
        t.erase(cut == std::string::npos ? 0 : cut + 1);
      };
      drop_last(in_pieces);
      drop_last(at_once);
    }
    if (in_pieces != at_once) td::fuzz::property_failed("a request read differently in pieces");
  }
  return 0;
}
