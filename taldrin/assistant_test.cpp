// The assistant's providers, models and model stream through the real
// `taldrin serve`: the administrator saves a provider of each protocol
// (stand-ins on loopback) with its key, lists the models, and streams an
// answer from each, the chat-completions one after the provider asked for
// the Responses endpoint.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "testing/api_app.hpp"
#include "testing/fake_llm_provider.hpp"
#include "testing/server_process.hpp"
#include "testing/sign_in.hpp"
#include "testing/taldrin_program.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
namespace json = boost::json;

// The types of a stream's events, and the message of an error.
std::string event_types(const std::string& body) {
  // Each type is followed by a space, also the last one, so a stream of two events reads "start
  // done ". An error adds its message: "error(text) ".
  std::string out;
  std::size_t at = 0;
  while (at < body.size()) {
    const auto end = body.find("\n\n", at);
    // Events are separated by a blank line and start with "data: ", six characters. Anything else,
    // also an event cut off before its blank line, ends the scan with a marker, so that a
    // comparison fails and still shows what came before.
    if (end == std::string::npos || body.compare(at, 6, "data: ") != 0) return out + "<garbled>";
    const auto e = json::parse(std::string_view(body).substr(at + 6, end - at - 6));
    out += e.at("type").as_string().c_str();
    if (const auto* m = e.as_object().if_contains("errorMessage"))
      out += "(" + std::string(m->as_string()) + ")";
    out += " ";
    at = end + 2;
  }
  return out;
}

class AssistantServed : public ProgramTest {};

TEST_F(AssistantServed, ProvidersModelsAndStreams) {
  FakeLlmProvider openai;
  FakeLlmProvider anthropic;
  const std::string asks_responses =
      R"({"error":{"type":"invalid_request_error","param":"reasoning_effort",)"
      R"("message":"use /v1/responses for this model"}})";
  // Plays both OpenAI endpoints. The key is checked first; then the Responses endpoint streams,
  // and on the other path the model "reasoner" is refused with a message naming /v1/responses,
  // which has to make the server ask again there.
  openai.set_handler([&](const SeenRequest& seen) {
    if (seen.headers.at("authorization") != "Bearer sk-openai")
      return StreamAnswer{.status = 401, .chunks = {R"({"error":"bad key"})"}};
    if (seen.target == "/v1/responses")
      return StreamAnswer{.chunks = awkward_chunks(responses_stream_text())};
    const auto body = json::parse(seen.body);
    if (body.at("model") == "reasoner") return StreamAnswer{.status = 400, .chunks = {asks_responses}};
    return StreamAnswer{.chunks = awkward_chunks(chat_completions_stream_text())};
  });
  anthropic.set_handler([](const SeenRequest& seen) {
    // A request with another version gets a 400 instead of a stream, so the event comparison for
    // claude/sonnet would fail.
    if (seen.headers.at("anthropic-version") != "2023-06-01")
      return StreamAnswer{.status = 400, .chunks = {"{}"}};
    return StreamAnswer{.chunks = awkward_chunks(messages_stream_text())};
  });

  auto db = migrated_database();
  const auto management = free_loopback_port();
  // Loopback is reachable here; 192.0.2.0/24 stands for a denied network.
  ASSERT_NO_FATAL_FAILURE(serve(db, management, 0, "[egress]\ndeny = [\"192.0.2.0/24\"]\nown_networks = false\n"));
  const AdminSession session(management);
  ASSERT_TRUE(session.ok());
  const auto ask = [&](std::string method, std::string_view path, std::string body = {}) {
    return session.ask(std::move(method), path, std::move(body));
  };

  // The base URL ends in a slash here and has none when the provider is saved again below; the
  // paths checked after the streams show no doubled slash.
  const std::string providers =
      R"({"items":[{"name":"openai","kind":"openai-compatible","base_url":")" + openai.url("/v1/") +
      R"(","api_key":"sk-openai","models":[{"id":"gpt","thinking":"medium"},{"id":"reasoner","thinking":"high"}]},)"
      R"({"name":"claude","kind":"anthropic","base_url":")" + anthropic.url() +
      R"(","api_key":"sk-anthropic","models":[{"id":"sonnet","thinking":"low"}]}]})";
  auto saved = ask("PUT", "/api/v1/assistant/providers", providers);
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string tag = saved.header("etag");
  // The tag includes its quotes: 26 characters are 24 between two quotes, the form of the made-up
  // stale tag below.
  EXPECT_EQ(tag.size(), 26u);
  EXPECT_EQ(saved.body.find("sk-"), std::string::npos);

  auto denied = ask("PUT", "/api/v1/assistant/providers",
                    R"({"items":[{"name":"x","kind":"anthropic","base_url":"http://192.0.2.9","models":[]}]})");
  EXPECT_EQ(denied.status, 422) << denied.body;
  EXPECT_NE(denied.body.find("assistant.egress"), std::string::npos);

  // The listing sent back with its tag is saved; a tag of another list is stale.
  auto listed = ask("GET", "/api/v1/assistant/providers");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body.find("sk-"), std::string::npos);
  const auto items = json::parse(listed.body).at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].at("api_key_set"), true);
  EXPECT_EQ(items[1].at("api_key_set"), true);
  // Sends the session's cookie and CSRF header itself, since `ask` has no way to add If-Match.
  const auto put_if = [&](const std::string& if_match, const std::string& body) {
    return http_fetch(session.url("/api/v1/assistant/providers"),
                      {.method = "PUT",
                       .headers = {session.who().cookie, session.who().csrf,
                                   "Content-Type: application/json", "If-Match: " + if_match},
                       .body = body});
  };
  // The listing has api_key_set in place of the key, so this save carries no key at all. The saved
  // ones must survive it: the streams below still reach the openai provider with "Bearer
  // sk-openai".
  auto kept = put_if(listed.header("etag"), listed.body);
  EXPECT_EQ(kept.status, 200) << kept.body;
  auto stale = put_if("\"000000000000000000000000\"", providers);
  EXPECT_EQ(stale.status, 412) << stale.body;
  EXPECT_NE(stale.body.find("If-Match did not match"), std::string::npos);

  auto models = ask("GET", "/api/v1/assistant/models");
  ASSERT_EQ(models.status, 200) << models.body;
  // Ids are provider and model joined by a slash. claude comes first although openai was saved
  // first.
  EXPECT_EQ(models.body,
            R"({"items":[{"id":"claude/sonnet","provider":"claude","thinking":"low","images":false},)"
            R"({"id":"openai/gpt","provider":"openai","thinking":"medium","images":false},)"
            R"({"id":"openai/reasoner","provider":"openai","thinking":"high","images":false}]})");

  // Begins with a comma because it continues the object that each request opens with its model;
  // its last brace closes that object.
  const std::string request =
      R"(,"context":{"systemPrompt":"You help.","messages":[{"role":"user","content":"hi"}],)"
      R"("tools":[{"name":"lookup","description":"Looks up","parameters":{"type":"object"}}]}})";
  struct Case {
    std::string model;
    std::string types;
  };
  // The expected order differs by protocol: for gpt the thinking and tool-call blocks close only
  // at the end, while reasoner, switched to the Responses endpoint, closes each block before the
  // next one starts.
  for (const Case& c : std::vector<Case>{
           {"openai/gpt",
            "start thinking_start thinking_delta text_start text_delta text_delta toolcall_start "
            "toolcall_delta toolcall_delta text_end thinking_end toolcall_end done "},
           {"openai/reasoner",
            "start thinking_start thinking_delta thinking_end text_start text_delta text_delta "
            "text_end toolcall_start toolcall_delta toolcall_end done "},
           {"claude/sonnet",
            "start thinking_start thinking_delta thinking_end text_start text_delta text_delta "
            "text_end toolcall_start toolcall_delta toolcall_delta toolcall_end done "}}) {
    auto streamed = ask("POST", "/api/v1/assistant/llm/stream", R"({"model":")" + c.model + "\"" + request);
    ASSERT_EQ(streamed.status, 200) << c.model << ": " << streamed.body;
    EXPECT_EQ(streamed.header("content-type"), "text/event-stream");
    EXPECT_TRUE(streamed.body.starts_with("data: {\"type\":\"start\"}\n\n")) << streamed.body;
    EXPECT_EQ(event_types(streamed.body), c.types) << c.model;
    // The done event carries the usage and the stop reason.
    const auto last = streamed.body.rfind("data: ");
    const auto done = json::parse(std::string_view(streamed.body).substr(last + 6));
    EXPECT_EQ(done.at("reason"), "toolUse") << c.model;
    EXPECT_EQ(done.at("usage").at("totalTokens"), 15) << c.model;
    // The two bytes of ö in UTF-8 must arrive whole, however the provider's chunks divided them.
    EXPECT_NE(streamed.body.find("w\xc3\xb6rld"), std::string::npos);
  }
  std::vector<std::string> paths;
  for (const auto& seen : openai.requests()) paths.push_back(seen.target);
  // gpt takes one request and reasoner two, the refused one and its repeat on the Responses
  // endpoint. Saving and listing sent the provider nothing.
  EXPECT_EQ(paths, (std::vector<std::string>{"/v1/chat/completions", "/v1/chat/completions",
                                             "/v1/responses"}));

  // A key the provider refuses ends the stream with the provider's answer.
  auto rekeyed = ask("PUT", "/api/v1/assistant/providers",
                     R"({"items":[{"name":"openai","kind":"openai-compatible","base_url":")" +
                         openai.url("/v1") + R"(","api_key":"sk-wrong","models":[{"id":"gpt"}]}]})");
  ASSERT_EQ(rekeyed.status, 200) << rekeyed.body;
  auto unauthorized = ask("POST", "/api/v1/assistant/llm/stream", R"({"model":"openai/gpt"})");
  // The status stays 200 though the provider said 401: the failure travels as an event inside the
  // stream.
  ASSERT_EQ(unauthorized.status, 200);
  EXPECT_EQ(event_types(unauthorized.body),
            R"(start error(provider answered 401: {"error":"bad key"}) )");
  // The server's log never carries a key.
  EXPECT_EQ(server_->output().find("sk-"), std::string::npos);
}

}  // namespace
}  // namespace td::taldrin
