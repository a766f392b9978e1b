/*
 * Feeds recorded provider payloads through the stream parser and compares the resulting events, as
 * text, with what is expected. The run helper is the path for nearly all of it: one StreamState
 * and one event list go through parse_stream_data for payload after payload, then finish_stream
 * closes the stream, and the events and outcome become a single string. The three protocols differ
 * in payload shape but give the same event vocabulary, so expectations can be read side by side.
 * Comparison is on exact text, so key order within an event matters as well as event order.
 */
#include "td-llm/stream_parse.hpp"

#include <gtest/gtest.h>

#include "td-core/json_write.hpp"

namespace td::llm {
namespace {

// Every payload in turn; the events as compact JSON lines, then "=> "
// and the outcome of the stream (the finish's error, or "done").
std::string run(ProviderProtocol protocol, const std::vector<std::string>& payloads) {
  // The state carries open blocks and pending text from one payload to the next, so a single one
  // must serve the whole stream.
  StreamState state = new_stream_state(protocol);
  StreamEvents events;
  std::string out;
  std::string outcome;
  bool stopped = false;
  for (const auto& p : payloads) {
    auto r = parse_stream_data(state, p, events);
    if (auto* f = std::get_if<StreamFailure>(&r)) {
      // The prefix keeps outcome non-empty even if the message is empty, and the check after the
      // loop relies on that to tell that the stream has already failed.
      outcome = "error: " + f->message;
      break;
    }
    // A stop is not a failure: later payloads go unread, but finish_stream still runs and decides
    // the outcome.
    if (std::holds_alternative<StopReading>(r)) {
      stopped = true;
      break;
    }
  }
  (void)stopped;
  // Running out of payloads also leads here, which is how the tests reach the "ended before it
  // finished" error. After a parse failure finish_stream is skipped, so the first error is the one
  // reported.
  if (outcome.empty()) {
    auto failed = finish_stream(state, events);
    outcome = failed ? "error: " + *failed : "done";
  }
  // Events gathered before a failure are printed too, so a failing case can show output ahead of
  // its error.
  for (const auto& e : events) out += core::to_json_text(e) + "\n";
  return out + "=> " + outcome;
}

constexpr auto CHAT = ProviderProtocol::chat_completions;
constexpr auto RESPONSES = ProviderProtocol::responses;
constexpr auto MESSAGES = ProviderProtocol::messages;

// Expected usage for 10 input tokens of which 4 were cached, plus 5 output tokens: input is 10 - 4
// = 6, cacheRead 4, and the total 6 + 5 + 4 = 15. The chat and responses tests share it because
// both protocols count cached tokens inside the input figure.
const std::string USAGE_15 =
    R"({"input":6,"output":5,"cacheRead":4,"cacheWrite":0,"totalTokens":15,)"
    R"("cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"total":0}})";

// Empty reasoning strings must not open a thinking block, so only text events appear. The end
// marker is recognised with spaces around it, and the payload after it is not read. The done event
// carries the usage that came with the finish_reason payload.
TEST(StreamParse, ChatTextUsageAndDone) {
  EXPECT_EQ(run(CHAT, {R"({"choices":[{"delta":{"content":"Hel"}}]})",
                       R"({"choices":[{"delta":{"content":"lo","reasoning_content":"","reasoning":""}}]})",
                       R"({"choices":[{"delta":{},"finish_reason":"stop"}],)"
                       R"("usage":{"prompt_tokens":10,"completion_tokens":5,)"
                       R"("prompt_tokens_details":{"cached_tokens":4}}})",
                       " [DONE] ", R"({"never":"read"})"}),
            "{\"type\":\"text_start\",\"contentIndex\":0}\n"
            "{\"type\":\"text_delta\",\"contentIndex\":0,\"delta\":\"Hel\"}\n"
            "{\"type\":\"text_delta\",\"contentIndex\":0,\"delta\":\"lo\"}\n"
            "{\"type\":\"text_end\",\"contentIndex\":0}\n"
            "{\"type\":\"done\",\"reason\":\"stop\",\"usage\":" + USAGE_15 + "}\n=> done");
}

// Arguments for index 1 arrive before its name, so they are held; once "f" is known the start goes
// out, followed by the held piece and the new one. Lacking an id, the call starts as "call_1",
// from its index; the id "later" shows only in the end event. Where both reasoning fields are set,
// reasoning_content wins. contentIndex follows the order of opening, but calls end by provider
// index: 0 (contentIndex 2) before 1 (contentIndex 0). "[1]" is no object, so its end has no
// toolCall. The reason is toolUse despite finish_reason "length".
TEST(StreamParse, ChatToolCallsWaitForTheirNameAndEndInKeyOrder) {
  EXPECT_EQ(
      run(CHAT,
          {R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{\"a\""}}]}}]})",
           R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"name":"f","arguments":":1}"}}]}}]})",
           R"({"choices":[{"delta":{"reasoning_content":"hm","reasoning":"no"}}]})",
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c0","function":{"name":"g","arguments":"[1]"}}]}}]})",
           R"({"choices":[{"delta":{"content":"x","tool_calls":[{"index":1,"id":"later"}]}}]})",
           R"({"choices":[{"finish_reason":"length"}]})", "[DONE]"}),
      "{\"type\":\"toolcall_start\",\"contentIndex\":0,\"id\":\"call_1\",\"toolName\":\"f\"}\n"
      "{\"type\":\"toolcall_delta\",\"contentIndex\":0,\"delta\":\"{\\\"a\\\"\"}\n"
      "{\"type\":\"toolcall_delta\",\"contentIndex\":0,\"delta\":\":1}\"}\n"
      "{\"type\":\"thinking_start\",\"contentIndex\":1}\n"
      "{\"type\":\"thinking_delta\",\"contentIndex\":1,\"delta\":\"hm\"}\n"
      "{\"type\":\"toolcall_start\",\"contentIndex\":2,\"id\":\"c0\",\"toolName\":\"g\"}\n"
      "{\"type\":\"toolcall_delta\",\"contentIndex\":2,\"delta\":\"[1]\"}\n"
      "{\"type\":\"text_start\",\"contentIndex\":3}\n"
      "{\"type\":\"text_delta\",\"contentIndex\":3,\"delta\":\"x\"}\n"
      "{\"type\":\"text_end\",\"contentIndex\":3}\n"
      "{\"type\":\"thinking_end\",\"contentIndex\":1}\n"
      "{\"type\":\"toolcall_end\",\"contentIndex\":2}\n"
      "{\"type\":\"toolcall_end\",\"contentIndex\":0,\"toolCall\":{\"type\":\"toolCall\","
      "\"id\":\"later\",\"name\":\"f\",\"arguments\":{\"a\":1}}}\n"
      "{\"type\":\"done\",\"reason\":\"toolUse\",\"usage\":{\"input\":0,\"output\":0,"
      "\"cacheRead\":0,\"cacheWrite\":0,\"totalTokens\":0,\"cost\":{\"input\":0,\"output\":0,"
      "\"cacheRead\":0,\"cacheWrite\":0,\"total\":0}}}\n=> done");
}

// Each case checks only the outcome, not the events before it. An error without the expected
// message falls back by protocol: chat prints the error object as JSON, responses says "request
// failed", and messages says "unknown". "[DONE]" ends a chat stream only; in the other two
// protocols it leaves the stream unfinished. For messages, JSON that is not an object, such as 7,
// is passed over without an error of its own.
TEST(StreamParse, Failures) {
  struct Case {
    ProviderProtocol protocol;
    std::vector<std::string> payloads;
    // Compared as a prefix, so the malformed JSON case need not spell out the detail that follows
    // the colon.
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {CHAT, {"{nope"}, "error: invalid provider stream event: "},
      {CHAT, {R"({"error":"busy"})"}, "error: upstream error: busy"},
      {CHAT, {R"({"error":{"message":"rate limited"}})"}, "error: upstream error: rate limited"},
      {CHAT, {R"({"error":{"code":429}})"}, R"(error: upstream error: {"code":429})"},
      {CHAT, {R"({"choices":[{"delta":{"content":"a"}}]})"},
       "error: the provider stream ended before it finished"},
      {CHAT,
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]})",
        "[DONE]"},
       "error: the provider ended a tool call without a function name"},
      {RESPONSES, {R"({"type":"error","code":"rate_limit","message":"slow down"})"},
       "error: responses API error rate_limit: slow down"},
      {RESPONSES, {R"({"type":"response.failed","response":{}})"},
       "error: responses API error: request failed"},
      {RESPONSES, {"[DONE]"}, "error: the provider stream ended before it finished"},
      {MESSAGES, {R"({"type":"error","error":{"type":"overloaded_error"}})"},
       "error: anthropic error: unknown"},
      {MESSAGES, {"[1,2]", "7", "[DONE]"}, "error: the provider stream ended before it finished"},
  };
  for (const auto& c : cases) {
    const std::string got = run(c.protocol, c.payloads);
    // Events come first in the text, so the search finds the outcome marker as long as no payload
    // in the table puts "=> " into an event. Adding 3 steps over the marker itself.
    const auto at = got.find("=> ");
    EXPECT_TRUE(got.substr(at + 3).starts_with(c.outcome)) << got;
  }
}

// An item's final form may hold more than its deltas did, and only the missing tail is sent: "Hel"
// was streamed and "Hello" is final, so "lo" follows; likewise "{\"q\"" is completed by ":2}".
// Reasoning that had no deltas comes from its summary, with empty parts skipped and the rest
// joined by a blank line. The thinking signature is the whole item as JSON, the text signature
// holds id and phase, and a tool id joins call_id and item id as "c1|fc_1". An incomplete status
// gives "length" here even with a tool call present.
TEST(StreamParse, ResponsesIdsSignaturesAndTails) {
  EXPECT_EQ(
      run(RESPONSES,
          {R"({"type":"response.output_item.added","output_index":0,"item":{"type":"reasoning","id":"rs"}})",
           R"({"type":"response.output_item.done","output_index":0,"item":{"type":"reasoning","id":"rs",)"
           R"("summary":[{"text":"a"},{"text":""},{"text":"b"}]}})",
           R"({"type":"response.output_item.added","output_index":1,"item":{"type":"message","id":"msg_1","phase":"final"}})",
           R"({"type":"response.output_text.delta","output_index":1,"delta":"Hel"})",
           R"({"type":"response.output_item.done","output_index":1,"item":{"type":"message","id":"msg_1",)"
           R"("phase":"final","content":[{"type":"output_text","text":"Hello"}]}})",
           R"({"type":"response.output_item.added","output_index":2,"item":{"type":"function_call","id":"fc_1","call_id":"c1","name":"f"}})",
           R"({"type":"response.function_call_arguments.delta","output_index":2,"delta":"{\"q\""})",
           R"({"type":"response.output_item.done","output_index":2,"item":{"type":"function_call","id":"fc_1",)"
           R"("call_id":"c1","name":"f","arguments":"{\"q\":2}"}})",
           R"({"type":"response.completed","response":{"status":"incomplete","usage":{"input_tokens":10,)"
           R"("output_tokens":5,"input_tokens_details":{"cached_tokens":4}}}})"}),
      "{\"type\":\"thinking_start\",\"contentIndex\":0}\n"
      "{\"type\":\"thinking_delta\",\"contentIndex\":0,\"delta\":\"a\\n\\nb\"}\n"
      "{\"type\":\"thinking_end\",\"contentIndex\":0,\"contentSignature\":"
      "\"{\\\"type\\\":\\\"reasoning\\\",\\\"id\\\":\\\"rs\\\",\\\"summary\\\":[{\\\"text\\\":\\\"a\\\"},"
      "{\\\"text\\\":\\\"\\\"},{\\\"text\\\":\\\"b\\\"}]}\"}\n"
      "{\"type\":\"text_start\",\"contentIndex\":1}\n"
      "{\"type\":\"text_delta\",\"contentIndex\":1,\"delta\":\"Hel\"}\n"
      "{\"type\":\"text_delta\",\"contentIndex\":1,\"delta\":\"lo\"}\n"
      "{\"type\":\"text_end\",\"contentIndex\":1,\"contentSignature\":"
      "\"{\\\"v\\\":1,\\\"id\\\":\\\"msg_1\\\",\\\"phase\\\":\\\"final\\\"}\"}\n"
      "{\"type\":\"toolcall_start\",\"contentIndex\":2,\"id\":\"c1|fc_1\",\"toolName\":\"f\"}\n"
      "{\"type\":\"toolcall_delta\",\"contentIndex\":2,\"delta\":\"{\\\"q\\\"\"}\n"
      "{\"type\":\"toolcall_delta\",\"contentIndex\":2,\"delta\":\":2}\"}\n"
      "{\"type\":\"toolcall_end\",\"contentIndex\":2,\"toolCall\":{\"type\":\"toolCall\","
      "\"id\":\"c1|fc_1\",\"name\":\"f\",\"arguments\":{\"q\":2}}}\n"
      "{\"type\":\"done\",\"reason\":\"length\",\"usage\":" + USAGE_15 + "}\n=> done");
}

// The redacted block opens nothing, so deltas for it and for the unopened index 5 are dropped, and
// the thinking block at provider index 1 gets contentIndex 0. Signature pieces are joined to
// "s1s2". The tool block gets no stop of its own, yet is closed before done; its input from the
// start payload is not used, leaving {}. Here input_tokens excludes cached ones, so the total is 7
// + 12 + 2 = 21, with the last output count replacing the first. The tool call turns max_tokens
// into toolUse.
TEST(StreamParse, MessagesSignaturesUsageAndUnknownBlocks) {
  EXPECT_EQ(
      run(MESSAGES,
          {R"({"type":"message_start","message":{"usage":{"input_tokens":7,"output_tokens":1,"cache_read_input_tokens":2}}})",
           R"({"type":"content_block_start","index":0,"content_block":{"type":"redacted_thinking"}})",
           R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lost"}})",
           R"({"type":"content_block_delta","index":5,"delta":{"type":"text_delta","text":"lost"}})",
           R"({"type":"content_block_start","index":1,"content_block":{"type":"thinking"}})",
           R"({"type":"content_block_delta","index":1,"delta":{"type":"signature_delta","signature":"s1"}})",
           R"({"type":"content_block_delta","index":1,"delta":{"type":"signature_delta","signature":"s2"}})",
           R"({"type":"content_block_stop","index":1})",
           R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t","name":"f","input":{"ignored":1}}})",
           R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":0}})",
           R"({"type":"message_delta","delta":{},"usage":{"output_tokens":12}})",
           R"({"type":"message_stop"})", R"({"type":"never"})"}),
      "{\"type\":\"thinking_start\",\"contentIndex\":0}\n"
      "{\"type\":\"thinking_end\",\"contentIndex\":0,\"contentSignature\":\"s1s2\"}\n"
      "{\"type\":\"toolcall_start\",\"contentIndex\":1,\"id\":\"t\",\"toolName\":\"f\"}\n"
      "{\"type\":\"toolcall_end\",\"contentIndex\":1,\"toolCall\":{\"type\":\"toolCall\",\"id\":\"t\","
      "\"name\":\"f\",\"arguments\":{}}}\n"
      "{\"type\":\"done\",\"reason\":\"toolUse\",\"usage\":{\"input\":7,\"output\":12,\"cacheRead\":2,"
      "\"cacheWrite\":0,\"totalTokens\":21,\"cost\":{\"input\":0,\"output\":0,\"cacheRead\":0,"
      "\"cacheWrite\":0,\"total\":0}}}\n=> done");
}

// Blank arguments count as an empty object. Text that is valid JSON but no object, or that breaks
// off, still yields the end event, only without its toolCall.
TEST(StreamParse, ToolCallArgumentsThatAreBlankOrNoObject) {
  struct Case {
    std::string partial_json;  // as written inside the payload's JSON string
    std::string tool_call;     // the end event's toolCall arguments; empty: none
  };
  const std::vector<Case> cases = {
      {R"( \n\t\r)", "{}"},
      // Every Unicode white space counts, not only JSON's four.
      {R"(\u000b\u000c \u00a0\u2003)", "{}"},
      {R"({\"a\":1})", R"({"a":1})"},
      {R"( {\"a\":1} )", R"({"a":1})"},
      {"[1]", ""},
      {R"({\"a\")", ""},
  };
  for (const auto& c : cases) {
    // The fragment is pasted unescaped into the payload's JSON string, so its escapes are decoded
    // by the payload parse: \n in the table reaches the argument parser as a real line break.
    const std::string got =
        run(MESSAGES,
            {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"f"}})",
             R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":")" +
                 c.partial_json + R"("}})",
             R"({"type":"content_block_stop","index":0})", R"({"type":"message_stop"})"});
    // The done event follows this one, so the line is cut at its own line break before comparing.
    const auto end = got.find(R"({"type":"toolcall_end")");
    ASSERT_NE(end, std::string::npos) << got;
    const std::string line = got.substr(end, got.find('\n', end) - end);
    if (c.tool_call.empty())
      EXPECT_EQ(line, R"({"type":"toolcall_end","contentIndex":0})") << c.partial_json;
    else
      EXPECT_EQ(line, R"({"type":"toolcall_end","contentIndex":0,"toolCall":{"type":"toolCall",)"
                      R"("id":"t","name":"f","arguments":)" + c.tool_call + "}}")
          << c.partial_json;
  }
}

TEST(StreamParse, UsageClampsAndTotals) {
  // The negative count is raised to 0 before adding, so the total is 0 + 5 + 4 + 0 = 9 and not 7.
  // A total of 0 means it is to be computed.
  const auto u = make_usage(-2, 5, 4, 0, 0);
  EXPECT_EQ(core::to_json_text(u.at("input")), "0");
  EXPECT_EQ(core::to_json_text(u.at("totalTokens")), "9");
  // A total that was given is kept even where the parts add up to something else, here 15.
  EXPECT_EQ(core::to_json_text(make_usage(6, 5, 4, 0, 20).at("totalTokens")), "20");
}

}  // namespace
}  // namespace td::llm
