/*
 * Judges the framing of an HTTP/1.1 head and measures chunk lines and trailer sections while they
 * still lie unread. h1_feed asks starts_last_chunk before offering the parser a very short rest,
 * and measure_chunk_framing once the parser wants more. The search keeps its place in H1Progress
 * as offsets from the start of `unread`, so they hold only until the parser takes bytes; h1_feed
 * then resets the search.
 */
#include "td-api/server/h1_reader.hpp"

#include <algorithm>
#include <vector>

namespace td::api::server {

namespace {

class H1FaultCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http request"; }
  std::string message(int value) const override {
    switch (static_cast<H1Fault>(value)) {
      case H1Fault::chunk_line_too_large:
        return "chunk line too large";
      case H1Fault::trailer_too_large:
        return "trailer section too large";
      case H1Fault::field_too_large:
        return "header field too large";
      case H1Fault::parser_failed:
        return "request does not read";
    }
    return "request does not read";
  }
};

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

const boost::system::error_category& h1_fault_category() {
  // A category without an id compares by address, so all H1Fault codes must share this one object.
  static const H1FaultCategory category;
  return category;
}

std::optional<FramingRefusal> judge_head(const boost::beast::http::request_header<>& head) {
  namespace bhttp = boost::beast::http;
  // Views into `head`, one per Transfer-Encoding field in order, so repeated fields stay apart.
  std::vector<std::string_view> codings;
  std::size_t hosts = 0;
  for (const auto& field : head) {
    if (field.name() == bhttp::field::transfer_encoding)
      codings.push_back(std::string_view(field.value()));
    else if (field.name() == bhttp::field::host)
      ++hosts;
  }
  return judge_request_framing(head.version(), codings, hosts);
}

bool starts_last_chunk(std::string_view unread) {
  // The CRLF that ends the previous chunk's data may still lead.
  if (unread.starts_with("\r\n")) unread.remove_prefix(2);
  std::size_t digits = 0;
  while (digits < unread.size() && hex_digit(unread[digits])) {
    // Leading zeros alone do not make the last chunk: "00a" is a chunk of ten bytes.
    if (unread[digits] != '0') return false;
    ++digits;
  }
  if (digits == 0) return false;
  // The last chunk's own line (with any extensions) has ended.
  return unread.find("\r\n", digits) != std::string_view::npos;
}

ChunkFraming measure_chunk_framing(std::string_view unread, std::size_t limit,
                                   H1Progress& progress) {
  // The CRLF that ends the previous chunk's data belongs to neither.
  const std::size_t lead = unread.starts_with("\r\n") ? 2 : 0;
  // A part not yet whole grows by at least one byte more.
  const auto partial = [&](std::size_t from, ChunkFraming too_large) {
    progress.searched = unread.size();
    return unread.size() - from >= limit ? too_large : ChunkFraming::partial;
  };
  if (progress.line_end == 0) {
    // One byte back, since a CR may have ended the last search: after "2\r" it resumes at 1 and
    // finds the CRLF when the LF comes. `lead` keeps the previous chunk's CRLF from matching.
    const std::size_t from = std::max(lead, progress.searched > 0 ? progress.searched - 1 : 0);
    const std::size_t end = unread.find("\r\n", from);
    if (end == std::string_view::npos) return partial(lead, ChunkFraming::line_too_large);
    progress.line_end = end + 2;
    progress.searched = progress.line_end;
    std::size_t zeros = lead;
    while (zeros < end && unread[zeros] == '0') ++zeros;
    // "0" and "0;e=x" pass; "0a" and a line without digits do not.
    progress.last_chunk = zeros > lead && (zeros == end || !hex_digit(unread[zeros]));
  }
  if (progress.line_end - lead > limit) return ChunkFraming::line_too_large;
  const auto whole = [&](std::size_t end) {
    progress.whole_end = end;
    return ChunkFraming::whole;
  };
  if (!progress.last_chunk) return whole(progress.line_end);
  // The trailer section: its fields and the blank line after them.
  const std::size_t trailer = progress.line_end;
  const std::string_view section = unread.substr(trailer);
  if (section.starts_with("\r\n"))
    return limit < 2 ? ChunkFraming::trailer_too_large : whole(trailer + 2);
  // Up to three bytes of the four-byte end may have been searched already: from 40 it resumes at
  // 37.
  const std::size_t from = std::max(trailer, progress.searched >= 3 ? progress.searched - 3 : 0);
  const std::size_t end = unread.find("\r\n\r\n", from);
  if (end == std::string_view::npos) return partial(trailer, ChunkFraming::trailer_too_large);
  // For "0\r\nA: b\r\n\r\n" the trailer starts at 3 and `end` is 7, so 8 bytes count against the
  // limit and `whole_end` is 11.
  return end + 4 - trailer > limit ? ChunkFraming::trailer_too_large : whole(end + 4);
}

}  // namespace td::api::server
