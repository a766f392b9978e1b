#include "td-llm/sse.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "td-core/json_write.hpp"
#include "td-llm/json_scan.hpp"
#include "td-llm/stream_parse.hpp"

namespace td::llm {

namespace {

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t valid_sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char low = 0x80, high = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) n = 2;
  else if (c == 0xe0) { n = 3; low = 0xa0; }
  else if ((c >= 0xe1 && c <= 0xec) || c == 0xee || c == 0xef) n = 3;
  else if (c == 0xed) { n = 3; high = 0x9f; }
  else if (c == 0xf0) { n = 4; low = 0x90; }
  else if (c >= 0xf1 && c <= 0xf3) n = 4;
  else if (c == 0xf4) { n = 4; high = 0x8f; }
  else return 0;
  if (s.size() < n) return 0;
  if (b(1) < low || b(1) > high) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (b(i) < 0x80 || b(i) > 0xbf) return 0;
  return n;
}

// How many bytes of an invalid start to replace by one U+FFFD: the lead
// byte and the continuation bytes that were still possible after it.
std::size_t invalid_prefix(std::string_view s) {
  std::size_t i = 1;
  while (i < s.size() && i < 4 && valid_sequence(s.substr(0, i)) == 0) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80 || c > 0xbf) break;
    // Stop once the prefix can no longer begin a valid sequence.
    std::string probe(s.substr(0, i + 1));
    probe.append(4, '\x80');
    if (valid_sequence(probe) == 0) break;
    ++i;
  }
  return i;
}

bool valid_text(std::string_view bytes) {
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    // Runs of ASCII are tested sixteen or eight bytes at a time.
#if defined(__SSE2__)
    while (i + 16 <= size &&
           _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i))) == 0)
      i += 16;
#endif
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i == size) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = valid_sequence(bytes.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// `lasting`: the line stays readable until the decoding call returns, so
// an event's only data line can be handed on without a copy.
bool apply_line(SseDecoder& decoder, std::string_view line, bool lasting, SseEventHandler handler) {
  if (line.empty()) {
    if (decoder.data_lines == 0) return true;
    const std::string_view data =
        decoder.borrowing ? decoder.borrowed : std::string_view(decoder.data);
    const bool go_on = handler.take(handler.context, data);
    decoder.data.clear();
    decoder.data_lines = 0;
    decoder.borrowed = {};
    decoder.borrowing = false;
    return go_on;
  }
  if (line.size() >= 5 && line.starts_with("data:")) {
    std::string_view value = line.substr(5);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (decoder.data_lines == 0 && lasting) {
      decoder.borrowed = value;
      decoder.borrowing = true;
    } else {
      if (decoder.borrowing) {
        decoder.data.assign(decoder.borrowed);
        decoder.borrowed = {};
        decoder.borrowing = false;
      }
      if (decoder.data_lines > 0) decoder.data += '\n';
      decoder.data.append(value);
    }
    ++decoder.data_lines;
  }
  return true;
}

bool apply_chunk_line(SseDecoder& decoder, std::string_view raw, bool strip_line_feeds,
                      bool lasting, SseEventHandler handler) {
  // A line that is neither empty nor a data line is ignored, valid text
  // or not (replacing bytes neither makes nor unmakes either).
  std::string_view bare = raw;
  while (!bare.empty() && (bare.back() == '\r' || (strip_line_feeds && bare.back() == '\n')))
    bare.remove_suffix(1);
  if (!bare.empty() && !bare.starts_with("data:")) return true;
  // Most lines are valid text already and go on without a copy.
  std::string replaced;
  std::string_view line = raw;
  if (!valid_text(raw)) {
    replaced = utf8_lossy(raw);
    line = replaced;
    lasting = false;
  }
  while (!line.empty() && (line.back() == '\r' || (strip_line_feeds && line.back() == '\n')))
    line.remove_suffix(1);
  return apply_line(decoder, line, lasting, handler);
}

// Before the caller's bytes go: a data line still read in place is copied.
void keep_borrowed(SseDecoder& decoder) {
  if (!decoder.borrowing) return;
  decoder.data.assign(decoder.borrowed);
  decoder.borrowed = {};
  decoder.borrowing = false;
}

// A data line at `start`, offered to take_line: the bytes of the line
// and of the empty line after it when it was taken, else 0.
std::size_t offer_line(std::string_view bytes, std::size_t start, SseEventHandler handler) {
  if (bytes.size() - start < 6 || std::memcmp(bytes.data() + start, "data:", 5) != 0) return 0;
  std::size_t value = start + 5;
  if (bytes[value] == ' ') ++value;
  const std::size_t taken = handler.take_line(handler.context, bytes.substr(value));
  return taken == 0 ? 0 : value - start + taken + 2;
}

bool decode_lines(SseDecoder& decoder, std::string_view bytes, SseEventHandler handler) {
  std::size_t start = 0;
  if (!decoder.pending.empty()) {
    const auto feed = bytes.find('\n');
    if (feed == std::string_view::npos) {
      decoder.pending.append(bytes);
      return true;
    }
    decoder.pending.append(bytes.substr(0, feed + 1));
    // The cut line is read where it was put together; clearing it keeps
    // the buffer's room for the next one.
    const bool read = apply_chunk_line(decoder, decoder.pending, true, false, handler);
    decoder.pending.clear();
    if (!read) return false;
    start = feed + 1;
  }
  while (start < bytes.size()) {
    if (handler.take_line != nullptr && decoder.data_lines == 0)
      if (const std::size_t taken = offer_line(bytes, start, handler)) {
        start += taken;
        continue;
      }
    const auto feed = bytes.find('\n', start);
    if (feed == std::string_view::npos) {
      decoder.pending.assign(bytes.substr(start));
      return true;
    }
    if (!apply_chunk_line(decoder, bytes.substr(start, feed + 1 - start), true, true, handler))
      return false;
    start = feed + 1;
  }
  return true;
}

}  // namespace

bool valid_utf8(std::string_view bytes) { return valid_text(bytes); }

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Plain ASCII runs go across in one piece.
    std::size_t run = i;
    while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
    if (run > i) {
      out.append(bytes.substr(i, run - i));
      i = run;
      continue;
    }
    const std::size_t n = valid_sequence(bytes.substr(i));
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xef\xbf\xbd");
      i += invalid_prefix(bytes.substr(i));
    }
  }
  return out;
}

bool decode_sse_chunk(SseDecoder& decoder, std::string_view bytes, SseEventHandler handler) {
  const bool go_on = decode_lines(decoder, bytes, handler);
  keep_borrowed(decoder);
  return go_on;
}

bool flush_sse_chunk(SseDecoder& decoder, SseEventHandler handler) {
  if (!decoder.pending.empty()) {
    std::string rest = std::move(decoder.pending);
    decoder.pending.clear();
    if (!apply_chunk_line(decoder, rest, false, false, handler)) return false;
  }
  return apply_line(decoder, "", false, handler);
}

std::string sse_data_frame(const boost::json::object& event) {
  std::string frame;
  append_sse_data_frame(frame, event);
  return frame;
}

void append_sse_data_frame(std::string& out, const boost::json::object& event) {
  out += "data: ";
  core::append_json(out, event);
  out += "\n\n";
}

boost::json::object stream_error_event(std::string_view message) {
  boost::json::object e;
  e["type"] = "error";
  e["reason"] = "error";
  e["errorMessage"] = message;
  e["usage"] = empty_usage();
  return e;
}

std::string start_frame() {
  boost::json::object e;
  e["type"] = "start";
  return sse_data_frame(e);
}

}  // namespace td::llm
