/*
 * Turns the payloads of a provider's event stream, in one of three protocols, into a common
 * sequence of start, delta, end and done events, delivered as JSON objects or as finished SSE
 * frames. A payload is first compared with the shape of the last delta, then scanned without
 * building a document, and failing that parsed whole; these routes share one StreamState and add
 * the same events. The state holds the blocks, usage and stop reason between payloads, so payloads
 * must be fed in stream order. After the last one, finish_stream ends the blocks still open and
 * adds the done event, or returns an error text if the provider never signalled its end.
 */
#include "td-llm/stream_parse.hpp"

#include <algorithm>
#include <cstring>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "td-core/json_write.hpp"
#include "td-core/unicode.hpp"
#include "td-llm/json_scan.hpp"
#include "td-llm/request_body.hpp"
#include "td-llm/sse.hpp"

namespace td::llm {

namespace json = boost::json;

namespace {

// Where the readers put their events: as objects, or each written at
// once as its frame at the end of one batch.
class EventOut {
 public:
  explicit EventOut(StreamEvents& events) : events_(&events) {}
  explicit EventOut(FrameBatch& frames) : frames_(&frames) {}

  // Takes the event by value so that the object route can move it into the list; the frame route
  // writes it out at once and drops it.
  void add(json::object event) {
    if (events_ != nullptr) {
      events_->push_back(std::move(event));
      return;
    }
    append_sse_data_frame(frames_->bytes, event);
    ++frames_->frames;
  }
  // {"type":"<kind>_delta","contentIndex":…,"delta":…}; `json`, when
  // given, is the text as append_json_chars writes it.
  void delta(BlockKind kind, std::uint64_t index, std::string_view text,
             const std::string_view* json = nullptr);

  // Must hold before frame_bytes or end_delta_frame is called, since both use frames_ without
  // testing it.
  bool writes_frames() const { return frames_ != nullptr; }
  // The batch's bytes, for a delta's frame begun by append_delta_head.
  std::string& frame_bytes() { return frames_->bytes; }
  // Closes a delta's frame begun by append_delta_head, its text appended
  // as append_json_chars writes it.
  void end_delta_frame() {
    // Closing the text and counting the frame belong together: a head without this call leaves an
    // unterminated frame that the count does not include.
    frames_->bytes.append(DELTA_TAIL);
    ++frames_->frames;
  }
  // Ends the delta string and the object, then adds the blank line that ends an SSE event.
  static constexpr std::string_view DELTA_TAIL = "\"}\n\n";

 private:
  // Exactly one of these two is non-null, decided by the constructor used. Both point to the
  // caller's storage, which must outlive this object.
  StreamEvents* events_ = nullptr;
  FrameBatch* frames_ = nullptr;
};

// Returned by end_block for a tool call that could never be started.
constexpr std::string_view NO_NAME = "the provider ended a tool call without a function name";

// The tool word is "toolcall", without an underscore. append_delta_head spells the same words out
// in its literals, so a change here must be made there too.
std::string_view kind_text(BlockKind kind) {
  switch (kind) {
    case BlockKind::thinking: return "thinking";
    case BlockKind::tool_call: return "toolcall";
    case BlockKind::text: break;
  }
  return "text";
}

// Boost.JSON objects keep insertion order, so type followed by contentIndex here is the order that
// append_delta_head writes by hand.
json::object event(std::string_view type, std::uint64_t index) {
  json::object e;
  e["type"] = type;
  e["contentIndex"] = index;
  return e;
}

// Joins the two ids when both exist and differ: call_id "c1" with id "f1" gives "c1|f1". If one is
// empty, or they are equal, the result is a single id, and it is empty when both are.
std::string block_id(const StreamBlock& b) {
  if (b.id.empty() || b.id == b.call_id) return b.call_id;
  if (b.call_id.empty()) return b.id;
  return b.call_id + "|" + b.id;
}

// Finds the block or creates it. The kind matters only on creation; an existing block keeps its
// own. Content indexes are given out in order of creation, whatever the provider's key is: if key
// 5 comes first, it gets the first index.
StreamBlock& block_for_key(StreamState& state, std::int64_t key, BlockKind kind) {
  auto it = state.blocks.find(key);
  if (it != state.blocks.end()) return it->second;
  StreamBlock block;
  block.kind = kind;
  block.content_index = state.next_content_index++;
  // Tool calls need their whole text when end_block parses the arguments, and Responses needs it
  // so that complete_block_text can compare it with the full text. Elsewhere a started block's
  // text is not read again, so it is not stored.
  block.keeps_content =
      kind == BlockKind::tool_call || state.protocol == ProviderProtocol::responses;
  return state.blocks.emplace(key, std::move(block)).first->second;
}

// Never creates a block, so a null result tells the caller that the key was not opened.
StreamBlock* existing_block(StreamState& state, std::int64_t key) {
  auto it = state.blocks.find(key);
  return it == state.blocks.end() ? nullptr : &it->second;
}

// Appends the start of a delta's frame, up to the text, with room for a
// text of `json_size` bytes.
void append_delta_head(std::string& out, BlockKind kind, std::uint64_t index,
                       std::size_t json_size) {
  // Each fixed part is copied at its known size.
  const auto put = [](char*& w, const auto& literal) {
    // The size of a string literal counts its terminating null, which must not reach the frame; w
    // is passed by reference and moves past what was written.
    std::memcpy(w, literal, sizeof literal - 1);
    w += sizeof literal - 1;
  };
  const fmt::format_int number(index);
  // "thinking" is as long as "toolcall" and longer than "text", so this bound covers the three
  // heads. A kind with a longer word would need a larger bound, or the writes below would run past
  // the buffer.
  constexpr std::size_t LONGEST_HEAD = sizeof "data: {\"type\":\"thinking_delta\",\"contentIndex\":" - 1;
  constexpr std::string_view MIDDLE = ",\"delta\":\"";
  const std::size_t longest = LONGEST_HEAD + number.size() + MIDDLE.size();
  const std::size_t at = out.size();
  // Reserving for head, text and tail together means that appending the text and tail afterwards
  // need not reallocate, as long as the text fits json_size.
  out.reserve(at + longest + json_size + EventOut::DELTA_TAIL.size());
  // The string's first `at` bytes are preserved and the lambda returns the true length. A
  // text_delta head is four bytes shorter than the bound, and those four are cut off here.
  out.resize_and_overwrite(at + longest, [&](char* start, std::size_t) {
    char* w = start + at;
    switch (kind) {
      case BlockKind::text: put(w, "data: {\"type\":\"text_delta\",\"contentIndex\":"); break;
      case BlockKind::thinking: put(w, "data: {\"type\":\"thinking_delta\",\"contentIndex\":"); break;
      case BlockKind::tool_call: put(w, "data: {\"type\":\"toolcall_delta\",\"contentIndex\":"); break;
    }
    for (const char* d = number.data(); d != number.data() + number.size(); ++d) *w++ = *d;
    put(w, ",\"delta\":\"");
    return static_cast<std::size_t>(w - start);
  });
}

void EventOut::delta(BlockKind kind, std::uint64_t index, std::string_view text,
                     const std::string_view* json) {
  if (events_ != nullptr) {
    // The object route takes the plain text and ignores `json`, because escaping happens when the
    // object is serialized.
    auto e = event(fmt::format("{}_delta", kind_text(kind)), index);
    e["delta"] = text;
    events_->push_back(std::move(e));
    return;
  }
  // The frame that sse_data_frame writes for that object, without it.
  std::string& out = frames_->bytes;
  // The size is only a reservation. Without ready JSON text it allows an eighth more for escapes:
  // 80 bytes of text reserve 90, and a text that needs more still grows the string.
  append_delta_head(out, kind, index, json != nullptr ? json->size() : text.size() + text.size() / 8);
  if (json != nullptr) out.append(*json);
  else append_json_chars(out, text);
  end_delta_frame();
}

void emit_delta(const StreamBlock& b, std::string_view text, EventOut& out) {
  out.delta(b.kind, b.content_index, text);
}

// Does nothing for a started block, so callers may repeat it. Text stored before the start is sent
// right after the start event as one delta.
void start_block(StreamBlock& b, EventOut& out) {
  if (b.started) return;
  if (b.kind == BlockKind::tool_call) {
    // The start event must carry the tool's name, so a call without one stays unstarted, its
    // arguments gather in content, and a later call to this method tries again.
    if (b.name.empty()) return;
    auto e = event("toolcall_start", b.content_index);
    e["id"] = block_id(b);
    e["toolName"] = b.name;
    out.add(std::move(e));
  } else {
    out.add(event(fmt::format("{}_start", kind_text(b.kind)), b.content_index));
  }
  // Set before the stored text goes out, and not reached by a nameless tool call, so started means
  // that the start event has been added.
  b.started = true;
  if (!b.content.empty()) emit_delta(b, b.content.str(), out);
}

// Stores the text, sends it, or both. A nameless tool call only stores; a started block that keeps
// nothing only sends; an unstarted block stores first and lets start_block send.
void append_block_delta(StreamBlock& b, std::string_view text, EventOut& out) {
  if (text.empty()) return;
  if (b.started && !b.keeps_content) {
    emit_delta(b, text, out);
    return;
  }
  b.content.append(text);
  if (!b.started) {
    // start_block has already sent the stored text, including this one, so going on to emit_delta
    // would send it twice.
    start_block(b, out);
    return;
  }
  emit_delta(b, text, out);
}

// Returns an error text only for a tool call without a name. A block already ended gives nullopt
// and no second end event, which lets finish_into pass over blocks that the provider closed
// itself.
std::optional<std::string> end_block(StreamBlock& b, EventOut& out) {
  if (b.ended) return std::nullopt;
  // A block that received no text may still be unstarted here; starting it first ensures that its
  // end event follows a start event.
  start_block(b, out);
  if (!b.started) return std::string(NO_NAME);
  if (b.kind == BlockKind::tool_call) {
    auto e = event("toolcall_end", b.content_index);
    const std::string content = b.content.str();
    const std::string_view text =
        core::trim_white_space(content).empty() ? std::string_view("{}") : std::string_view(content);
    boost::system::error_code ec;
    auto parsed = json::parse(text, ec);
    // Arguments that do not parse, or parse to something other than an object, leave toolCall out;
    // the end event is still added and the stream goes on.
    if (!ec && parsed.is_object()) {
      json::object call;
      call["type"] = "toolCall";
      call["id"] = block_id(b);
      call["name"] = b.name;
      call["arguments"] = std::move(parsed);
      e["toolCall"] = std::move(call);
    }
    out.add(std::move(e));
  } else {
    auto e = event(fmt::format("{}_end", kind_text(b.kind)), b.content_index);
    if (!b.signature.empty()) e["contentSignature"] = b.signature;
    out.add(std::move(e));
  }
  b.ended = true;
  return std::nullopt;
}

// Sends what the deltas left out of a full text. With "Hello" stored and "Hello world" given, "
// world" is added. If the full text is equal, shorter or different, nothing is sent, because text
// already sent cannot be taken back. This relies on content being complete, so the block must be
// one that keeps it.
void complete_block_text(StreamBlock& b, std::string_view full, EventOut& out) {
  if (full.empty()) return;
  if (full.size() > b.content.size() && b.content.is_prefix_of(full)) {
    const std::string rest(full.substr(b.content.size()));
    append_block_delta(b, rest, out);
  }
}

// The ids and the phase are overwritten even by empty values, while the name is replaced only by a
// non-empty one, so a name learned from an earlier event survives an item that lacks it.
void take_item_ids(StreamBlock& b, const json::value* item) {
  b.id = text_of(member(item, "id"));
  b.call_id = text_of(member(item, "call_id"));
  b.phase = text_of(member(item, "phase"));
  if (auto name = text_of(member(item, "name")); !name.empty()) b.name = name;
}

// Gathers the non-empty "text" members of the list in order. A missing member or one that is not
// an array gives an empty result, which the caller uses to try another list.
std::vector<std::string> collect_part_texts(const json::value* item, std::string_view name) {
  std::vector<std::string> out;
  const auto* list = member(item, name);
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& element : list->get_array())
    if (auto text = text_of(member(element, "text")); !text.empty()) out.emplace_back(text);
  return out;
}

// ---- chat completions

ParseOutcome read_chat(StreamState& state, const json::value& v, EventOut& out) {
  // An explicit null error counts as no error, so such a chunk is read as usual.
  if (const auto* error = member(v, "error"); error != nullptr && !error->is_null()) {
    if (error->is_string())
      return StreamFailure{fmt::format("upstream error: {}", std::string_view(error->get_string()))};
    const auto* message = member(error, "message");
    // Without a message string the whole error value is written out as JSON, so its details still
    // reach the caller.
    return StreamFailure{fmt::format("upstream error: {}", message != nullptr && message->is_string()
                                                               ? std::string(message->get_string())
                                                               : core::to_json_text(*error))};
  }
  if (const auto* usage = member(v, "usage"); usage != nullptr && usage->is_object()) {
    const auto* details = member(usage, "prompt_tokens_details");
    const std::int64_t cached = int_of(member(details, "cached_tokens"));
    const std::int64_t write = int_of(member(details, "cache_write_tokens"));
    // The prompt count includes the cached and cache-written tokens, which are reported apart, so
    // they are taken out here: 1000 prompt tokens with 600 cached and 100 written give an input of
    // 300.
    state.usage = make_usage(int_of(member(usage, "prompt_tokens")) - cached - write,
                             int_of(member(usage, "completion_tokens")), cached, write,
                             int_of(member(usage, "total_tokens")));
  }
  const auto* choices = member(v, "choices");
  if (choices == nullptr || !choices->is_array()) return Continue{};
  for (const auto& choice : choices->get_array()) {
    if (const auto* finish = member(choice, "finish_reason"); finish && finish->is_string()) {
      // Only marks the state; the method still returns Continue, so a chunk with the usage that
      // follows the finish reason is read too. Reading stops at "[DONE]", handled in payload_text.
      state.done = true;
      if (finish->get_string() == "tool_calls") state.stop_reason = "toolUse";
      else if (finish->get_string() == "length") state.stop_reason = "length";
    }
    const auto* delta = member(choice, "delta");
    if (auto text = text_of(member(delta, "content")); !text.empty()) {
      // Text and thinking have no index in this protocol, so they get the fixed keys -1 and -2,
      // apart from tool calls, which are keyed by their index. finish_into depends on this split
      // to order the blocks.
      if (!state.text_key) state.text_key = -1;
      append_block_delta(block_for_key(state, -1, BlockKind::text), text, out);
    }
    // The first non-empty field wins and the loop stops, so reasoning repeated under two names is
    // sent once. read_chat_chunk must try the names in the same order.
    for (auto key : {"reasoning_content", "reasoning", "reasoning_text"}) {
      auto text = text_of(member(delta, key));
      if (text.empty()) continue;
      if (!state.thinking_key) state.thinking_key = -2;
      append_block_delta(block_for_key(state, -2, BlockKind::thinking), text, out);
      break;
    }
    const auto* calls = member(delta, "tool_calls");
    if (calls == nullptr || !calls->is_array()) continue;
    for (const auto& call : calls->get_array()) {
      const std::int64_t key = int_of(member(call, "index"));
      StreamBlock& b = block_for_key(state, key, BlockKind::tool_call);
      if (auto id = text_of(member(call, "id")); !id.empty()) b.id = id;
      const auto* function = member(call, "function");
      if (auto name = text_of(member(function, "name")); !name.empty()) b.name = name;
      if (!b.started && !b.name.empty()) {
        // The start event carries the id, so a missing one must be made up before start_block:
        // index 0 gives "call_0".
        if (b.id.empty()) b.id = "call_" + std::to_string(key);
        start_block(b, out);
      }
      if (auto arguments = text_of(member(function, "arguments")); !arguments.empty()) {
        // Arguments that arrive before the name are only stored here; once the name comes,
        // start_block sends them in one delta.
        b.content.append(arguments);
        if (b.started) emit_delta(b, arguments, out);
      }
      // Runs after finish_reason has been read, so a started call settles the stop reason whatever
      // this chunk named.
      if (b.started) state.stop_reason = "toolUse";
    }
  }
  return Continue{};
}

// ---- Responses

std::optional<BlockKind> item_kind(const json::value* item) {
  const auto type = text_of(member(item, "type"));
  if (type == "message") return BlockKind::text;
  if (type == "reasoning") return BlockKind::thinking;
  if (type == "function_call") return BlockKind::tool_call;
  return std::nullopt;
}

// Blocks are keyed by output_index. Deltas carry the text as it comes; the later done events
// repeat it in full, and complete_block_text uses that to add any missing rest before the block is
// ended.
ParseOutcome read_responses(StreamState& state, const json::value& v, EventOut& out) {
  const std::int64_t key = int_of(member(v, "output_index"));
  const std::string_view type = text_of(member(v, "type"));
  if (type == "error")
    return StreamFailure{fmt::format("responses API error {}: {}", text_of(member(v, "code")),
                                     text_of(member(v, "message")))};
  if (type == "response.failed") {
    const auto* message = member(member(member(v, "response"), "error"), "message");
    return StreamFailure{fmt::format(
        "responses API error: {}", message != nullptr && message->is_string()
                                       ? std::string_view(message->get_string())
                                       : std::string_view("request failed"))};
  }
  if (type == "response.completed" || type == "response.incomplete") {
    // Both event types are a proper end of the stream, so finish_into will accept it; an
    // incomplete response differs only in its stop reason.
    state.done = true;
    const auto* response = member(v, "response");
    if (const auto* usage = member(response, "usage"); usage != nullptr && usage->is_object()) {
      const auto* details = member(usage, "input_tokens_details");
      const std::int64_t cached = int_of(member(details, "cached_tokens"));
      const std::int64_t write = int_of(member(details, "cache_write_tokens"));
      // The input count includes both cache counts, as in read_chat; make_usage raises a negative
      // difference to 0.
      state.usage = make_usage(int_of(member(usage, "input_tokens")) - write - cached,
                               int_of(member(usage, "output_tokens")), cached, write,
                               int_of(member(usage, "total_tokens")));
    }
    if (type == "response.incomplete" || text_of(member(response, "status")) == "incomplete")
      state.stop_reason = "length";
    return Continue{};
  }
  const auto delta = text_of(member(v, "delta"));
  if (type == "response.output_text.delta" || type == "response.refusal.delta") {
    append_block_delta(block_for_key(state, key, BlockKind::text), delta, out);
  } else if (type == "response.reasoning_text.delta" ||
             type == "response.reasoning_summary_text.delta") {
    append_block_delta(block_for_key(state, key, BlockKind::thinking), delta, out);
  } else if (type == "response.function_call_arguments.delta") {
    append_block_delta(block_for_key(state, key, BlockKind::tool_call), delta, out);
  } else if (type == "response.function_call_arguments.done") {
    StreamBlock& b = block_for_key(state, key, BlockKind::tool_call);
    // Set before the text is completed, because that may open the block, and a tool call opens
    // only with a name.
    if (b.name.empty()) b.name = text_of(member(v, "name"));
    complete_block_text(b, text_of(member(v, "arguments")), out);
  } else if (type == "response.output_item.added" || type == "response.output_item.done") {
    const auto* item = member(v, "item");
    const auto kind = item_kind(item);
    if (!kind) return Continue{};
    if (type == "response.output_item.added") {
      StreamBlock& b = block_for_key(state, key, *kind);
      // Ids and name must be in place before start_block, since toolcall_start carries them and is
      // sent once.
      take_item_ids(b, item);
      start_block(b, out);
      if (*kind == BlockKind::tool_call)
        append_block_delta(b, text_of(member(item, "arguments")), out);
      return Continue{};
    }
    if (*kind == BlockKind::tool_call) state.stop_reason = "toolUse";
    StreamBlock& b = block_for_key(state, key, *kind);
    take_item_ids(b, item);
    if (*kind == BlockKind::tool_call) {
      complete_block_text(b, text_of(member(item, "arguments")), out);
    } else if (*kind == BlockKind::thinking) {
      // The summary parts are preferred, and the content parts serve only when no summary text
      // exists. Parts "A" and "B" are joined by an empty line, and the result must begin with the
      // streamed text for its rest to be sent.
      auto texts = collect_part_texts(item, "summary");
      if (texts.empty()) texts = collect_part_texts(item, "content");
      std::string joined;
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) joined += "\n\n";
        joined += texts[i];
      }
      complete_block_text(b, joined, out);
      // The whole item is kept as the signature, and must be set before end_block, which puts it
      // into the end event.
      b.signature = core::to_json_text(*item);
    } else {
      complete_block_text(b, responses_message_text(member(item, "content")), out);
      // A message without an id gets no signature, and its end event then has no contentSignature.
      if (!b.id.empty()) {
        json::object signature;
        signature["v"] = 1;
        signature["id"] = b.id;
        if (!b.phase.empty()) signature["phase"] = b.phase;
        b.signature = core::to_json_text(signature);
      }
    }
    if (auto failed = end_block(b, out)) return StreamFailure{std::move(*failed)};
  }
  return Continue{};
}

// ---- Anthropic Messages

ParseOutcome read_messages(StreamState& state, const json::value& v, EventOut& out) {
  const std::int64_t key = int_of(member(v, "index"));
  const std::string_view type = text_of(member(v, "type"));
  if (type == "error") {
    const auto* message = member(member(v, "error"), "message");
    return StreamFailure{fmt::format("anthropic error: {}",
                                     message != nullptr && message->is_string()
                                         ? std::string_view(message->get_string())
                                         : std::string_view("unknown"))};
  }
  if (type == "message_start") {
    const auto* usage = member(member(v, "message"), "usage");
    // The input count is passed on without subtracting the cache counts, unlike in the other two
    // protocols. A total of 0 makes make_usage add up the four parts.
    state.usage = make_usage(int_of(member(usage, "input_tokens")),
                             int_of(member(usage, "output_tokens")),
                             int_of(member(usage, "cache_read_input_tokens")),
                             int_of(member(usage, "cache_creation_input_tokens")), 0);
  } else if (type == "message_delta") {
    const auto reason = text_of(member(member(v, "delta"), "stop_reason"));
    if (reason == "tool_use") state.stop_reason = "toolUse";
    else if (reason == "max_tokens") state.stop_reason = "length";
    const auto* output = member(member(v, "usage"), "output_tokens");
    // A later output count replaces the earlier one instead of being added, and input and cache
    // counts are carried over from message_start. With input 10, no cache use and output 1, a new
    // count of 25 gives a total of 35. A missing or zero count changes nothing.
    if (output != nullptr && (output->is_int64() || output->is_uint64()) && int_of(output) >= 1) {
      const auto& u = state.usage;
      state.usage = make_usage(int_of(u.if_contains("input")), int_of(output),
                               int_of(u.if_contains("cacheRead")),
                               int_of(u.if_contains("cacheWrite")), 0);
    }
  } else if (type == "message_stop") {
    state.done = true;
    return StopReading{};
  } else if (type == "content_block_start") {
    const auto* block = member(v, "content_block");
    const auto block_type = text_of(member(block, "type"));
    std::optional<BlockKind> kind;
    if (block_type == "text") kind = BlockKind::text;
    else if (block_type == "thinking") kind = BlockKind::thinking;
    else if (block_type == "tool_use") kind = BlockKind::tool_call;
    // No block is created for other types, so their deltas and their stop event find no block and
    // are dropped.
    if (!kind) return Continue{};
    StreamBlock& b = block_for_key(state, key, *kind);
    b.id = text_of(member(block, "id"));
    b.name = text_of(member(block, "name"));
    start_block(b, out);
    if (*kind == BlockKind::text) append_block_delta(b, text_of(member(block, "text")), out);
  } else if (type == "content_block_delta") {
    StreamBlock* b = existing_block(state, key);
    if (b == nullptr) return Continue{};
    const auto* delta = member(v, "delta");
    const auto delta_type = text_of(member(delta, "type"));
    // The delta's type selects only the member to read; the event sent follows the kind given to
    // the block when it started.
    if (delta_type == "text_delta") append_block_delta(*b, text_of(member(delta, "text")), out);
    else if (delta_type == "thinking_delta")
      append_block_delta(*b, text_of(member(delta, "thinking")), out);
    else if (delta_type == "input_json_delta")
      append_block_delta(*b, text_of(member(delta, "partial_json")), out);
    else if (delta_type == "signature_delta") b->signature += text_of(member(delta, "signature"));
  } else if (type == "content_block_stop") {
    // The block is ended at once here, so the finish_into loop later has nothing to add for it.
    if (StreamBlock* b = existing_block(state, key))
      if (auto failed = end_block(*b, out)) return StreamFailure{std::move(*failed)};
  }
  return Continue{};
}

}  // namespace

// Consumes `full` piece by piece, since the text is not stored in one run. Pieces "ab" and "cd"
// against "abcde" leave "e" and give true; an empty text is a prefix of anything.
bool BlockText::is_prefix_of(std::string_view full) const {
  if (full.size() < size_) return false;
  for (const auto& piece : pieces_) {
    if (!full.starts_with(piece)) return false;
    full.remove_prefix(piece.size());
  }
  return true;
}

// Copies the whole text into one string, so its cost grows with the block's size; is_prefix_of
// compares without this copy.
std::string BlockText::str() const {
  std::string out;
  out.reserve(size_);
  for (const auto& piece : pieces_) out += piece;
  return out;
}

std::string& BlockText::piece_with_room(std::size_t size) {
  // Reusing the last piece only when the text fits its spare capacity means that appending does
  // not reallocate a piece and copy what it holds.
  if (!pieces_.empty() && pieces_.back().capacity() - pieces_.back().size() >= size)
    return pieces_.back();
  // Pieces grow with the text, up to 64 KiB (or one text's size).
  constexpr std::size_t LARGEST = 64 * 1024;
  std::string& piece = pieces_.emplace_back();
  // A first text of 10 bytes reserves 64; with 1000 bytes stored, a 30-byte text reserves 1000;
  // beyond 64 KiB stored, new pieces stay at 64 KiB unless one text is larger.
  piece.reserve(std::max(size, std::min(std::max<std::size_t>(size_, 64), LARGEST)));
  return piece;
}

// Starts from empty_usage so that every field exists, cost included. A negative input, possible
// after the callers subtract cache counts, becomes 0, and the sum uses that raised value.
json::object make_usage(std::int64_t input, std::int64_t output, std::int64_t cache_read,
                        std::int64_t cache_write, std::int64_t total) {
  json::object usage = empty_usage();
  const std::int64_t clamped = input < 0 ? 0 : input;
  usage["input"] = clamped;
  usage["output"] = output;
  usage["cacheRead"] = cache_read;
  usage["cacheWrite"] = cache_write;
  // A total from the provider is kept as it is, even if it differs from the sum; 0 or less means
  // that none was given.
  usage["totalTokens"] = total > 0 ? total : clamped + output + cache_read + cache_write;
  return usage;
}

// The zeros are 64-bit integers, as are the counts make_usage stores, so the fields have one type
// whether or not usage arrives.
json::object empty_usage() {
  json::object cost;
  for (auto key : {"input", "output", "cacheRead", "cacheWrite", "total"})
    cost[key] = std::int64_t{0};
  json::object usage;
  for (auto key : {"input", "output", "cacheRead", "cacheWrite", "totalTokens"})
    usage[key] = std::int64_t{0};
  usage["cost"] = std::move(cost);
  return usage;
}

StreamState new_stream_state(ProviderProtocol protocol) {
  StreamState state;
  state.protocol = protocol;
  // Usage must be filled before the first payload: finish_into sends it even when the provider
  // reported none, and read_messages takes counts from it.
  state.usage = empty_usage();
  return state;
}

namespace {

// ---- the common events, read without a document
//
// Most payloads of a stream are deltas of a few hundred bytes. They are
// read by JsonScan straight into the state and the events; every other
// payload, and every one the scanner gives up on, is read as a document
// above. Each reader here first scans its whole payload and changes
// nothing until the scan has succeeded, and then does exactly what the
// document reader does for that payload.

// The text of a string member, and that text as a frame writes it.
struct DeltaText {
  // Both views are borrowed, from the payload when the string has no escapes and otherwise from
  // scratch(). They must be used up before the next slot_text call on this thread and while the
  // payload lives.
  std::string_view text;
  std::string_view json;
};

// Room for the texts of a string member that holds escapes.
struct DeltaScratch {
  std::string text;
  std::string json;
};

// One pair of buffers per thread, cleared but not freed between uses, so their capacity carries
// over from delta to delta.
DeltaScratch& scratch() {
  thread_local DeltaScratch s;
  return s;
}

// A string member's text; empty for any other value.
DeltaText slot_text(const ScanSlot& slot) {
  if (!slot.is_string()) return {};
  if (!slot.escaped) return {slot.raw, slot.raw};  // nothing in it to write otherwise
  DeltaScratch& s = scratch();
  s.text.clear();
  s.json.clear();
  transcode_json_chars(slot.raw, s.text, s.json);
  return {s.text, s.json};
}

// The text added to the block, as append_block_delta does.
void append_text(StreamBlock& b, DeltaText text, EventOut& out) {
  if (text.text.empty()) return;
  if (b.started && !b.keeps_content) {
    // Passing the JSON form along saves escaping the text again when frames are written.
    out.delta(b.kind, b.content_index, text.text, &text.json);
    return;
  }
  b.content.append(text.text);
  if (!b.started) {
    // The JSON form is not used on this path, because start_block sends the stored content and
    // that is escaped afresh.
    start_block(b, out);
    return;
  }
  out.delta(b.kind, b.content_index, text.text, &text.json);
}

// Anything but an integer reads as 0, so a payload without an index goes to key 0.
std::int64_t slot_int(const ScanSlot& slot) {
  return slot.kind == ScanSlot::Kind::integer ? slot.integer : 0;
}

// Looking at the raw bytes is enough, since a JSON escape stands for at least one byte of text.
bool non_empty(const ScanSlot& slot) { return slot.is_string() && !slot.raw.empty(); }

// The text of a common delta added where its protocol puts it: with chat
// completions to the one text (`kind` text) or thinking block, with
// Responses to the block for `key` of that kind, with Messages to the
// block for `key` when there is one.
void append_delta_text(StreamState& state, BlockKind kind, std::int64_t key, DeltaText text,
                       EventOut& out) {
  switch (state.protocol) {
    case ProviderProtocol::chat_completions:
      // Returning before block_for_key matters: an empty text must not create a block and use up a
      // content index, just as in read_chat.
      if (text.text.empty()) return;
      if (kind == BlockKind::text) {
        if (!state.text_key) state.text_key = -1;
        append_text(block_for_key(state, -1, BlockKind::text), text, out);
      } else {
        if (!state.thinking_key) state.thinking_key = -2;
        append_text(block_for_key(state, -2, BlockKind::thinking), text, out);
      }
      return;
    case ProviderProtocol::responses:
      // Here the block is created even for an empty text and takes its content index, as
      // read_responses does for the same payload.
      append_text(block_for_key(state, key, kind), text, out);
      return;
    case ProviderProtocol::messages:
      // The `kind` argument plays no part for Messages; the block's own kind decides the event.
      if (StreamBlock* b = existing_block(state, key)) append_text(*b, text, out);
      return;
  }
}

// Keeps the payload's bytes around `text_slot` (a string of `payload`)
// with what it meant.
void remember_shape(StreamState& state, std::string_view payload, const ScanSlot& text_slot,
                    BlockKind kind, std::int64_t key) {
  DeltaShape& shape = state.last_delta;
  // The slot's raw text must be a view into `payload` itself, or this difference has no meaning.
  // For {"delta":"Hi"} the prefix is {"delta":" and the suffix is "}, so the two quotes belong to
  // the kept parts.
  const auto start = static_cast<std::size_t>(text_slot.raw.data() - payload.data());
  shape.prefix.assign(payload.substr(0, start));
  shape.suffix.assign(payload.substr(start + text_slot.raw.size()));
  shape.kind = kind;
  shape.key = key;
  shape.set = true;
  // A prefix or suffix with a newline cannot match the value of a single data line, so
  // read_repeated_line leaves such shapes alone.
  shape.one_line =
      shape.prefix.find('\n') == std::string::npos && shape.suffix.find('\n') == std::string::npos;
}

// A chat completions chunk without an error, a usage object or tool calls.
bool read_chat_chunk(StreamState& state, std::string_view text, EventOut& out) {
  struct Choice {
    ScanSlot finish;
    ScanSlot content;
    ScanSlot reasoning[3];  // reasoning_content, reasoning, reasoning_text
    bool delta_seen = false;
  };
  // A chunk with more choices than this is left to read_chat, so the slots can sit in a fixed
  // array.
  constexpr std::size_t MAX_CHOICES = 2;
  Choice choices[MAX_CHOICES];
  std::size_t count = 0;
  bool choices_seen = false;
  ScanSlot error, usage;
  JsonScan scan(text);
  auto read_delta = [&](Choice& c) {
    return scan.object([&](std::string_view key) {
      if (key == "content") return scan.value_once(c.content);
      if (key == "reasoning_content") return scan.value_once(c.reasoning[0]);
      if (key == "reasoning") return scan.value_once(c.reasoning[1]);
      if (key == "reasoning_text") return scan.value_once(c.reasoning[2]);
      // Even a null or empty tool_calls member gives the chunk up, because this reader has no
      // handling for calls.
      if (key == "tool_calls") return false;
      return scan.skip();
    });
  };
  auto read_choice = [&]() {
    if (scan.peek() != '{') return scan.skip();
    if (count == MAX_CHOICES) return false;
    Choice& c = choices[count++];
    return scan.object([&](std::string_view key) {
      // The finish reason is compared as raw bytes further down, so one spelled with escapes has
      // to go to the document reader.
      if (key == "finish_reason") return scan.value_once(c.finish) && (!c.finish.escaped);
      if (key == "delta") {
        // A second delta member in one choice would mix the slots of both, so the chunk is given
        // up.
        if (c.delta_seen) return false;
        c.delta_seen = true;
        return scan.peek() == '{' ? read_delta(c) : scan.skip();
      }
      return scan.skip();
    });
  };
  const bool read = scan.object([&](std::string_view key) {
    if (key == "error") return scan.value_once(error) && error.kind == ScanSlot::Kind::null;
    if (key == "usage") return scan.value_once(usage) && usage.kind != ScanSlot::Kind::other;
    if (key == "choices") {
      if (choices_seen) return false;
      choices_seen = true;
      return scan.peek() == '[' ? scan.array(read_choice) : scan.skip();
    }
    return scan.skip();
  });
  if (!read || !scan.finished()) return false;
  // The one text of a single choice that does not finish: the shape of
  // the next payloads.
  const ScanSlot* only_text = nullptr;
  BlockKind only_kind = BlockKind::text;
  std::size_t texts = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const Choice& c = choices[i];
    if (c.finish.is_string()) {
      state.done = true;
      if (c.finish.raw == "tool_calls") state.stop_reason = "toolUse";
      else if (c.finish.raw == "length") state.stop_reason = "length";
    }
    if (non_empty(c.content)) {
      only_text = &c.content;
      ++texts;
      append_delta_text(state, BlockKind::text, -1, slot_text(c.content), out);
    }
    for (const auto& reasoning : c.reasoning) {
      if (!non_empty(reasoning)) continue;
      only_text = &reasoning;
      only_kind = BlockKind::thinking;
      ++texts;
      append_delta_text(state, BlockKind::thinking, -2, slot_text(reasoning), out);
      break;
    }
  }
  // Counts reasoning fields that were passed over because an earlier one won. With both
  // reasoning_content and reasoning filled, texts becomes 2 and the chunk is not remembered, since
  // a fixed copy of the second text would sit in the suffix.
  for (const auto& reasoning : choices[0].reasoning)
    if (non_empty(reasoning) && &reasoning != only_text) ++texts;
  // A finishing chunk must not become the shape, because replaying a shape adds text but sets
  // neither done nor the stop reason.
  if (count == 1 && texts == 1 && !choices[0].finish.is_string())
    remember_shape(state, text, *only_text, only_kind, only_kind == BlockKind::text ? -1 : -2);
  return true;
}

// A Responses text, reasoning or arguments delta.
bool read_responses_delta(StreamState& state, std::string_view text, EventOut& out) {
  ScanSlot type, index, delta;
  JsonScan scan(text);
  const bool read = scan.object([&](std::string_view key) {
    if (key == "type") return scan.value_once(type);
    if (key == "output_index") return scan.value_once(index);
    if (key == "delta") return scan.value_once(delta);
    return scan.skip();
  });
  // The type is compared as raw bytes, so an escaped one cannot be judged here and the payload
  // goes to read_responses.
  if (!read || !scan.finished() || !type.is_string() || type.escaped) return false;
  BlockKind kind;
  if (type.raw == "response.output_text.delta" || type.raw == "response.refusal.delta")
    kind = BlockKind::text;
  else if (type.raw == "response.reasoning_text.delta" ||
           type.raw == "response.reasoning_summary_text.delta")
    kind = BlockKind::thinking;
  else if (type.raw == "response.function_call_arguments.delta")
    kind = BlockKind::tool_call;
  else
    return false;
  append_delta_text(state, kind, slot_int(index), slot_text(delta), out);
  // Empty deltas leave the previous shape in place, so it can still serve the next payload.
  if (non_empty(delta)) remember_shape(state, text, delta, kind, slot_int(index));
  return true;
}

// A Messages "content_block_delta".
bool read_messages_delta(StreamState& state, std::string_view text, EventOut& out) {
  ScanSlot type, index, delta_type, delta_text, thinking, partial_json, signature;
  bool delta_seen = false;
  JsonScan scan(text);
  const bool read = scan.object([&](std::string_view key) {
    if (key == "type") return scan.value_once(type);
    if (key == "index") return scan.value_once(index);
    if (key == "delta") {
      // Two delta objects in one payload would fill the same slots, so the document reader
      // decides.
      if (delta_seen) return false;
      delta_seen = true;
      if (scan.peek() != '{') return scan.skip();
      return scan.object([&](std::string_view inner) {
        if (inner == "type") return scan.value_once(delta_type);
        if (inner == "text") return scan.value_once(delta_text);
        if (inner == "thinking") return scan.value_once(thinking);
        if (inner == "partial_json") return scan.value_once(partial_json);
        if (inner == "signature") return scan.value_once(signature);
        return scan.skip();
      });
    }
    return scan.skip();
  });
  if (!read || !scan.finished() || !type.plain_equals("content_block_delta") || delta_type.escaped)
    return false;
  const std::int64_t key = slot_int(index);
  const ScanSlot* delta = nullptr;
  if (delta_type.plain_equals("text_delta")) delta = &delta_text;
  else if (delta_type.plain_equals("thinking_delta")) delta = &thinking;
  else if (delta_type.plain_equals("input_json_delta")) delta = &partial_json;
  if (delta != nullptr) {
    // The text kind is only a filler: for Messages, both append_delta_text and started_block_for
    // go by the key, and the block supplies the real kind.
    append_delta_text(state, BlockKind::text, key, slot_text(*delta), out);
    if (non_empty(*delta)) remember_shape(state, text, *delta, BlockKind::text, key);
    return true;
  }
  // Other delta types, and deltas for an unknown block, end here with nothing changed, yet count
  // as read, since read_messages ignores them as well. Signatures are gathered until end_block
  // sends them.
  StreamBlock* b = existing_block(state, key);
  if (b != nullptr && delta_type.plain_equals("signature_delta") && signature.is_string())
    append_unescaped(b->signature, signature.raw);
  return true;
}

// The started block that a text of this shape goes to, if there is one.
StreamBlock* started_block_for(StreamState& state, const DeltaShape& shape) {
  std::int64_t key = shape.key;
  if (state.protocol == ProviderProtocol::chat_completions) {
    const bool text = shape.kind == BlockKind::text;
    // An unset key means that no such text has arrived yet in this stream, so there is no block to
    // look for.
    if (!(text ? state.text_key : state.thinking_key)) return nullptr;
    key = text ? -1 : -2;
  }
  StreamBlock* b = existing_block(state, key);
  return b != nullptr && b->started ? b : nullptr;
}

// A payload of the last common delta's shape around another non-empty
// text.
bool read_repeated_delta(StreamState& state, std::string_view text, EventOut& out) {
  const DeltaShape& shape = state.last_delta;
  if (!shape.set) return false;
  const std::size_t around = shape.prefix.size() + shape.suffix.size();
  // The length test comes first, so the two comparisons stay within the payload and prefix and
  // suffix cannot overlap. With 50 bytes of prefix and 3 of suffix, a payload of 53 is refused and
  // one of 60 leaves 7 bytes of text.
  if (text.size() <= around ||
      std::memcmp(text.data(), shape.prefix.data(), shape.prefix.size()) != 0 ||
      std::memcmp(text.data() + text.size() - shape.suffix.size(), shape.suffix.data(),
                  shape.suffix.size()) != 0)
    return false;
  // The bytes between must be one whole string's body, closed by the
  // quote that begins the suffix.
  const std::string_view middle = text.substr(shape.prefix.size(), text.size() - around);
  if (out.writes_frames()) {
    // Into a started block the text goes straight to its content and its
    // frame; a text that fails its check is taken off again.
    if (StreamBlock* b = started_block_for(state, shape)) {
      std::string& frames = out.frame_bytes();
      const std::size_t frame_at = frames.size();
      append_delta_head(frames, b->kind, b->content_index, middle.size());
      std::string& text = scratch().text;
      text.clear();
      if (!transcode_json_chars(middle, text, frames)) {
        // Cutting back to frame_at removes the head and whatever part of the text was written. The
        // block's content has not been touched yet, so the payload can still be read by another
        // reader.
        frames.resize(frame_at);
        return false;
      }
      if (b->keeps_content) b->content.append(text);
      out.end_delta_frame();
      return true;
    }
  }
  // Used for events as objects and for blocks not yet started. The whole text is checked and
  // decoded before any state changes, so false again leaves everything as it was.
  DeltaScratch& s = scratch();
  s.text.clear();
  s.json.clear();
  if (!transcode_json_chars(middle, s.text, s.json)) return false;
  append_delta_text(state, shape.kind, shape.key, DeltaText{s.text, s.json}, out);
  return true;
}

// The same for a payload that is the value of a data line at the start
// of `rest`: the value's length when it was read (its line followed by an
// empty line), else 0 with nothing changed. Only a text into a started
// block, written as frames, is read here; the line is otherwise left to
// be decoded and read as usual.
std::size_t read_repeated_line(StreamState& state, std::string_view rest, FrameBatch& frames) {
  DeltaShape& shape = state.last_delta;
  if (!shape.set || !shape.one_line) return 0;
  StreamBlock* b = started_block_for(state, shape);
  if (b == nullptr) return 0;
  // The text ends at its first unescaped quote, which must begin the
  // suffix.
  StringBody body;
  const std::size_t value = match_string_line(rest, shape.prefix, shape.suffix, body);
  if (value == 0) return 0;
  // Texts of many escapes, and those with bytes of no valid UTF-8, are
  // left to the usual reading.
  const std::string_view raw = body.bytes();
  if (body.many_escapes || (body.non_ascii && !valid_utf8(raw))) return 0;
  // The ready-made head holds for one kind and content index, and is rebuilt when the shape now
  // leads to a block with others. Within one block it is simply copied for each delta.
  if (!shape.head_set || shape.head_kind != b->kind || shape.head_index != b->content_index) {
    shape.frame_head.clear();
    append_delta_head(shape.frame_head, b->kind, b->content_index, 0);
    shape.head_kind = b->kind;
    shape.head_index = b->content_index;
    shape.head_set = true;
  }
  const std::string_view head = shape.frame_head;
  constexpr std::string_view TAIL = EventOut::DELTA_TAIL;
  std::string& bytes = frames.bytes;
  const std::size_t frame_at = bytes.size();
  bool valid = true;
  std::size_t text_size = 0;
  // The frame written at its longest and cut to what it holds.
  const auto write_frame = [&](char* text) __attribute__((always_inline)) {
    // The string is opened up once for head, text, slack and tail, so write_string_body can write
    // straight into it; the lambda then returns the real end.
    bytes.resize_and_overwrite(
        frame_at + head.size() + raw.size() + STRING_BODY_SLACK + TAIL.size(),
        [&](char* start, std::size_t) {
          char* w = start + frame_at;
          std::memcpy(w, head.data(), head.size());
          w += head.size();
          const std::size_t json = write_string_body(body, text, w, text_size);
          // Returning frame_at gives the batch its old length back, which drops the head already
          // copied.
          if (json == std::string::npos) {
            valid = false;
            return frame_at;
          }
          w += json;
          std::memcpy(w, TAIL.data(), TAIL.size());
          return static_cast<std::size_t>(w + TAIL.size() - start);
        });
  };
  if (b->keeps_content) {
    // The decoded text goes into the block's content while the JSON form goes into the frame, in
    // one pass. Returning 0 for an invalid text leaves the content without an addition, matching
    // the frame that was cut off.
    b->content.append_with(raw.size() + STRING_BODY_SLACK, [&](char* at) {
      write_frame(at);
      return valid ? text_size : 0;
    });
  } else {
    // This block does not keep its text, so no place for a decoded copy is given.
    write_frame(nullptr);
  }
  if (!valid) return 0;
  // Counted only after the text proved valid, so the count agrees with the frames in bytes.
  ++frames.frames;
  return value;
}

// True when the payload was one of the common events and has been read.
bool read_common_event(StreamState& state, std::string_view text, EventOut& out) {
  // The repeated shape comes first because it needs only two comparisons and one pass over the
  // text. If it fails it has changed nothing, and the protocol's scanner reads the payload from
  // the start.
  if (read_repeated_delta(state, text, out)) return true;
  switch (state.protocol) {
    case ProviderProtocol::responses: return read_responses_delta(state, text, out);
    case ProviderProtocol::messages: return read_messages_delta(state, text, out);
    case ProviderProtocol::chat_completions: break;
  }
  return read_chat_chunk(state, text, out);
}

// Steps 1 to 3 of every payload; the trimmed text when it is to be read.
std::optional<std::string_view> payload_text(StreamState& state, std::string_view data,
                                             ParseOutcome& outcome) {
  const std::string_view text = core::trim_white_space(data);
  // Set before the early returns, because an empty result tells the caller to return this outcome
  // as it stands.
  outcome = Continue{};
  if (text.empty()) return std::nullopt;
  if (text == "[DONE]") {
    // In the other two protocols the marker stops reading but does not count as a proper end;
    // without their own final event, finish_into reports an unfinished stream.
    if (state.protocol == ProviderProtocol::chat_completions) state.done = true;
    outcome = StopReading{};
    return std::nullopt;
  }
  return text;
}

ParseOutcome read_document(StreamState& state, std::string_view text, EventOut& out) {
  // The payload lives only for this call: its values are copied into the
  // state and the events, so it is parsed into memory released at once.
  unsigned char buffer[4096];
  // Must be declared before `value`, so that the parsed values are destroyed before the memory
  // they live in. Small payloads fit the stack buffer and larger ones continue on the heap.
  json::monotonic_resource memory(buffer, sizeof buffer);
  boost::system::error_code ec;
  json::value value = json::parse(text, ec, &memory);
  // Malformed JSON ends the stream with a failure; it is not skipped like an event of an unknown
  // type.
  if (ec) return StreamFailure{"invalid provider stream event: " + ec.message()};
  switch (state.protocol) {
    case ProviderProtocol::responses: return read_responses(state, value, out);
    case ProviderProtocol::messages: return read_messages(state, value, out);
    case ProviderProtocol::chat_completions: break;
  }
  return read_chat(state, value, out);
}

// A scanner that gives up has changed nothing, so the document reader can take the same text
// without any event being added twice.
ParseOutcome read_payload(StreamState& state, std::string_view data, EventOut& out) {
  ParseOutcome outcome;
  const auto text = payload_text(state, data, outcome);
  if (!text) return outcome;
  if (read_common_event(state, *text, out)) return Continue{};
  return read_document(state, *text, out);
}

std::optional<std::string> finish_into(StreamState& state, EventOut& out) {
  // A stream that was cut off gets no end events and no done event, only this error text.
  if (!state.done) return std::string("the provider stream ended before it finished");
  std::vector<StreamBlock*> order;
  // Chat completions never closes blocks itself, so they are ended here in a fixed order: text,
  // thinking, then the tool calls, recognised by keys of 0 and above.
  if (state.protocol == ProviderProtocol::chat_completions) {
    if (state.text_key)
      if (auto* b = existing_block(state, -1)) order.push_back(b);
    if (state.thinking_key)
      if (auto* b = existing_block(state, -2)) order.push_back(b);
    for (auto& [key, block] : state.blocks)
      if (key >= 0) order.push_back(&block);
  } else {
    for (auto& [key, block] : state.blocks) order.push_back(&block);
  }
  for (StreamBlock* b : order) {
    // A call still open at the end sets the reason even if no finish reason mentioned tools; calls
    // already ended had their say when they were read.
    if (b->kind == BlockKind::tool_call && !b->ended) state.stop_reason = "toolUse";
    // A failure stops before the done event, though end events of earlier blocks have already been
    // added.
    if (auto failed = end_block(*b, out)) return failed;
  }
  json::object done;
  done["type"] = "done";
  done["reason"] = state.stop_reason;
  done["usage"] = state.usage;
  out.add(std::move(done));
  return std::nullopt;
}

}  // namespace

// The same state must be passed for the whole stream. After StopReading or a StreamFailure the
// caller should feed no more payloads; after StopReading, finish_stream completes the events.
ParseOutcome parse_stream_data(StreamState& state, std::string_view data, StreamEvents& events) {
  EventOut out(events);
  return read_payload(state, data, out);
}

ParseOutcome parse_stream_data(StreamState& state, std::string_view data, FrameBatch& frames) {
  EventOut out(frames);
  return read_payload(state, data, out);
}

// A result of 0 obliges the caller to decode the line and pass its payload to parse_stream_data,
// or the delta is lost. Any other result is the length of the value already read.
std::size_t parse_repeated_delta_line(StreamState& state, std::string_view rest,
                                      FrameBatch& frames) {
  return read_repeated_line(state, rest, frames);
}

// Sends each payload to the document readers, passing by the scanners, and leaves the remembered
// delta shape untouched.
ParseOutcome parse_stream_document(StreamState& state, std::string_view data, StreamEvents& events) {
  EventOut out(events);
  ParseOutcome outcome;
  const auto text = payload_text(state, data, outcome);
  if (!text) return outcome;
  return read_document(state, *text, out);
}

// Meant to be called once, after the last payload: ended blocks are skipped on a second call, but
// another done event would be added.
std::optional<std::string> finish_stream(StreamState& state, StreamEvents& events) {
  EventOut out(events);
  return finish_into(state, out);
}

std::optional<std::string> finish_stream(StreamState& state, FrameBatch& frames) {
  EventOut out(frames);
  return finish_into(state, out);
}

}  // namespace td::llm
