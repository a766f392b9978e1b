#pragma once
// The server-sent-event decoder of a provider's answer and the frames of
// the assistant's own event stream.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace td::llm {

// Keeps only the incomplete last line between chunks.
struct SseDecoder {
  std::string pending;
  std::vector<std::string> data_lines;
};

// Each appends the data of every event it completes to `events`.
void decode_sse_bytes(SseDecoder& decoder, std::string_view bytes, std::vector<std::string>& events);
void apply_sse_line(SseDecoder& decoder, std::string_view line, std::vector<std::string>& events);
void flush_sse_decoder(SseDecoder& decoder, std::vector<std::string>& events);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// "data: " + the event's compact JSON + "\n\n".
std::string sse_data_frame(const boost::json::object& event);
// {"type":"error","reason":"error","errorMessage":…,"usage":<empty usage>}
boost::json::object stream_error_event(std::string_view message);
// The first frame of every stream: {"type":"start"}.
std::string start_frame();

}  // namespace td::llm
