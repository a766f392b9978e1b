#pragma once
// The server-sent events decoder with each completed event's data
// collected into a list, for tests and fuzz targets that compare events.

#include <string>
#include <string_view>
#include <vector>

#include "td-llm/sse.hpp"

namespace td::testing {

// Appends the data of every event the bytes complete to `events`.
inline void decode_sse_bytes(llm::SseDecoder& decoder, std::string_view bytes,
                             std::vector<std::string>& events) {
  auto take = [&events](std::string_view data) {
    events.emplace_back(data);
    return true;
  };
  llm::decode_sse_chunk(decoder, bytes, llm::SseEventHandler::of(take));
}

// The same for the end of the stream: a last line without its line feed,
// and an event without its closing blank line.
inline void flush_sse_decoder(llm::SseDecoder& decoder, std::vector<std::string>& events) {
  auto take = [&events](std::string_view data) {
    events.emplace_back(data);
    return true;
  };
  llm::flush_sse_chunk(decoder, llm::SseEventHandler::of(take));
}

}  // namespace td::testing
