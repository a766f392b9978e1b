#include "td-llm/sse.hpp"

#include "td-core/json_write.hpp"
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

bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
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

void apply_chunk_line(SseDecoder& decoder, std::string_view raw, bool strip_line_feeds,
                      std::vector<std::string>& events) {
  // Most lines are valid text already and go on without a copy.
  std::string replaced;
  std::string_view line = raw;
  if (!valid_utf8(raw)) {
    replaced = utf8_lossy(raw);
    line = replaced;
  }
  while (!line.empty() && (line.back() == '\r' || (strip_line_feeds && line.back() == '\n')))
    line.remove_suffix(1);
  apply_sse_line(decoder, line, events);
}

}  // namespace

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

void decode_sse_bytes(SseDecoder& decoder, std::string_view bytes, std::vector<std::string>& events) {
  std::size_t start = 0;
  if (!decoder.pending.empty()) {
    const auto feed = bytes.find('\n');
    if (feed == std::string_view::npos) {
      decoder.pending.append(bytes);
      return;
    }
    decoder.pending.append(bytes.substr(0, feed + 1));
    std::string line = std::move(decoder.pending);
    decoder.pending.clear();
    apply_chunk_line(decoder, line, true, events);
    start = feed + 1;
  }
  while (start < bytes.size()) {
    const auto feed = bytes.find('\n', start);
    if (feed == std::string_view::npos) {
      decoder.pending.assign(bytes.substr(start));
      return;
    }
    apply_chunk_line(decoder, bytes.substr(start, feed + 1 - start), true, events);
    start = feed + 1;
  }
}

void apply_sse_line(SseDecoder& decoder, std::string_view line, std::vector<std::string>& events) {
  if (line.empty()) {
    if (decoder.data_lines.empty()) return;
    if (decoder.data_lines.size() == 1) {
      events.push_back(std::move(decoder.data_lines.front()));
      decoder.data_lines.clear();
      return;
    }
    std::string data;
    for (std::size_t i = 0; i < decoder.data_lines.size(); ++i) {
      if (i > 0) data += '\n';
      data += decoder.data_lines[i];
    }
    decoder.data_lines.clear();
    events.push_back(std::move(data));
    return;
  }
  if (line.size() >= 5 && line.starts_with("data:")) {
    std::string_view value = line.substr(5);
    if (value.starts_with(' ')) value.remove_prefix(1);
    decoder.data_lines.emplace_back(value);
  }
}

void flush_sse_decoder(SseDecoder& decoder, std::vector<std::string>& events) {
  if (!decoder.pending.empty()) {
    std::string rest = std::move(decoder.pending);
    decoder.pending.clear();
    apply_chunk_line(decoder, rest, false, events);
  }
  apply_sse_line(decoder, "", events);
}

std::string sse_data_frame(const boost::json::object& event) {
  std::string frame = "data: ";
  core::append_json(frame, event);
  frame += "\n\n";
  return frame;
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
