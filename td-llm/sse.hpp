#pragma once
// The server-sent-event decoder of a provider's answer and the frames of
// the assistant's own event stream.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace td::llm {

// Keeps only the incomplete last line between chunks, and the data of an
// event whose closing blank line has not come yet.
struct SseDecoder {
  std::string pending;
  // The data lines of the event being assembled, joined by "\n".
  std::string data;
  std::size_t data_lines = 0;
  // While set, the event's only data line, still in the caller's bytes
  // (`data` is then unused); copied into `data` before those bytes go.
  std::string_view borrowed;
  bool borrowing = false;
};

// Takes the data of one completed event, a view that lasts only for the
// call; false stops the decoding (the rest of the bytes is dropped).
struct SseEventHandler {
  void* context = nullptr;
  bool (*take)(void* context, std::string_view data) = nullptr;
  // When set, offered first the value of a data line that begins an
  // event and lies whole in the bytes (after "data:" and its one space),
  // with all the bytes after it, before anything is checked as text: it
  // gives the length of the value when it took the line, followed by an
  // empty line ("\n\n" right after the value, which holds no line feed),
  // as a whole event (having checked what it read); else 0 to let the line
  // be decoded as usual. Taking an event never stops the decoding.
  std::size_t (*take_line)(void* context, std::string_view rest) = nullptr;

  template <class F>
  static SseEventHandler of(F& f) {
    return {&f, [](void* c, std::string_view data) { return (*static_cast<F*>(c))(data); }};
  }
};

// The same decoding without a copy of each line: lines that lie whole in
// `bytes` are read where they are; only a line cut across chunks is kept.
// False once the handler stopped the decoding.
bool decode_sse_chunk(SseDecoder& decoder, std::string_view bytes, SseEventHandler handler);
bool flush_sse_chunk(SseDecoder& decoder, SseEventHandler handler);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// "data: " + the event's compact JSON + "\n\n".
std::string sse_data_frame(const boost::json::object& event);
// The same frame appended to `out`.
void append_sse_data_frame(std::string& out, const boost::json::object& event);
// {"type":"error","reason":"error","errorMessage":…,"usage":<empty usage>}
boost::json::object stream_error_event(std::string_view message);
// The first frame of every stream: {"type":"start"}.
std::string start_frame();

}  // namespace td::llm
