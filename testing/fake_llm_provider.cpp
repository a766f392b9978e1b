/*
 * Runs a scripted HTTP server that plays a language-model provider, and builds the event streams
 * it can send. Handlers and queued answers are written as StreamAnswer, and both routes pass
 * through one conversion to the server's own Answer. The three stream builders tell the same reply
 * in three wire formats: the reasoning "Let me think", the text "Hello, wörld", a call of lookup
 * with {"q":"x"}, and usage of 10 input and 5 output tokens. A stream can then be split at awkward
 * places to make the chunks of an answer, so that a parser's buffering is exercised.
 */
#include "testing/fake_llm_provider.hpp"

#include <algorithm>

namespace td::testing {

namespace {

// Takes the answer by value so that its content type and chunks can be moved out; the content type
// becomes the only header set here.
Answer streamed(StreamAnswer answer) {
  return Answer{.status = answer.status,
                .headers = {{"Content-Type", std::move(answer.content_type)}},
                .chunks = std::move(answer.chunks),
                .cut_off = answer.cut_off,
                .held_open = answer.held_open};
}

}  // namespace

// Installs the default handler at once, so a request that arrives before a test has set anything
// still gets a default StreamAnswer.
FakeLlmProvider::FakeLlmProvider() { set_handler(nullptr); }
FakeLlmProvider::~FakeLlmProvider() = default;

std::string FakeLlmProvider::url(std::string_view path) const { return server_.url(path); }

void FakeLlmProvider::set_handler(Handler handler) {
  // An empty handler is replaced before it is wrapped; calling an empty std::function would throw
  // bad_function_call while a request is being answered.
  if (!handler) handler = [](const SeenRequest&) { return StreamAnswer{}; };
  server_.set_handler([handler = std::move(handler)](const SeenRequest& request) {
    return streamed(handler(request));
  });
}

void FakeLlmProvider::set_answers(std::vector<StreamAnswer> answers) {
  std::vector<Answer> out;
  // The conversion happens here, up front, and keeps the order given.
  for (auto& answer : answers) out.push_back(streamed(std::move(answer)));
  server_.set_answers(std::move(out));
}

std::vector<SeenRequest> FakeLlmProvider::requests() const { return server_.requests(); }

// Joining the pieces always gives back the input, and no piece is empty. "abcdef" with offsets {4,
// 2, 2, 9} gives "ab", "cd", "ef": the offsets are sorted, the second 2 is skipped, and 9 is
// clamped to 6. Empty input gives no pieces.
std::vector<std::string> cut_at(std::string_view bytes, std::vector<std::size_t> offsets) {
  std::sort(offsets.begin(), offsets.end());
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t at : offsets) {
    at = std::min(at, bytes.size());
    // Skips offset 0 and repeats, which would otherwise add empty pieces.
    if (at <= from) continue;
    out.emplace_back(bytes.substr(from, at - from));
    from = at;
  }
  if (from < bytes.size()) out.emplace_back(bytes.substr(from));
  return out;
}

// "Hello, wörld" carries a two-byte sequence to cut inside.
std::string chat_completions_stream_text() {
  // The tool call's arguments come in two fragments, {"q": and "x"}, which are valid JSON only
  // once joined; the second is tied to the first by index alone. The escape \xb6 ends because "r"
  // is no hex digit; a letter from a to f there would be read into it.
  return "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"Let me think\"}}]}\n\n"
         "data: {\"choices\":[{\"delta\":{\"content\":\"Hello, \"}}]}\n\n"
         "data: {\"choices\":[{\"delta\":{\"content\":\"w\xc3\xb6rld\"}}]}\n\n"
         ": keep-alive\n\n"
         "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_1\","
         "\"function\":{\"name\":\"lookup\",\"arguments\":\"{\\\"q\\\":\"}}]}}]}\n\n"
         "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,"
         "\"function\":{\"arguments\":\"\\\"x\\\"}\"}}]}}]}\n\n"
         "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
         "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5,"
         "\"total_tokens\":15}}\n\n"
         "data: [DONE]\n\n";
}

// Items are told apart by output_index: 0 reasoning, 1 message, 2 function call. Each
// output_item.done repeats in full what the deltas brought, so a reader that appends both gets the
// text twice. Only the first event has an "event:" line; the others are named by "type" in their
// data.
std::string responses_stream_text() {
  return "event: response.output_item.added\n"
         "data: {\"type\":\"response.output_item.added\",\"output_index\":0,\"item\":"
         "{\"type\":\"reasoning\",\"id\":\"rs_1\"}}\n\n"
         "data: {\"type\":\"response.reasoning_summary_text.delta\",\"output_index\":0,"
         "\"delta\":\"Let me think\"}\n\n"
         "data: {\"type\":\"response.output_item.done\",\"output_index\":0,\"item\":"
         "{\"type\":\"reasoning\",\"id\":\"rs_1\",\"summary\":[{\"type\":\"summary_text\","
         "\"text\":\"Let me think\"}]}}\n\n"
         "data: {\"type\":\"response.output_item.added\",\"output_index\":1,\"item\":"
         "{\"type\":\"message\",\"id\":\"msg_1\"}}\n\n"
         "data: {\"type\":\"response.output_text.delta\",\"output_index\":1,"
         "\"delta\":\"Hello, \"}\n\n"
         "data: {\"type\":\"response.output_text.delta\",\"output_index\":1,"
         "\"delta\":\"w\xc3\xb6rld\"}\n\n"
         "data: {\"type\":\"response.output_item.done\",\"output_index\":1,\"item\":"
         "{\"type\":\"message\",\"id\":\"msg_1\",\"content\":[{\"type\":\"output_text\","
         "\"text\":\"Hello, w\xc3\xb6rld\"}]}}\n\n"
         "data: {\"type\":\"response.output_item.added\",\"output_index\":2,\"item\":"
         "{\"type\":\"function_call\",\"id\":\"fc_1\",\"call_id\":\"call_1\",\"name\":\"lookup\"}}\n\n"
         "data: {\"type\":\"response.function_call_arguments.delta\",\"output_index\":2,"
         "\"delta\":\"{\\\"q\\\":\\\"x\\\"}\"}\n\n"
         "data: {\"type\":\"response.output_item.done\",\"output_index\":2,\"item\":"
         "{\"type\":\"function_call\",\"id\":\"fc_1\",\"call_id\":\"call_1\",\"name\":\"lookup\","
         "\"arguments\":\"{\\\"q\\\":\\\"x\\\"}\"}}\n\n"
         "data: {\"type\":\"response.completed\",\"response\":{\"status\":\"completed\","
         "\"usage\":{\"input_tokens\":10,\"output_tokens\":5,\"total_tokens\":15}}}\n\n";
}

// The first event ends its lines with CRLF and the rest with LF, so a parser has to take both in
// one stream. Output tokens go from 1 in message_start to 5 in message_delta, and no total is
// sent.
std::string messages_stream_text() {
  return "event: message_start\r\n"
         "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":10,"
         "\"output_tokens\":1}}}\r\n\r\n"
         "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
         "{\"type\":\"thinking\",\"thinking\":\"\"}}\n\n"
         "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
         "{\"type\":\"thinking_delta\",\"thinking\":\"Let me think\"}}\n\n"
         "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
         "{\"type\":\"signature_delta\",\"signature\":\"sig\"}}\n\n"
         "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
         "data: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":"
         "{\"type\":\"text\",\"text\":\"\"}}\n\n"
         "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":"
         "{\"type\":\"text_delta\",\"text\":\"Hello, \"}}\n\n"
         "event: ping\ndata: {\"type\":\"ping\"}\n\n"
         "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":"
         "{\"type\":\"text_delta\",\"text\":\"w\xc3\xb6rld\"}}\n\n"
         "data: {\"type\":\"content_block_stop\",\"index\":1}\n\n"
         "data: {\"type\":\"content_block_start\",\"index\":2,\"content_block\":"
         "{\"type\":\"tool_use\",\"id\":\"toolu_1\",\"name\":\"lookup\",\"input\":{}}}\n\n"
         "data: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":"
         "{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"q\\\":\"}}\n\n"
         "data: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":"
         "{\"type\":\"input_json_delta\",\"partial_json\":\"\\\"x\\\"}\"}}\n\n"
         "data: {\"type\":\"content_block_stop\",\"index\":2}\n\n"
         "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"},"
         "\"usage\":{\"output_tokens\":5}}\n\n"
         "data: {\"type\":\"message_stop\"}\n\n";
}

// A landmark that isn't found adds no cut, so a stream with none of them comes back as a single
// piece.
std::vector<std::string> awkward_chunks(std::string_view stream) {
  std::vector<std::size_t> offsets;
  // Inside the first "data:".
  if (auto at = stream.find("data:"); at != std::string_view::npos) offsets.push_back(at + 3);
  // Inside the two-byte sequence.
  if (auto at = stream.find("\xc3\xb6"); at != std::string_view::npos) offsets.push_back(at + 1);
  // Between two events, and between the two line feeds that end one.
  if (auto at = stream.find("\n\n", stream.size() / 2); at != std::string_view::npos) {
    // For "a\n\nb" the cuts fall at 2 and 3, giving "a\n", "\n" and "b": the line feed that
    // completes the event arrives alone.
    offsets.push_back(at + 1);
    offsets.push_back(at + 2);
  }
  // The offsets are in order of search, not of position; cut_at sorts them.
  return cut_at(stream, offsets);
}

}  // namespace td::testing
