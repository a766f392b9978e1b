#pragma once
// Turns the data of a provider's server-sent events, one payload at a
// time, into provider-neutral events: per content block (text, thinking,
// tool call) a start, deltas and an end, and at the end one "done" with
// the stop reason and the usage.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "td-llm/conversation.hpp"

namespace td::llm {

enum class BlockKind { text, thinking, tool_call };

// A block's text, kept in pieces that never move: appending to it never
// copies what it holds.
class BlockText {
 public:
  void append(std::string_view text) {
    if (text.empty()) return;
    piece_with_room(text.size()).append(text);
    size_ += text.size();
  }
  // Appends what `write(at)` writes at `at`, at most `room` bytes; it
  // gives how many it wrote.
  template <class F>
  void append_with(std::size_t room, F&& write) {
    std::string& last = piece_with_room(room);
    const std::size_t at = last.size();
    std::size_t written = 0;
    last.resize_and_overwrite(at + room, [&](char* bytes, std::size_t) {
      written = write(bytes + at);
      return at + written;
    });
    size_ += written;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Whether `full` begins with this text.
  bool is_prefix_of(std::string_view full) const;
  std::string str() const;

 private:
  // The last piece, or a new one, with room for `size` more bytes.
  std::string& piece_with_room(std::size_t size);

  std::vector<std::string> pieces_;
  std::size_t size_ = 0;
};

struct StreamBlock {
  std::string id;
  std::string call_id;
  std::string name;
  std::string phase;
  BlockText content;
  std::string signature;
  BlockKind kind = BlockKind::text;
  std::uint64_t content_index = 0;
  bool started = false;
  bool ended = false;
  // Whether its texts are kept in `content` once it has started: only
  // where a later event reads them (tool calls' arguments; Responses,
  // whose item's end may complete the text). A text or thinking block of
  // chat completions or Messages keeps only what came before its start.
  bool keeps_content = true;
};

// The last common delta payload read, cut around its text: a payload made
// of the same bytes around another text means the same, with that text.
struct DeltaShape {
  std::string prefix;  // up to and with the text's opening quote
  std::string suffix;  // from the text's closing quote on
  BlockKind kind = BlockKind::text;
  std::int64_t key = 0;
  bool set = false;
  // Neither part holds a line feed: the shape may be sought in a line.
  bool one_line = false;
  // The start of a delta's frame for the block of `head_kind` and
  // `head_index`, up to its text, once written.
  std::string frame_head;
  BlockKind head_kind = BlockKind::text;
  std::uint64_t head_index = 0;
  bool head_set = false;
};

struct StreamState {
  ProviderProtocol protocol = ProviderProtocol::chat_completions;
  bool done = false;
  std::string stop_reason = "stop";
  boost::json::object usage;
  std::uint64_t next_content_index = 0;
  std::map<std::int64_t, StreamBlock> blocks;
  std::optional<std::int64_t> text_key;
  std::optional<std::int64_t> thinking_key;
  DeltaShape last_delta;
};

using StreamEvents = std::vector<boost::json::object>;
// The same events, each written as its frame (sse_data_frame), the
// frames one after another in one buffer.
struct FrameBatch {
  std::string bytes;
  // How many whole frames `bytes` holds.
  std::size_t frames = 0;
};

struct Continue {};
struct StopReading {};
// The call failed with this message.
struct StreamFailure {
  std::string message;
};
using ParseOutcome = std::variant<Continue, StopReading, StreamFailure>;

boost::json::object empty_usage();
boost::json::object make_usage(std::int64_t input, std::int64_t output, std::int64_t cache_read,
                               std::int64_t cache_write, std::int64_t total);

StreamState new_stream_state(ProviderProtocol protocol);

ParseOutcome parse_stream_data(StreamState& state, std::string_view data, StreamEvents& events);
ParseOutcome parse_stream_data(StreamState& state, std::string_view data, FrameBatch& frames);

// Reads the data line whose value begins `rest` (a chunk's bytes from
// there on) when that value is the last common delta's bytes around
// another text, and the line is followed by an empty line: checks that
// text as JSON and as UTF-8, as parse_stream_data would, and gives the
// length of the value (which then holds no line feed, and is followed by
// "\n\n" in `rest`). 0, with nothing changed, for any other bytes. The
// bytes need not have been checked as text before.
std::size_t parse_repeated_delta_line(StreamState& state, std::string_view rest,
                                      FrameBatch& frames);

// The same, with every payload read as a whole JSON document: the common
// deltas that parse_stream_data reads without one must come out of both
// alike.
ParseOutcome parse_stream_document(StreamState& state, std::string_view data, StreamEvents& events);

// Empty on success (the "done" event appended last), else the failure.
std::optional<std::string> finish_stream(StreamState& state, StreamEvents& events);
std::optional<std::string> finish_stream(StreamState& state, FrameBatch& frames);

}  // namespace td::llm
