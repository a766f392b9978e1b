/*
 * Checks the provider request bodies as text. Messages and tools are written as JSON, put into an
 * LlmRequest or handed to one of the smaller builders, and the result is serialized and compared
 * with a literal. Because text is compared, the order of members, the escaping of arguments and
 * the absence of further members are pinned as well. The tables in loops look at single members
 * instead, so that a limit or a reasoning level can vary alone.
 */
#include "td-llm/request_body.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-core/json_write.hpp"

namespace td::llm {
namespace {

namespace json = boost::json;

json::value parse(std::string_view text) { return json::parse(text); }

// Copies each element out, since the parsed document ends with this call. The text must be a JSON
// array, as as_array throws on other kinds.
std::vector<json::value> messages(std::string_view array) {
  const json::value parsed = parse(array);
  std::vector<json::value> out;
  for (const auto& m : parsed.as_array()) out.push_back(m);
  return out;
}

std::string text(const json::value& v) { return core::to_json_text(v); }

LlmTarget target(bool images = true) {
  LlmTarget t;
  t.id = "m";
  t.images = images;
  return t;
}

constexpr std::string_view IMG = R"({"type":"image","data":"AAA","mimeType":"image/png"})";

TEST(ChatBody, KeepsTheLastThreePicturesAndSendsToolPicturesAfterTheRun) {
  LlmRequest request;
  // Six image parts, five of them with data: two in the user message, one in the result c1, two in
  // c2. The last three are those of the tool results, so the user's two turn into the omitted
  // note, and the part with empty data leaves nothing behind. The id c1|fc_1 is cut at the bar.
  request.messages = messages(std::string("[") +
      R"({"role":"user","content":[{"type":"text","text":"look"},)" + std::string(IMG) + "," +
      std::string(IMG) + R"(,{"type":"image","data":""}]},)" +
      R"({"role":"toolResult","toolCallId":"c1|fc_1","content":[)" + std::string(IMG) + R"(]},)" +
      R"({"role":"toolResult","toolCallId":"c2","toolName":"shot","content":[)" + std::string(IMG) +
      "," + std::string(IMG) + R"(]}])");
  const auto body = convert_conversation_for_provider(target(), request, std::nullopt,
                                                      ProviderProtocol::chat_completions);
  // The tool messages carry text alone; the kept pictures wait for one user message after the run,
  // so that nothing comes between c1 and c2.
  EXPECT_EQ(text(body.at("messages")),
            R"([{"role":"user","content":[{"type":"text","text":"look"},)"
            R"({"type":"text","text":"[earlier image omitted]"},)"
            R"({"type":"text","text":"[earlier image omitted]"}]},)"
            R"j({"role":"tool","tool_call_id":"c1","content":"(empty tool result)"},)j"
            R"j({"role":"tool","tool_call_id":"c2","content":"(empty tool result)","name":"shot"},)j"
            R"({"role":"user","content":[{"type":"text","text":"Images from the tool results above:"},)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAA"}},)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAA"}},)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAA"}}]}])");

  // Without image support no picture is kept, so the note goes into the tool message itself, on a
  // new line after its text.
  const auto blind = convert_conversation_for_provider(target(false), request, std::nullopt,
                                                       ProviderProtocol::chat_completions);
  EXPECT_EQ(text(blind.at("messages").as_array()[1]),
            R"j({"role":"tool","tool_call_id":"c1","content":"(empty tool result)\n)j"
            R"([image omitted: this model does not take images]"})");
  EXPECT_EQ(blind.at("messages").as_array().size(), 3u);
}

TEST(ChatBody, KeysLimitsAndReasoning) {
  LlmRequest request;
  request.system_prompt = "sys";
  request.temperature = 0.5;
  // The empty user text is sent as one space, the texts a and b are joined by a line feed although
  // a tool call stands between them, the id c|x is cut to c, and the message with the role other
  // is dropped.
  request.messages = messages(
      R"([{"role":"user","content":""},{"role":"assistant","content":[{"type":"text","text":"a"},)"
      R"({"type":"toolCall","id":"c|x","name":"f","arguments":{"k":1}},{"type":"text","text":"b"}]},)"
      R"({"role":"other","content":"x"}])");
  request.tools = messages(R"([{"name":"f"}])");
  // The smaller of the request's and the model's limit wins: 8000 against 4096 gives 4096.
  request.max_tokens = 8000;
  auto t = target();
  t.max_output_tokens = 4096;
  t.thinking = "xhigh";
  const auto body =
      convert_conversation_for_provider(t, request, std::nullopt, ProviderProtocol::chat_completions);
  EXPECT_EQ(text(body),
            R"({"model":"m","messages":[{"role":"system","content":"sys"},)"
            R"({"role":"user","content":" "},{"role":"assistant","content":"a\nb","tool_calls":[)"
            R"({"id":"c","type":"function","function":{"name":"f","arguments":"{\"k\":1}"}}]}],)"
            R"("tools":[{"type":"function","function":{"name":"f","description":"",)"
            R"("parameters":{"type":"object"}}}],"stream":true,"stream_options":{"include_usage":true},)"
            R"("temperature":0.5,"max_tokens":4096,"reasoning_effort":"high"})");

  struct Case {
    std::optional<std::string> model, request;
    std::optional<std::string> want;
  };
  // An off from the model or from the request gives none, in the second row against a model set to
  // medium. A request level alone adds nothing: with no level on the model, high is not sent.
  for (const Case& c : std::vector<Case>{{"off", std::nullopt, "none"},
                                         {"medium", "off", "none"},
                                         {std::nullopt, "high", std::nullopt},
                                         {"low", std::nullopt, "low"}}) {
    LlmRequest r;
    r.reasoning = c.request;
    auto tt = target();
    tt.thinking = c.model;
    const auto b = convert_conversation_for_provider(tt, r, std::nullopt,
                                                     ProviderProtocol::chat_completions);
    const auto* effort = b.if_contains("reasoning_effort");
    if (c.want)
      EXPECT_EQ(effort ? text(*effort) : "", "\"" + *c.want + "\"");
    else
      EXPECT_EQ(effort, nullptr);
  }
  LlmRequest small;
  small.max_tokens = 1000;
  auto limited = target();
  limited.max_output_tokens = 4096;
  EXPECT_EQ(convert_conversation_for_provider(limited, small, std::nullopt,
                                              ProviderProtocol::chat_completions)
                .at("max_tokens"),
            1000);
}

TEST(ToolDefinitions, DefaultsPerProtocol) {
  // Missing and null differ: a tool without parameters gets the empty object schema, while an
  // explicit null is passed on. The name 3 is no string and becomes empty, and the entry x, which
  // is no object, gets each default.
  const auto tools = messages(R"([{"name":"f"},{"name":3,"parameters":null},"x"])");
  EXPECT_EQ(text(json::value(responses_tool_definitions(tools))),
            R"([{"type":"function","name":"f","description":"","parameters":{"type":"object"}},)"
            R"({"type":"function","name":"","description":"","parameters":null},)"
            R"({"type":"function","name":"","description":"","parameters":{"type":"object"}}])");
  EXPECT_EQ(text(json::value(messages_tool_definitions(tools))),
            R"([{"name":"f","description":"","input_schema":{"type":"object"}},)"
            R"({"name":"","description":"","input_schema":null},)"
            R"({"name":"","description":"","input_schema":{"type":"object"}}])");
  // Nothing stands before the bar in |x, so the id is empty. Missing arguments become {}, an
  // explicit null becomes the text null.
  const auto parts = parse(R"([{"type":"toolCall","id":"|x","name":"g"},{"type":"toolCall","arguments":null}])");
  EXPECT_EQ(text(json::value(chat_tool_calls(parts.as_array()))),
            R"([{"id":"","type":"function","function":{"name":"g","arguments":"{}"}},)"
            R"({"id":"","type":"function","function":{"name":"","arguments":"null"}}])");
  const json::value content = parse(
      R"([{"type":"output_text","text":"a"},{"type":"refusal","refusal":"b"},{"type":"text","text":"c"}])");
  EXPECT_EQ(responses_message_text(&content), "ab");
}

TEST(ResponsesBody, ReplaysItemIdsAndCountsGeneratedOnes) {
  LlmRequest request;
  // Covers the sources of an item id. The signature nope is no JSON, so its text gets msg_0, and
  // the call without an id gets call_1: the number runs on across both kinds. A readable signature
  // gives its id and phase. In c9|fc_7 the bar parts the call id from the item id, but zz_7 is not
  // taken as an item id. The stored reasoning item is replayed; the one of type other is left out.
  request.messages = messages(
      R"([{"role":"assistant","content":[{"type":"text","text":"hi","textSignature":"nope"},)"
      R"({"type":"toolCall","name":"f"},)"
      R"({"type":"thinking","thinking":"t","thinkingSignature":"{\"type\":\"reasoning\",\"id\":\"rs_1\"}"},)"
      R"({"type":"thinking","thinking":"t","thinkingSignature":"{\"type\":\"other\"}"},)"
      R"({"type":"text","text":"x","textSignature":"{\"v\":1,\"id\":\"msg_abcdef\",\"phase\":\"final\"}"},)"
      R"({"type":"toolCall","id":"c9|fc_7","name":"g","arguments":{"a":1}},)"
      R"({"type":"toolCall","id":"c8|zz_7","name":"g"}]},)"
      R"({"role":"user","content":""},)"
      R"({"role":"toolResult","toolCallId":"c9|fc_7","content":"ok"}])");
  auto t = target();
  t.thinking = "xhigh";
  const auto body =
      convert_conversation_for_provider(t, request, std::string("inst"), ProviderProtocol::responses);
  EXPECT_EQ(text(body),
            R"({"model":"m","instructions":"## Tenant instructions\ninst","input":[)"
            R"({"type":"message","id":"msg_0","role":"assistant","status":"completed",)"
            R"("content":[{"type":"output_text","text":"hi","annotations":[]}]},)"
            R"({"type":"function_call","call_id":"call_1","name":"f","arguments":"{}"},)"
            R"({"type":"reasoning","id":"rs_1"},)"
            R"({"type":"message","id":"msg_abcdef","role":"assistant","status":"completed",)"
            R"("content":[{"type":"output_text","text":"x","annotations":[]}],"phase":"final"},)"
            R"({"type":"function_call","call_id":"c9","name":"g","arguments":"{\"a\":1}","id":"fc_7"},)"
            R"({"type":"function_call","call_id":"c8","name":"g","arguments":"{}"},)"
            R"({"role":"user","content":[{"type":"input_text","text":" "}]},)"
            R"({"type":"function_call_output","call_id":"c9","output":"ok"}],)"
            R"("stream":true,"store":false,"reasoning":{"effort":"high","summary":"auto"},)"
            R"("include":["reasoning.encrypted_content"]})");
  // Off leaves out both members here, where the chat body sends the effort none.
  t.thinking = "off";
  const auto off =
      convert_conversation_for_provider(t, request, std::nullopt, ProviderProtocol::responses);
  EXPECT_FALSE(off.contains("reasoning"));
  EXPECT_FALSE(off.contains("include"));
}

TEST(MessagesBody, BudgetsMergedToolResultsAndDroppedBlocks) {
  LlmRequest request;
  request.temperature = 0.2;
  // The first assistant message holds thinking without a signature and an empty text, and neither
  // reaches the body. The three results in a row share one user message. The user message whose
  // picture has no data is still sent, as one space, and it ends the run, so c4 opens a user
  // message of its own.
  request.messages = messages(
      std::string(R"([{"role":"assistant","content":[{"type":"thinking","thinking":"t"},{"type":"text","text":""}]},)"
      R"({"role":"assistant","content":[{"type":"toolCall","id":"c1|fc","name":"f","arguments":"{}"}]},)"
      R"({"role":"toolResult","toolCallId":"c1","content":"a"},)"
      R"({"role":"toolResult","toolCallId":"c2","isError":true,"content":""},)"
      R"({"role":"toolResult","toolCallId":"c3","content":[)") + std::string(IMG) + R"(]},)"
      R"({"role":"user","content":[{"type":"image","data":""}]},)"
      R"({"role":"toolResult","toolCallId":"c4","content":"b"}])");
  auto t = target();
  // With no limit and no thinking level set, max_tokens is 4096 and the temperature stays.
  auto body = convert_conversation_for_provider(t, request, std::nullopt, ProviderProtocol::messages);
  EXPECT_EQ(text(body),
            R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"tool_use","id":"c1",)"
            R"("name":"f","input":{}}]},{"role":"user","content":[)"
            R"({"type":"tool_result","tool_use_id":"c1","content":"a","is_error":false},)"
            R"j({"type":"tool_result","tool_use_id":"c2","content":"(empty tool result)","is_error":true},)j"
            R"j({"type":"tool_result","tool_use_id":"c3","content":[{"type":"text","text":"(empty tool result)"},)j"
            R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAA"}}],"is_error":false}]},)"
            R"({"role":"user","content":[{"type":"text","text":" "}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c4","content":"b","is_error":false}]}],)"
            R"("stream":true,"temperature":0.2,"max_tokens":4096})");

  struct Case {
    std::string level;
    std::optional<std::int64_t> limit;
    std::int64_t budget, max_tokens;
  };
  // max_tokens is the larger of the limit (4096 when missing) and the budget plus 1024. Medium
  // needs 8192 + 1024 = 9216, so 4096 is raised to 9216 while 20000 stays. High and xhigh give
  // 16384 + 1024 = 17408. Minimal needs 2048, which is below the 4096 it gets.
  for (const Case& c : std::vector<Case>{{"medium", 4096, 8192, 9216},
                                         {"medium", 20000, 8192, 20000},
                                         {"high", std::nullopt, 16384, 17408},
                                         {"xhigh", std::nullopt, 16384, 17408},
                                         {"minimal", std::nullopt, 1024, 4096}}) {
    LlmRequest r;
    r.temperature = 0.2;
    r.max_tokens = c.limit;
    auto tt = target();
    tt.thinking = c.level;
    const auto b = convert_conversation_for_provider(tt, r, std::nullopt, ProviderProtocol::messages);
    EXPECT_EQ(b.at("thinking").at("budget_tokens"), c.budget) << c.level;
    EXPECT_EQ(b.at("max_tokens"), c.max_tokens) << c.level;
    // The request sets 0.2, but a body with thinking must not carry a temperature.
    EXPECT_FALSE(b.contains("temperature"));
  }
}

}  // namespace
}  // namespace td::llm
