/*
 * Checks the provider call at three levels: the URL and refusal helpers directly,
 * stream_provider_call over HTTP against a FakeLlmProvider, and ProviderStreamDriver fed by hand.
 * The HTTP tests build a call with call_for, pass it to run, which collects the frames and the
 * requests seen, and compare the frames through summary, a one-line text of the events. The driver
 * tests need no server and compare whole batches byte for byte, because there the grouping of
 * frames matters as well as their order.
 */
#include "td-llm/provider_call.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-core/json_write.hpp"
#include "testing/fake_llm_provider.hpp"
#include "testing/llm_frames.hpp"

namespace td::llm {
namespace {

namespace json = boost::json;
using testing::StreamAnswer;

// The chat completions and responses bases already contain /v1, because the version is added for
// messages alone. The doubled slash shows that every trailing slash is trimmed, not just one.
TEST(ProviderEndpoint, TrimsSlashesAndFindsTheVersion) {
  EXPECT_EQ(provider_endpoint_url("https://h/v1//", ProviderProtocol::messages),
            "https://h/v1/messages");
  EXPECT_EQ(provider_endpoint_url("https://h", ProviderProtocol::messages),
            "https://h/v1/messages");
  EXPECT_EQ(provider_endpoint_url("https://h/api/", ProviderProtocol::messages),
            "https://h/api/v1/messages");
  EXPECT_EQ(provider_endpoint_url("https://h/v1//", ProviderProtocol::chat_completions),
            "https://h/v1/chat/completions");
  EXPECT_EQ(provider_endpoint_url("https://h/v1", ProviderProtocol::responses),
            "https://h/v1/responses");
}

TEST(ProviderEndpoint, ARefusalsTextIsCutBetweenCharacters) {
  // The two-byte character starts at offset 32767, so its second byte would be number 32769 and
  // falls outside the limit of 32768. The whole character is dropped, which leaves the 32767
  // letters.
  const std::string body = std::string(32767, 'a') + "\xc3\xa9" + "more";
  EXPECT_EQ(provider_status_message(500, body), "provider answered 500: " + std::string(32767, 'a'));
  // The byte 0xff cannot occur in UTF-8 and comes out as U+FFFD, the three bytes ef bf bd.
  EXPECT_EQ(provider_status_message(500, "x\xffy"), "provider answered 500: x\xef\xbf\xbdy");
}

TEST(ProviderEndpoint, RefusalThatAsksForResponses) {
  // Type, param and path are in mixed case to show that the comparison ignores case in all three.
  // The negative checks below spoil one thing at a time: the status, the JSON itself, the param,
  // the message, and last the enclosing "error" object.
  const std::string asks =
      R"({"error":{"type":"Invalid_Request_Error","param":"REASONING_EFFORT",)"
      R"("message":"Use /V1/Responses for this model"}})";
  EXPECT_TRUE(wants_responses_api(400, asks));
  EXPECT_FALSE(wants_responses_api(422, asks));
  EXPECT_FALSE(wants_responses_api(400, "<html>"));
  EXPECT_FALSE(wants_responses_api(
      400, R"({"error":{"type":"invalid_request_error","param":"model","message":"/v1/responses"}})"));
  EXPECT_FALSE(wants_responses_api(
      400, R"({"error":{"type":"invalid_request_error","param":"reasoning_effort","message":"no"}})"));
  EXPECT_FALSE(wants_responses_api(400, R"({"type":"invalid_request_error"})"));
}

// The frames' events in short: the type, then the delta or the message.
std::string summary(const std::vector<std::string>& frames) {
  std::string out;
  for (const auto& f : frames) {
    EXPECT_TRUE(f.starts_with("data: ") && f.ends_with("\n\n")) << f;
    // Skips the six bytes of "data: "; the two newlines at the end are whitespace to the JSON
    // parser.
    const json::value e = json::parse(std::string_view(f).substr(6));
    out += e.at("type").as_string().c_str();
    if (const auto* d = e.as_object().if_contains("delta")) out += "(" + std::string(d->as_string()) + ")";
    if (const auto* m = e.as_object().if_contains("errorMessage")) out += "(" + std::string(m->as_string()) + ")";
    // The arguments are printed as JSON right behind the type, so a finished tool call reads
    // toolcall_end{"q":"x"} without parentheses.
    if (const auto* t = e.as_object().if_contains("toolCall"))
      out += core::to_json_text(t->at("arguments"));
    // A reason on an event of another type is left out of the text, so expected strings for errors
    // need to name just the message.
    if (const auto* r = e.as_object().if_contains("reason"); r && e.at("type") == "done")
      out += "(" + std::string(r->as_string()) + ")";
    // Each event ends in a blank, also the last one, which is why the expected strings end in one
    // too.
    out += " ";
  }
  return out;
}

// What came out at both ends of one call: the frames that the sink accepted and the requests that
// the provider received.
struct CallRun {
  std::vector<std::string> frames;
  std::vector<testing::SeenRequest> requests;
};

// The base URL ends in a slash on purpose, so the path checks cover the trimming as well. The two
// protocol settings are passed separately, because a test needs them to contradict each other.
ProviderCall call_for(const testing::FakeLlmProvider& provider, bool anthropic,
                      std::string model_protocol) {
  ProviderCall call;
  call.anthropic = anthropic;
  call.model_protocol = std::move(model_protocol);
  call.target.base_url = provider.url("/v1/");
  call.target.api_key = "sk-test";
  call.target.id = "m1";
  call.target.thinking = "medium";
  call.request.system_prompt = "be kind";
  call.request.messages.push_back(json::parse(R"({"role":"user","content":"hi"})"));
  call.tenant_instructions = "short answers";
  return call;
}

// Runs one call to its end and splits the batches back into frames. The requests are read after
// stream_provider_call has returned, when a possible second attempt is over too.
CallRun run(testing::FakeLlmProvider& provider, const ProviderCall& call, std::size_t take = SIZE_MAX) {
  auto client = core::HttpClient::create({});
  EXPECT_TRUE(client.has_value());
  CallRun r;
  // Takes frames until it holds `take`, then refuses.
  stream_provider_call(*client, call, [&](std::string batch) {
    // A batch that fills the quota exactly is still accepted, and the refusal comes with the next
    // one. A batch that goes beyond it is refused halfway, with its first frames kept: with take
    // at 2, a batch of three leaves two frames.
    if (r.frames.size() >= take) return false;
    std::vector<std::string> frames;
    EXPECT_TRUE(testing::split_frames(batch, frames)) << batch;
    for (auto& f : frames) {
      if (r.frames.size() >= take) return false;
      r.frames.push_back(std::move(f));
    }
    return true;
  });
  r.requests = provider.requests();
  return r;
}

// What the sample stream of the Responses protocol gives: each block ends before the next begins,
// and the tool arguments arrive in a single delta.
const std::string WHOLE_ANSWER =
    "thinking_start thinking_delta(Let me think) thinking_end text_start text_delta(Hello, ) "
    "text_delta(w\xc3\xb6rld) text_end toolcall_start toolcall_delta({\"q\":\"x\"}) "
    "toolcall_end{\"q\":\"x\"} done(toolUse) ";

TEST(ProviderCall, EachProtocolAgainstAStreamCutAtAwkwardPlaces) {
  // Each row pairs the settings of a call with the sample stream of the protocol they should lead
  // to, the path expected in the request and the events expected from the stream.
  struct Case {
    std::string name;
    bool anthropic;
    std::string model_protocol;
    std::string stream;
    std::string path;
    std::string expected;
  };
  // For chat completions the blocks stay open until the stream finishes, so the three end events
  // come together just before done. The arguments arrive as {"q": and "x"}, and toolcall_end
  // carries them joined.
  const std::string chat_expected =
      "thinking_start thinking_delta(Let me think) text_start text_delta(Hello, ) "
      "text_delta(w\xc3\xb6rld) toolcall_start toolcall_delta({\"q\":) toolcall_delta(\"x\"}) "
      "text_end thinking_end toolcall_end{\"q\":\"x\"} done(toolUse) ";
  // The last row sets anthropic together with "chat-completions" and still expects /v1/messages,
  // since the provider's kind takes precedence over the model's protocol.
  const std::vector<Case> cases = {
      {"chat", false, "auto", testing::chat_completions_stream_text(), "/v1/chat/completions",
       chat_expected},
      {"responses", false, "responses", testing::responses_stream_text(), "/v1/responses",
       WHOLE_ANSWER},
      {"messages", true, "chat-completions", testing::messages_stream_text(), "/v1/messages",
       "thinking_start thinking_delta(Let me think) thinking_end text_start text_delta(Hello, ) "
       "text_delta(w\xc3\xb6rld) text_end toolcall_start toolcall_delta({\"q\":) "
       "toolcall_delta(\"x\"}) toolcall_end{\"q\":\"x\"} done(toolUse) "},
  };
  for (const auto& c : cases) {
    // A new provider for each row, so that its list of requests holds nothing from the row before.
    testing::FakeLlmProvider provider;
    provider.set_answers({StreamAnswer{.chunks = testing::awkward_chunks(c.stream)}});
    const CallRun r = run(provider, call_for(provider, c.anthropic, c.model_protocol));
    EXPECT_EQ(summary(r.frames), c.expected) << c.name;
    // Has to be an ASSERT: with no request recorded, the access to requests[0] below would be out
    // of range.
    ASSERT_EQ(r.requests.size(), 1u) << c.name;
    const auto& seen = r.requests[0];
    EXPECT_EQ(seen.target, c.path) << c.name;
    EXPECT_EQ(seen.headers.at("accept"), "text/event-stream");
    EXPECT_EQ(seen.headers.at("content-type"), "application/json");
    const json::value body = json::parse(seen.body);
    EXPECT_EQ(body.at("model"), "m1");
    EXPECT_EQ(body.at("stream"), true);
    if (c.anthropic) {
      EXPECT_EQ(seen.headers.at("anthropic-version"), "2023-06-01");
      EXPECT_EQ(seen.headers.at("x-api-key"), "sk-test");
      EXPECT_FALSE(seen.headers.contains("authorization"));
      // For messages, the system prompt and the tenant's instructions are expected in one "system"
      // text, with a heading between them.
      EXPECT_EQ(body.at("system"), "be kind\n\n## Tenant instructions\nshort answers");
    } else {
      EXPECT_EQ(seen.headers.at("authorization"), "Bearer sk-test");
      EXPECT_FALSE(seen.headers.contains("x-api-key"));
    }
    // The usage of the provider reaches the done event.
    const json::value done = json::parse(std::string_view(r.frames.back()).substr(6));
    EXPECT_EQ(done.at("usage").at("totalTokens"), 15) << c.name;
  }
}

TEST(ProviderCall, OneChunkPerByteGivesTheSameEvents) {
  testing::FakeLlmProvider provider;
  const std::string stream = testing::responses_stream_text();
  std::vector<std::size_t> every;
  // Cuts at every offset from 1 to size - 1; offset 0 would add an empty chunk. A stream of 5
  // bytes gets the cuts 1, 2, 3 and 4 and so five chunks, which means that lines, JSON tokens and
  // event ends are all broken apart.
  for (std::size_t i = 1; i < stream.size(); ++i) every.push_back(i);
  provider.set_answers({StreamAnswer{.chunks = testing::cut_at(stream, every)}});
  EXPECT_EQ(summary(run(provider, call_for(provider, false, "responses")).frames), WHOLE_ANSWER);
}

TEST(ProviderCall, RefusalsAndBrokenStreams) {
  const std::string long_page = "<html>" + std::string(40000, 'x');
  const std::string asks_responses =
      R"({"error":{"type":"invalid_request_error","param":"reasoning_effort",)"
      R"("message":"This model is only supported in v1/responses, use /v1/responses"}})";
  // The answers are meant for successive requests, and paths lists the requests expected, so it
  // also fixes how many there are: one path means no retry.
  struct Case {
    std::string name;
    std::string model_protocol;
    std::vector<StreamAnswer> answers;
    std::string expected;
    std::vector<std::string> paths;
  };
  // Where an expected text stops after a colon, the rest is an error text from the HTTP client or
  // the JSON parser that the test leaves open. The row "refused and cut off" expects nothing
  // behind "502: ", because the part of the page that did arrive is discarded.
  const std::vector<Case> cases = {
      {"unauthorized", "auto", {StreamAnswer{.status = 401, .chunks = {R"({"error":"bad key"})"}}},
       R"(error(provider answered 401: {"error":"bad key"}) )", {"/v1/chat/completions"}},
      {"rate limit", "auto",
       {StreamAnswer{.status = 429, .content_type = "application/json",
                     .chunks = {R"({"error":{"type":"rate_limit_error"}})"}}},
       R"(error(provider answered 429: {"error":{"type":"rate_limit_error"}}) )",
       {"/v1/chat/completions"}},
      {"retried on responses", "auto",
       {StreamAnswer{.status = 400, .chunks = {asks_responses}},
        StreamAnswer{.chunks = {testing::responses_stream_text()}}},
       WHOLE_ANSWER, {"/v1/chat/completions", "/v1/responses"}},
      {"retried once only", "auto",
       {StreamAnswer{.status = 400, .chunks = {asks_responses}},
        StreamAnswer{.status = 400, .chunks = {asks_responses}}},
       "error(provider answered 400: " + asks_responses + ") ",
       {"/v1/chat/completions", "/v1/responses"}},
      {"not retried for a fixed protocol", "chat-completions",
       {StreamAnswer{.status = 400, .chunks = {asks_responses}}},
       "error(provider answered 400: " + asks_responses + ") ", {"/v1/chat/completions"}},
      {"cut off", "auto",
       {StreamAnswer{.chunks = {"data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n"},
                     .cut_off = true}},
       "text_start text_delta(Hi) error(reading the provider stream: ", {"/v1/chat/completions"}},
      {"cut off before its first byte", "auto", {StreamAnswer{.cut_off = true}},
       "error(reading the provider stream: ", {"/v1/chat/completions"}},
      {"refused and cut off", "chat-completions",
       {StreamAnswer{.status = 502, .chunks = {"<html>bad gate"}, .cut_off = true}},
       "error(provider answered 502: ) ", {"/v1/chat/completions"}},
      {"ends unfinished", "auto",
       {StreamAnswer{.chunks = {"data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n"}}},
       "text_start text_delta(Hi) error(the provider stream ended before it finished) ",
       {"/v1/chat/completions"}},
      {"malformed event", "auto",
       {StreamAnswer{.chunks = {"data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\ndata: {oops\n\n"
                                "data: {\"choices\":[{\"delta\":{\"content\":\"never\"}}]}\n\n"}}},
       "text_start text_delta(Hi) error(invalid provider stream event: ", {"/v1/chat/completions"}},
      {"provider error mid-stream", "auto",
       {StreamAnswer{.chunks = {"data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n",
                                "data: {\"error\":{\"message\":\"overloaded\"}}\n\n"}}},
       "text_start text_delta(Hi) error(upstream error: overloaded) ", {"/v1/chat/completions"}},
  };
  for (const auto& c : cases) {
    testing::FakeLlmProvider provider;
    provider.set_answers(c.answers);
    const CallRun r = run(provider, call_for(provider, false, c.model_protocol));
    // Compares the beginning alone, to allow for those open error texts; a row with a complete
    // text would therefore not notice additional events after it.
    EXPECT_TRUE(summary(r.frames).starts_with(c.expected)) << c.name << ": " << summary(r.frames);
    std::vector<std::string> paths;
    for (const auto& seen : r.requests) paths.push_back(seen.target);
    EXPECT_EQ(paths, c.paths) << c.name;
    // The error event, when there is one, is the last frame and the only one.
    std::size_t errors = 0;
    // The comparison adds 0 or 1 for each frame. The limit below is "at most one" because the
    // successful retry has no error event at all.
    for (const auto& f : r.frames) errors += f.find("\"type\":\"error\"") != std::string::npos;
    EXPECT_LE(errors, 1u) << c.name;
  }

  testing::FakeLlmProvider provider;
  // The page has 40006 bytes, all ASCII, so the cut falls exactly on 32768. With the 23 bytes of
  // "provider answered 401: " in front, the message is 32791 bytes long.
  provider.set_answers({StreamAnswer{.status = 401, .chunks = {long_page}}});
  const CallRun r = run(provider, call_for(provider, false, "auto"));
  ASSERT_EQ(r.frames.size(), 1u);
  const json::value e = json::parse(std::string_view(r.frames[0]).substr(6));
  EXPECT_EQ(e.at("errorMessage").as_string().size(), std::string("provider answered 401: ").size() + 32768);
}

TEST(ProviderCall, WithoutAKeyNoCredentialIsSent) {
  testing::FakeLlmProvider provider;
  provider.set_answers({StreamAnswer{.chunks = {testing::messages_stream_text()}}});
  auto call = call_for(provider, true, "messages");
  // Removing the key must drop x-api-key without putting an authorization header in its place,
  // while anthropic-version is sent regardless.
  call.target.api_key.reset();
  const CallRun r = run(provider, call);
  ASSERT_EQ(r.requests.size(), 1u);
  EXPECT_FALSE(r.requests[0].headers.contains("x-api-key"));
  EXPECT_FALSE(r.requests[0].headers.contains("authorization"));
  EXPECT_EQ(r.requests[0].headers.at("anthropic-version"), "2023-06-01");
}

TEST(ProviderCall, ARequestThatCannotBeSentFails) {
  testing::FakeLlmProvider provider;
  auto call = call_for(provider, false, "auto");
  // The fake provider serves just to build the call; the address is then replaced by a loopback
  // port on which nothing is expected to listen. Connecting fails before any status arrives, which
  // leads to the "provider request failed" text and not to "provider answered".
  call.target.base_url = "http://127.0.0.1:1/v1";
  const CallRun r = run(provider, call);
  EXPECT_TRUE(summary(r.frames).starts_with("error(provider request failed: ")) << summary(r.frames);
}

TEST(ProviderCall, AClosedSinkStopsTheCallWithoutAnError) {
  testing::FakeLlmProvider provider;
  provider.set_answers({StreamAnswer{.chunks = testing::awkward_chunks(testing::messages_stream_text())}});
  // The sink accepts two frames and then refuses. The driver counts as finished from then on, so
  // the read that was broken off must not turn into an error event.
  const CallRun r = run(provider, call_for(provider, true, "messages"), 2);
  EXPECT_EQ(r.frames.size(), 2u);
  for (const auto& f : r.frames) EXPECT_EQ(f.find("\"error\""), std::string::npos);
}

TEST(ProviderStreamDriver, AFrameACopy) {
  ProviderStreamDriver driver(ProviderProtocol::chat_completions);
  std::vector<std::string> frames;
  const FrameBatchSink sink = [&](std::string batch) {
    EXPECT_TRUE(testing::split_frames(batch, frames)) << batch;
    return true;
  };
  EXPECT_TRUE(driver.feed("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n", sink));
  // The first delta opens a text block, so one event gives two frames, text_start and text_delta.
  EXPECT_EQ(frames.size(), 2u);
  // The event behind [DONE] sits in the same chunk and must not be read: "b" is missing from the
  // summary below. The block still open is closed before done.
  EXPECT_FALSE(driver.feed("data: [DONE]\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n", sink));
  EXPECT_TRUE(driver.finished());
  EXPECT_EQ(summary(frames), "text_start text_delta(a) text_end done(stop) ");
  // Holds because split_frames adds to the vector across calls: two frames from the first chunk
  // and two from the second.
  EXPECT_EQ(driver.frames(), frames.size());
}

// Each chunk's frames reach the sink together as one batch: exactly the
// frames of the events it completes, in their order. A chunk that
// completes none gives no batch.
TEST(ProviderStreamDriver, OneBatchPerChunkThatCompletesEvents) {
  // Builds provider events around a given delta, while frame below builds the output. Both are
  // written out as exact text, so a different order of JSON keys in the output would fail the
  // test.
  const auto event = [](std::string_view delta) {
    return "data: {\"choices\":[{\"delta\":" + std::string(delta) + "}]}\n\n";
  };
  const std::string a = event(R"({"content":"a"})");
  const std::string b = event(R"({"content":"b"})");
  const std::string hm = event(R"({"reasoning_content":"hm"})");
  const auto frame = [](std::string_view json) { return "data: " + std::string(json) + "\n\n"; };
  const std::string text_start = frame(R"({"type":"text_start","contentIndex":0})");
  const std::string delta_a = frame(R"({"type":"text_delta","contentIndex":0,"delta":"a"})");
  const std::string delta_b = frame(R"({"type":"text_delta","contentIndex":0,"delta":"b"})");
  const std::string text_end = frame(R"({"type":"text_end","contentIndex":0})");
  // These streams carry no usage of their own, so the done event is expected with the empty one.
  const std::string done =
      frame(R"({"type":"done","reason":"stop","usage":)" + core::to_json_text(empty_usage()) + "}");
  // Since an empty chunk stands for the end of the body, a row cannot feed an empty chunk to the
  // driver.
  struct Step {
    std::string chunk;                 // fed in; empty for the end of the body
    std::vector<std::string> batches;  // what the sink takes for it
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // In the first row, b has 47 bytes and is cut after 9 and after 29. The middle piece completes
  // nothing and gives no batch; the third completes b and begins hm with three bytes. The
  // finish_reason event gives no frame by itself: the closing frames come with the end of the
  // body. In the second row, text_start still has contentIndex 0, so the ignored events have not
  // used up an index.
  const std::vector<Case> cases = {
      {"several events in one chunk, then one cut across three",
       {{a + b + b.substr(0, 9), {text_start + delta_a + delta_b}},
        {b.substr(9, 20), {}},
        {b.substr(29) + hm.substr(0, 3), {delta_b}},
        {hm.substr(3),
         {frame(R"({"type":"thinking_start","contentIndex":1})") +
          frame(R"({"type":"thinking_delta","contentIndex":1,"delta":"hm"})")}},
        {R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})" "\n\n", {}},
        {"", {text_end + frame(R"({"type":"thinking_end","contentIndex":1})") + done}}}},
      {"comments, unknown events and a delta without text make no frame",
       {{": keep-alive\n\nevent: ping\ndata: {\"choices\":[]}\n\n" + event("{}"), {}},
        {a, {text_start + delta_a}}}},
      {"the provider's end within a chunk closes the stream in the same batch",
       {{a + "data: [DONE]\n\n" + b, {text_start + delta_a + text_end + done}}}},
  };
  for (const auto& c : cases) {
    ProviderStreamDriver driver(ProviderProtocol::chat_completions);
    std::vector<std::string> got;
    std::vector<std::string> frames;
    const FrameBatchSink sink = [&](std::string batch) {
      EXPECT_TRUE(testing::split_frames(batch, frames)) << batch;
      got.push_back(std::move(batch));
      return true;
    };
    for (const auto& step : c.steps) {
      // Cleared for each step, as batches are compared step by step, whereas frames grows over the
      // whole row to be compared with the driver's own count.
      got.clear();
      if (step.chunk.empty()) driver.end(sink);
      else driver.feed(step.chunk, sink);
      EXPECT_EQ(got, step.batches) << c.name << ": " << step.chunk;
    }
    EXPECT_EQ(driver.frames(), frames.size()) << c.name;
  }

  // A broken event ends the chunk's batch with the error frame.
  ProviderStreamDriver driver(ProviderProtocol::chat_completions);
  std::vector<std::string> got;
  // The broken event stands between two good ones. The frames of a and the error frame are
  // expected in one batch, three frames together, and b is no longer read.
  EXPECT_FALSE(driver.feed(a + "data: {oops\n\n" + b, [&](std::string batch) {
    got.push_back(std::move(batch));
    return true;
  }));
  ASSERT_EQ(got.size(), 1u);
  std::vector<std::string> frames;
  ASSERT_TRUE(testing::split_frames(got[0], frames)) << got[0];
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0] + frames[1], text_start + delta_a);
  // Just the beginning is compared, as the message contains details of the parse error.
  EXPECT_TRUE(frames[2].starts_with(R"(data: {"type":"error")")) << frames[2];
  EXPECT_EQ(driver.frames(), 3u);
}

}  // namespace
}  // namespace td::llm
