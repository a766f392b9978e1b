// The stream driver reads lines in place and the common deltas without a
// JSON document. Here it is held against a plain reading of the same
// bytes: every line copied out of its chunk and every payload parsed as a
// whole document, with the frames written from the event objects. Both
// must give the same frames for every stream and every way of cutting it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "td-core/json_write.hpp"
#include "td-llm/json_scan.hpp"
#include "td-llm/provider_call.hpp"
#include "testing/fake_llm_provider.hpp"
#include "testing/llm_frames.hpp"
#include "testing/sse_events.hpp"

namespace td::llm {
namespace {

// The decoder as first written: the pending bytes and a list of data
// lines, each line taken out as text.
struct PlainDecoder {
  std::string pending;
  // A non-empty list marks an open event. An empty data line counts too, so it gives an event with
  // empty text.
  std::vector<std::string> data_lines;

  // An empty line closes the event and hands out its data lines joined by line feeds, or does
  // nothing when there are none. A data line adds to the event; other lines, such as event or id,
  // leave it untouched.
  void line(std::string_view line, std::vector<std::string>& events) {
    if (line.empty()) {
      if (data_lines.empty()) return;
      std::string data;
      for (std::size_t i = 0; i < data_lines.size(); ++i) {
        if (i > 0) data += '\n';
        data += data_lines[i];
      }
      data_lines.clear();
      events.push_back(std::move(data));
      return;
    }
    if (line.size() >= 5 && line.starts_with("data:")) {
      std::string_view value = line.substr(5);
      if (value.starts_with(' ')) value.remove_prefix(1);
      data_lines.emplace_back(value);
    }
  }
  // Replaces invalid bytes first and strips the line end after that. The order does not change the
  // result, as U+FFFD is neither a carriage return nor a line feed. strip_line_feeds is false for
  // the flushed rest, which holds no line feed.
  void raw_line(std::string_view raw, bool strip_line_feeds, std::vector<std::string>& events) {
    std::string text = utf8_lossy(raw);
    while (!text.empty() && (text.back() == '\r' || (strip_line_feeds && text.back() == '\n')))
      text.pop_back();
    line(text, events);
  }
  // Takes a line out once its line feed has come, so a character cut between two chunks is whole
  // again before raw_line replaces invalid bytes. One chunk may close several events.
  void decode(std::string_view bytes, std::vector<std::string>& events) {
    pending.append(bytes);
    std::size_t feed;
    while ((feed = pending.find('\n')) != std::string::npos) {
      const std::string raw = pending.substr(0, feed + 1);
      pending.erase(0, feed + 1);
      raw_line(raw, true, events);
    }
  }
  // Reads a last line that got no line feed, then closes the open event with an empty line, so
  // "data: x" at the end of a stream still gives the event x.
  void flush(std::vector<std::string>& events) {
    if (!pending.empty()) {
      const std::string rest = std::move(pending);
      pending.clear();
      raw_line(rest, false, events);
    }
    line("", events);
  }
};

// The driver's steps over PlainDecoder and parse_stream_document.
std::vector<std::string> plain_frames(ProviderProtocol protocol,
                                      const std::vector<std::string>& chunks) {
  // One state and one decoder serve the whole stream: a chunk may end in the middle of an event,
  // and later deltas build on what earlier ones left in the state.
  StreamState state = new_stream_state(protocol);
  PlainDecoder decoder;
  StreamEvents events;
  std::vector<std::string> frames;
  // Turns the gathered events into frames and empties the list; without the clear the next call
  // would send them again.
  auto forward = [&] {
    for (const auto& e : events) frames.push_back(sse_data_frame(e));
    events.clear();
  };
  // Ends the stream. A failure given by the caller skips finish_stream; without one, finish_stream
  // may still add events or report a failure of its own. In both cases the gathered events go out
  // first and the error frame comes last.
  auto finish = [&](std::optional<std::string> failure) {
    if (!failure) failure = finish_stream(state, events);
    forward();
    if (failure) frames.push_back(sse_data_frame(stream_error_event(*failure)));
  };
  // Parses the decoded events; false when the stream ended.
  auto parse = [&](const std::vector<std::string>& decoded, bool at_end) {
    for (const auto& data : decoded) {
      ParseOutcome outcome = parse_stream_document(state, data, events);
      // The events of earlier payloads in this chunk are still in the list, and finish forwards
      // them ahead of the error frame. The payloads after the failed one are not read.
      if (auto* failed = std::get_if<StreamFailure>(&outcome)) {
        finish(failed->message);
        return false;
      }
      // Not a failure: the events so far are forwarded, then the stream is finished as it would be
      // at its end.
      if (std::holds_alternative<StopReading>(outcome)) {
        forward();
        finish(std::nullopt);
        return false;
      }
    }
    if (at_end) finish(std::nullopt);
    else forward();
    return !at_end;
  };
  // Chunks after the one that ended the stream are not read, and there is no flush then.
  for (const auto& chunk : chunks) {
    std::vector<std::string> decoded;
    decoder.decode(chunk, decoded);
    if (!parse(decoded, false)) return frames;
  }
  std::vector<std::string> decoded;
  decoder.flush(decoded);
  // The result is not needed: with at_end set, parse has called finish on each way out.
  parse(decoded, true);
  return frames;
}

// Feeds the driver until it returns false and calls end just when it never did, so that a stream
// which has ended is not ended twice.
std::vector<std::string> driver_frames(ProviderProtocol protocol,
                                       const std::vector<std::string>& chunks) {
  ProviderStreamDriver driver(protocol);
  std::vector<std::string> frames;
  // A batch may hold several frames, which split_frames takes apart. Returning true means that the
  // sink never asks the driver to stop.
  const FrameBatchSink sink = [&](std::string batch) {
    EXPECT_TRUE(testing::split_frames(batch, frames)) << batch;
    return true;
  };
  bool reading = true;
  for (const auto& chunk : chunks)
    if (reading) reading = driver.feed(chunk, sink);
  if (reading) driver.end(sink);
  EXPECT_EQ(driver.frames(), frames.size());
  return frames;
}

// Cuts into chunks of size bytes, the last one shorter when the length is no multiple: 10 bytes in
// pieces of 7 give 7 and 3. The size must be above zero, or the loop would not advance; empty
// bytes give no chunk.
std::vector<std::string> pieces(std::string_view bytes, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < bytes.size(); at += size) out.emplace_back(bytes.substr(at, size));
  return out;
}

std::string joined(const std::vector<std::string>& frames) {
  std::string out;
  for (const auto& f : frames) out += f;
  return out;
}

// The stream whole, cut once at every offset, and in pieces of a few
// sizes.
void expect_agreement(ProviderProtocol protocol, const std::string& stream) {
  // The plain reading is the reference. An ASSERT here returns from this function alone, so the
  // calling test goes on with its next stream.
  const std::string whole = joined(plain_frames(protocol, {stream}));
  ASSERT_EQ(joined(driver_frames(protocol, {stream})), whole) << stream;
  // The cuts at 0 and at the full length give one empty chunk, before or after the whole stream,
  // so an empty feed is covered as well.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    const std::vector<std::string> chunks = {stream.substr(0, cut), stream.substr(cut)};
    ASSERT_EQ(joined(driver_frames(protocol, chunks)), joined(plain_frames(protocol, chunks)))
        << "cut at " << cut << " of\n" << stream;
  }
  // The decoder offers a data line in place just when at least six bytes are at hand. Pieces of 1,
  // 2 and 3 therefore send the data lines through the pending buffer, while pieces of 7 and 16 may
  // have one offered.
  for (std::size_t size : {1, 2, 3, 7, 16}) {
    const auto chunks = pieces(stream, size);
    ASSERT_EQ(joined(driver_frames(protocol, chunks)), joined(plain_frames(protocol, chunks)))
        << "pieces of " << size << " of\n" << stream;
  }
}

constexpr auto CHAT = ProviderProtocol::chat_completions;
constexpr auto RESPONSES = ProviderProtocol::responses;
constexpr auto MESSAGES = ProviderProtocol::messages;

// Frames each payload as an event of its own. A payload must hold no line feed, or it would be cut
// into several lines.
std::string events_of(std::initializer_list<std::string_view> payloads) {
  std::string out;
  for (auto p : payloads) out += "data: " + std::string(p) + "\n\n";
  return out;
}

// Deltas whose bytes around the text repeat, with texts that a reader of
// the repeated bytes could take wrongly.
std::string chat_delta(std::string_view text) {
  // The text goes between the quotes as it is, so it has to be JSON-escaped already. A bare quote
  // or a lone backslash in it changes or breaks the document around it.
  return "{\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + std::string(text) +
         "\"}}]}";
}
std::string responses_delta(std::string_view text) {
  return "{\"type\":\"response.output_text.delta\",\"output_index\":0,\"delta\":\"" +
         std::string(text) + "\"}";
}
std::string messages_delta(std::string_view text) {
  return "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"" +
         std::string(text) + "\"}}";
}

const std::vector<std::string_view> AWKWARD_TEXTS = {
    "plain", "", "\\u00e9t\\u00e9", "\\ud83d\\ude00", "quote \\\" and \\\\", "\\ud800 alone",
    "\\udc00 alone", "bad \\x escape", "tab\there", "\\u00", "a\",\"content\":\"b", "ends in \\\\",
    "ends in \\", "w\xc3\xb6rld", "cut \xc3", "\\u0000 nul", "\\/ \\b \\f \\n \\r \\t",
    "a\"}}]}", "\x7f del"};

TEST(StreamAgreement, RecordedStreamsAtEveryCut) {
  expect_agreement(CHAT, testing::chat_completions_stream_text());
  expect_agreement(RESPONSES, testing::responses_stream_text());
  expect_agreement(MESSAGES, testing::messages_stream_text());
}

TEST(StreamAgreement, RepeatedDeltasWithAwkwardTexts) {
  const std::pair<ProviderProtocol, std::string (*)(std::string_view)> kinds[] = {
      {CHAT, chat_delta}, {RESPONSES, responses_delta}, {MESSAGES, messages_delta}};
  for (const auto& [protocol, delta] : kinds) {
    std::string stream;
    // A Messages delta belongs to a block that content_block_start has opened; the other two
    // streams here begin with a delta straight away.
    if (protocol == MESSAGES)
      stream += events_of({R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"});
    stream += events_of({delta("first")});
    for (auto text : AWKWARD_TEXTS) {
      // Each awkward text between two plain ones, so that it meets the
      // repeated bytes of a delta just read.
      stream += events_of({delta(text), delta("again")});
    }
    if (protocol == CHAT) stream += events_of({R"({"choices":[{"finish_reason":"stop"}]})", "[DONE]"});
    if (protocol == RESPONSES) stream += events_of({R"({"type":"response.completed","response":{}})"});
    if (protocol == MESSAGES)
      stream += events_of({R"({"type":"content_block_stop","index":0})", R"({"type":"message_stop"})"});
    // Every awkward text on its own after a plain delta: one failure must
    // not hide the next.
    for (auto text : AWKWARD_TEXTS) {
      // These streams have no opening and no closing event, so they also compare how both sides
      // end a stream that just stops.
      const std::string alone = events_of({delta("x"), delta(text), delta("y")});
      const std::string whole = joined(plain_frames(protocol, {alone}));
      EXPECT_EQ(joined(driver_frames(protocol, {alone})), whole) << alone;
    }
    expect_agreement(protocol, stream);
    // A repeated delta as the second data line of an event, after a
    // carriage return, or without its blank line is no event of its own.
    const std::string lines =
        events_of({delta("x")}) + "data: y\ndata: " + delta("z") + "\n\n" + "data: " + delta("cr") +
        "\r\n\n" + "data:" + delta("no space") + "\n\n" + "data: " + delta("last") + "\n";
    expect_agreement(protocol, lines);
  }
}

// The stream whole, in pieces, and cut once at every offset from `from`
// to `to`.
void expect_agreement_around(ProviderProtocol protocol, const std::string& stream, std::size_t from,
                             std::size_t to) {
  ASSERT_EQ(joined(driver_frames(protocol, {stream})), joined(plain_frames(protocol, {stream})))
      << stream;
  for (std::size_t size : {1, 5, 16, 33}) {
    const auto chunks = pieces(stream, size);
    ASSERT_EQ(joined(driver_frames(protocol, chunks)), joined(plain_frames(protocol, chunks)))
        << "pieces of " << size << " of\n"
        << stream;
  }
  // Cuts at each offset from `from` up to and including `to`. The bound is held to the stream's
  // length because substr throws beyond it. With 0 and 0 a single cut is left, whose first chunk
  // is empty.
  for (std::size_t cut = from; cut <= std::min(to, stream.size()); ++cut) {
    const std::vector<std::string> chunks = {stream.substr(0, cut), stream.substr(cut)};
    ASSERT_EQ(joined(driver_frames(protocol, chunks)), joined(plain_frames(protocol, chunks)))
        << "cut at " << cut << " of\n"
        << stream;
  }
}

// A protocol with what its text deltas need around them to form a complete stream.
struct DeltaKind {
  ProviderProtocol protocol;
  std::string (*delta)(std::string_view text);
  // Whole events sent before the first delta; empty where the stream can begin with one.
  std::string_view opening;
  std::string_view closing;
};

// The order counts: ManyRepeatedDeltasIntoKeptTexts takes the Responses opening and closing from
// index 1.
const DeltaKind DELTA_KINDS[] = {
    {CHAT, chat_delta, "",
     "data: {\"choices\":[{\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n"},
    {RESPONSES, responses_delta,
     "data: {\"type\":\"response.output_item.added\",\"output_index\":0,\"item\":{\"type\":\"message\",\"id\":\"m\"}}\n\n",
     "data: {\"type\":\"response.completed\",\"response\":{}}\n\n"},
    {MESSAGES, messages_delta,
     "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n",
     "data: {\"type\":\"content_block_stop\",\"index\":0}\n\ndata: {\"type\":\"message_stop\"}\n\n"},
};

TEST(StreamAgreement, RepeatedDeltaLinesWithAByteOfNoteAtEveryPlace) {
  // Escapes, characters of two to four bytes, and bytes that make a text
  // no string or no UTF-8, each at every place of a text longer than two
  // steps of the widest scan, so that it meets every lane, the steps'
  // ends and the last overlapping step.
  const std::string_view specials[] = {
      "\\\"", "\\\\", "\\/", "\\n", "\\t", "\\u0001", "\\u001f", "\\u00e9", "\\u20ac", "\\ue000",
      "\\uffff", "\\ud83d\\ude00", "\\udbff\\udfff", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
      "\x7f",
      // Not valid: each ends its stream, or is replaced as text.
      "\x01", "\t", "\x1f", "\"", "\xc3", "\xff", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\\x",
      "\\u12", "\\u12g4", "\\udc00", "\\ud800x", "\\ud800\\u0041", "\\"};
  // Entries below this index must be taken by the quick reader itself; the others are compared
  // through whole streams alone. A valid entry added to the first group has to raise the count, or
  // the last one of the group loses its direct check.
  constexpr std::size_t VALID = 17;  // the first ones
  // The letters around the special add up to this length: with `at` 0 it stands first, with 70
  // last.
  constexpr std::size_t LENGTH = 70;
  for (const auto& kind : DELTA_KINDS)
    for (std::size_t which = 0; which < std::size(specials); ++which)
      for (std::size_t at = 0; at <= LENGTH; ++at) {
        const std::string_view special = specials[which];
        const std::string text =
            std::string(at, 'a') + std::string(special) + std::string(LENGTH - at, 'b');
        // A plain delta first, whose bytes the next one repeats.
        const std::string before =
            std::string(kind.opening) + events_of({kind.delta(std::string(at % 7 + 1, 'p'))});
        // Six bytes of "data: ", then the payload, then two line feeds. A line of 100 bytes thus
        // holds a payload of 92, which is the size minus 8 used below.
        const std::string line = events_of({kind.delta(text)});
        const std::string stream =
            before + line + events_of({kind.delta("after")}) + std::string(kind.closing);
        // A valid text is read straight from its line, into the frame
        // the document reading gives.
        if (which < VALID) {
          // Brings a fresh state to the point just after the plain delta, so that the next line
          // finds a delta to repeat. The frames made on the way are ignored.
          SseDecoder decoder;
          std::vector<std::string> payloads;
          td::testing::decode_sse_bytes(decoder, before, payloads);
          StreamState state = new_stream_state(kind.protocol);
          FrameBatch ignored;
          for (const auto& payload : payloads) parse_stream_data(state, payload, ignored);
          // Copied before either reader goes on, so both begin from the same state.
          StreamState reference = state;
          StreamEvents events;
          parse_stream_document(reference, line.substr(6, line.size() - 8), events);
          ASSERT_EQ(events.size(), 1U) << line;
          FrameBatch batch;
          // The form take_line is given: the value, its blank line and the bytes after it. The
          // further line checks that the reader stops at the end of its own value.
          const std::string rest = line.substr(6) + "data: more\n\n";
          // The return value is the length of the payload alone, without the blank line; 0 would
          // mean that the line was left to the usual decoding.
          ASSERT_EQ(parse_repeated_delta_line(state, rest, batch), line.size() - 8) << line;
          EXPECT_EQ(batch.bytes, sse_data_frame(events[0])) << line;
          EXPECT_EQ(batch.frames, 1U);
        }
        // Every cut within the line and around it at some places, the
        // whole stream and its pieces at all.
        if (at % 16 == 0 || at % 16 == 15 || at == LENGTH)
          expect_agreement_around(kind.protocol, stream, before.size() - 2,
                                  before.size() + line.size() + 2);
        else
          expect_agreement_around(kind.protocol, stream, 0, 0);
      }
}

TEST(StreamAgreement, ManyRepeatedDeltasIntoKeptTexts) {
  // Texts that a later event reads again: a Responses message completed
  // by its item's end, and tool arguments streamed in many deltas, which
  // the end of the call parses.
  std::string responses = std::string(DELTA_KINDS[1].opening);
  // One delta for each word. The texts of i = 0, 3, 6 and so on hold two escapes, which have to be
  // decoded before the text is kept for the later comparison.
  for (int i = 0; i < 300; ++i) {
    const std::string text = "word " + std::to_string(i) + (i % 3 == 0 ? " \\u00e9\\n " : " ");
    responses += events_of({responses_delta(text)});
  }
  // The same 300 texts as they read after decoding. Both loops must stay in step, or full is no
  // longer what the deltas add up to and the completing case fails.
  std::string full;
  for (int i = 0; i < 300; ++i)
    full += "word " + std::to_string(i) + (i % 3 == 0 ? " \u00e9\n " : " ");
  std::string escaped;
  core::append_json_string(escaped, full + " and the rest");
  const std::string completed =
      R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","id":"m","content":[{"type":"output_text","text":)" +
      escaped + "}]}}";
  // Departs from the streamed text right after "word 0 ", so the streamed text is no beginning of
  // it.
  std::string differing;
  core::append_json_string(differing, "word 0 differs " + full);
  const std::string not_completed =
      R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","id":"m","content":[{"type":"output_text","text":)" +
      differing + "}]}}";
  for (const bool completes : {true, false}) {
    const std::string stream = responses + events_of({completes ? completed : not_completed}) +
                               std::string(DELTA_KINDS[1].closing);
    expect_agreement_around(RESPONSES, stream, 0, 0);
    const auto frames = driver_frames(RESPONSES, {stream});
    // When the finished item begins with what was streamed, the missing tail comes as one more
    // delta. When it differs earlier, no such delta may appear.
    const bool has_rest = joined(frames).find("\"delta\":\" and the rest\"") != std::string::npos;
    EXPECT_EQ(has_rest, completes);
  }
  // Tool arguments in Messages and Responses, many deltas with escapes.
  std::string messages = events_of(
      {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"f"}})"});
  std::string responses_call = events_of(
      {R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","call_id":"c","name":"f"}})"});
  messages += events_of(
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"list\":["}})"});
  responses_call += events_of(
      {R"({"type":"response.function_call_arguments.delta","output_index":0,"delta":"{\"list\":["})"});
  for (int i = 0; i < 200; ++i) {
    const std::string piece =
        (i > 0 ? "," : "") + std::string("\\\"item ") + std::to_string(i) + " \\\\u00e9\\\"";
    messages += events_of(
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":")" +
         piece + "\"}}"});
    responses_call += events_of(
        {R"({"type":"response.function_call_arguments.delta","output_index":0,"delta":")" + piece +
         "\"}"});
  }
  messages += events_of(
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"]}"}})",
       R"({"type":"content_block_stop","index":0})", R"({"type":"message_stop"})"});
  // No end of the item is sent for this call, so response.completed has to close it.
  responses_call += events_of(
      {R"({"type":"response.function_call_arguments.delta","output_index":0,"delta":"]}"})",
       R"({"type":"response.completed","response":{}})"});
  expect_agreement_around(MESSAGES, messages, 0, 0);
  expect_agreement_around(RESPONSES, responses_call, 0, 0);
  for (const auto& [protocol, stream] :
       {std::pair{MESSAGES, messages}, std::pair{RESPONSES, responses_call}}) {
    const std::string frames = joined(driver_frames(protocol, {stream}));
    // The arguments appear as an object and with é decoded, which shows that the pieces were
    // joined and parsed rather than passed on as text.
    EXPECT_NE(frames.find("\"arguments\":{\"list\":[\"item 0 \u00e9\",\"item 1 \u00e9\""),
              std::string::npos)
        << frames;
    EXPECT_NE(frames.find("\"item 199 \u00e9\"]}"), std::string::npos) << frames;
  }
}

TEST(StreamAgreement, BlockTextKeptInPieces) {
  BlockText text;
  std::string expected;
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(text.is_prefix_of(""));
  for (int i = 0; i < 2000; ++i) {
    // Lengths run from 0 to 36, so empty pieces occur, and the letter changes from piece to piece,
    // which shows a piece that is lost or out of order.
    const std::string piece =
        std::string(static_cast<std::size_t>(i % 37), static_cast<char>('a' + i % 26));
    // Each fifth piece is written in place: the callback is promised room for 16 bytes more than
    // it uses and returns the count that is to be kept.
    if (i % 5 == 0) {
      text.append_with(piece.size() + 16, [&](char* at) {
        std::memcpy(at, piece.data(), piece.size());
        return piece.size();
      });
    } else {
      text.append(piece);
    }
    expected += piece;
  }
  EXPECT_EQ(text.size(), expected.size());
  EXPECT_EQ(text.str(), expected);
  EXPECT_TRUE(text.is_prefix_of(expected));
  EXPECT_TRUE(text.is_prefix_of(expected + "more"));
  EXPECT_FALSE(text.is_prefix_of(expected.substr(0, expected.size() - 1)));
  // A difference at any place, pieces' edges among them.
  for (std::size_t at = 0; at < expected.size(); at += 97) {
    // One byte longer than the kept text, so the length cannot be the cause of a false. The pieces
    // hold small letters alone, so # is a difference wherever it lands.
    std::string changed = expected + "x";
    changed[at] = '#';
    EXPECT_FALSE(text.is_prefix_of(changed)) << at;
  }
}

TEST(StreamAgreement, ShapesTheQuickReaderMustLeaveToTheDocument) {
  struct Case {
    ProviderProtocol protocol;
    std::vector<std::string_view> payloads;
  };
  // Some of the numbers are at the edges: 12345678901234567890 is beyond a signed 64-bit integer,
  // 99999999999999999999 beyond an unsigned one, 1.0 is written as a fraction although it is
  // whole, and 01 is no JSON number. Two payloads have bytes after the end of their document.
  const Case cases[] = {
      // Members named twice, escapes in names and types, numbers that are
      // no small integers, values of other types, deep nesting.
      {CHAT,
       {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
        R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{"content":"c"}}]})",
        R"({"choices":[{"delta":{"con\u0074ent":"d"}}]})",
        R"({"choices":[{"delta":{"content":"e"},"delta":{"content":"f"}}]})",
        R"({"choices":[{"delta":{"content":7}},{"delta":"x"},3,{"delta":{"reasoning":"r"}}]})",
        R"({"choices":[{"delta":{"content":"g","reasoning_content":"","reasoning_text":"h"}}]})",
        R"({"choices":[{"delta":{"content":"i"}},{"delta":{"content":"j"}},{"delta":{"content":"k"}}]})",
        R"({"choices":[{"delta":{"content":"l"},"finish_reason":"length"}],"usage":null,"error":null})",
        R"({"choices":[{"delta":{"content":"m"}}],"usage":{"prompt_tokens":3,"completion_tokens":1}})",
        R"({"choices":[{"delta":{"content":"n"}}],"x":1.5,"y":1e3,"z":12345678901234567890})",
        R"({"choices":[{"delta":{"content":"o"}}],"deep":[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]})",
        R"({"choices":[{"delta":{"content":"p"}}],"t":true,"f":false,"n":null,"a":[],"o":{}})",
        R"({"choices":[{"delta":{"content":"q"}}]} trailing)",
        R"({"choices":[{"delta":{"content":"r"}}],})",
        R"({"choices":[{"delta":{"content":"s"}}],"num":-0,"lead":01})",
        R"({"choices":[{"finish_reason":"stop","delta":{"content":"t"}}]})",
        R"({"error":"refused","choices":[{"delta":{"content":"u"}}]})",
        "[DONE]"}},
      {RESPONSES,
       {R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"m"}})",
        R"({"type":"response.output_text.delta","output_index":0,"delta":"a"})",
        R"({"type":"response.output_text.delta","output_index":0,"delta":"b","delta":"c"})",
        R"({"type":"response.output_text.delt\u0061","output_index":0,"delta":"d"})",
        R"({"type":"response.output_text.delta","output_index":1.0,"delta":"e"})",
        R"({"type":"response.output_text.delta","output_index":-3,"delta":"f"})",
        R"({"type":"response.output_text.delta","output_index":99999999999999999999,"delta":"g"})",
        R"({"type":"response.refusal.delta","output_index":0,"delta":7})",
        R"({"type":"response.function_call_arguments.delta","output_index":2,"delta":"{\"a\":"})",
        R"({"type":"response.reasoning_text.delta","output_index":3,"delta":"think"})",
        R"({"type":"response.output_text.delta","output_index":0,"delta":"h"}{})",
        R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","id":"m","content":[{"type":"output_text","text":"abh tail"}]}})",
        R"({"type":"response.completed","response":{"status":"completed"}})"}},
      {MESSAGES,
       {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"before any start"}})",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s\u0031g"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"kind stays"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_d\u0065lta","text":"x"}})",
        R"({"type":"content_block_delta","index":0,"delta":"not an object"})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"a"},"delta":{}})",
        R"({"type":"content_block_stop","index":0})",
        R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"f"}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"q\":1}"}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":""}})",
        R"({"type":"content_block_stop","index":1})",
        R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":4}})",
        R"({"type":"message_stop"})"}},
  };
  for (const auto& c : cases) {
    std::string stream;
    for (auto p : c.payloads) stream += "data: " + std::string(p) + "\n\n";
    expect_agreement(c.protocol, stream);
    // Each payload alone after the first, too: a failure ends a stream.
    for (std::size_t i = 1; i < c.payloads.size(); ++i) {
      const std::string two = events_of({c.payloads[0], c.payloads[i]});
      EXPECT_EQ(joined(driver_frames(c.protocol, {two})), joined(plain_frames(c.protocol, {two})))
          << two;
    }
  }
}

TEST(StreamAgreement, FramesOfTextsThatNeedEscapes) {
  // The quick frame writer against the document writer.
  std::string every_byte;
  for (int c = 1; c < 0x80; ++c) every_byte += static_cast<char>(c);
  every_byte += "\xc3\xb6\xf0\x9f\x98\x80";
  // Added by count, since appending a literal that begins with a NUL would add nothing.
  every_byte += std::string(1, '\0');
  for (const std::string& text : {every_byte, std::string(40, 'a') + "\"" + std::string(40, 'b'),
                                  std::string(), std::string("\x1f\\")}) {
    std::string quick;
    append_json_text(quick, text);
    std::string document;
    core::append_json_string(document, text);
    EXPECT_EQ(quick, document);
  }
  // Each special byte at every place of texts of every length up to 40,
  // where the writer's sixteen-byte steps and its last step meet.
  for (std::size_t length = 1; length <= 40; ++length)
    for (std::size_t at = 0; at < length; ++at)
      for (char special : {'"', '\\', '\n', '\x01', '\x7f'}) {
        std::string text(length, 'x');
        text[at] = special;
        std::string quick, document;
        append_json_text(quick, text);
        core::append_json_string(document, text);
        ASSERT_EQ(quick, document) << length << " " << at;
        // As a stream delta, too, first plain and then with the byte.
        std::string escaped;
        core::append_json_string(escaped, text);
        const std::string plain(length, 'y');
        const std::string two = events_of({chat_delta(plain), chat_delta(escaped.substr(1, escaped.size() - 2)),
                                           R"({"choices":[{"finish_reason":"stop"}]})"});
        ASSERT_EQ(joined(driver_frames(CHAT, {two})), joined(plain_frames(CHAT, {two}))) << two;
      }
  std::string stream;
  for (int c = 1; c < 0x20; ++c) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\u%04x", c);
    stream += events_of({chat_delta(std::string("ctl ") + hex + " end")});
  }
  stream += events_of({R"({"choices":[{"finish_reason":"stop"}]})"});
  expect_agreement(CHAT, stream);
}

TEST(StreamAgreement, MalformedStreams) {
  // The payload split over two data lines is joined by a line feed, which JSON takes as white
  // space, so the document is whole again. The fourth stream ends without a line feed, which
  // leaves its last event to the flush. Lines that are no data lines are skipped whatever bytes
  // they hold.
  const std::pair<ProviderProtocol, std::string> cases[] = {
      {CHAT, "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: {broken\n\ndata: {}\n\n"},
      {CHAT, "data: {\"choices\":[{\"delta\":{\"content\":\"a\xff\xfe\"}}]}\r\n\r\n"
             "data: {\"choices\":[{\"delta\":{\"content\":\"\xe2\x82\"}}]}\n\n"
             "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\ndata: [DONE]\n\n"},
      {CHAT, "data: {\"choices\":[{\"delta\":\ndata: {\"content\":\"split over two lines\"}}]}\n\n"
             "event: x\nid: 3\n: comment\nretry: 1\n\ndata:{\"choices\":[{\"finish_reason\":\"stop\"}]}\n"},
      {CHAT, "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}"},
      {RESPONSES, "data: {\"type\":\"response.output_text.delta\",\"output_index\":0,\"delta\":\"a\"}\n\n"
                  "data: {\"type\":\"error\",\"code\":\"c\",\"message\":\"m\"}\n\n"},
      {RESPONSES, "data: {\"type\":\"response.unknown\"}\n\ndata: [DONE]\n\n"
                  "data: {\"type\":\"response.completed\",\"response\":{}}\n\n"},
      {MESSAGES, "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\"}}\n\n"
                 "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"a\"}}\n\n"
                 "data: {\"type\":\"ping\"}\n\ndata: {\"type\":\"error\",\"error\":{\"message\":\"overloaded\"}}\n\n"},
      {MESSAGES, "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"tool_use\"}}\n\n"
                 "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"},
      {MESSAGES, "data:   \n\ndata: \xe2\x80\xa8 [DONE] \n\n"},
      // Lines other than data lines, with bytes that are no text.
      {CHAT, "event: \xff\n: \xc3\n\xff\n\xff\r\n\r\ndat\xe1:\n\n\xed\xa0\x80\n"
             "data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":\"stop\"}]}\n\xc3"},
  };
  for (const auto& [protocol, stream] : cases) expect_agreement(protocol, stream);
}

}  // namespace
}  // namespace td::llm
