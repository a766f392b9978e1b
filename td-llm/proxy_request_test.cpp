/*
 * Checks read_proxy_request on JSON text: where the context is looked for, how system messages
 * change the prompt and the tools, and which option values are taken. The helper read fails the
 * test on a refusal, and names flattens the tools so that their order and content are compared as
 * one string.
 */
#include "td-llm/proxy_request.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-core/json_write.hpp"

namespace td::llm {
namespace {

namespace json = boost::json;

LlmRequest read(std::string_view text) {
  auto r = read_proxy_request(json::parse(text));
  EXPECT_TRUE(r.has_value()) << text;
  // The expectation above does not stop the test, so after a refusal it goes on with an empty
  // request.
  return r ? *r : LlmRequest{};
}

std::string names(const LlmRequest& r) {
  std::string out;
  for (const auto& t : r.tools) out += core::to_json_text(t) + " ";
  return out;
}

TEST(ProxyRequest, ContextOrTopLevel) {
  auto top = read(R"({"systemPrompt":"s","messages":[{"role":"user","content":"hi"}],"tools":[{"name":"a"}]})");
  EXPECT_EQ(top.system_prompt, "s");
  EXPECT_EQ(top.messages.size(), 1u);
  EXPECT_EQ(top.tools.size(), 1u);
  // The context is text, so the members beside it are not consulted.
  auto text_context = read(R"({"context":"x","systemPrompt":"s","messages":[{"role":"user"}]})");
  EXPECT_EQ(text_context.system_prompt, "");
  EXPECT_TRUE(text_context.messages.empty());
  EXPECT_TRUE(read(R"({"messages":null})").messages.empty());
  auto refused = read_proxy_request(json::parse(R"({"context":{"messages":{}}})"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "messages must be an array");
}

TEST(ProxyRequest, SystemMessagesSectionsAndTools) {
  auto r = read(R"({"context":{"systemPrompt":"base","tools":[{"name":"a","v":1},{"name":"b"},{"name":"a","v":2}],
    "messages":[
      {"role":"system","content":[{"type":"image"},{"type":"text","text":"one"},{"type":"text","text":"two"}],
       "sections":{"s1":"first","s2":"","s3":"third"},"toolsRemoved":[{"name":"b"},{"name":"zz"}]},
      {"role":"user","content":"hi"},
      {"role":"system","sections":{"s1":"again","s3":null},"toolsRemoved":[{"name":"a"}],"toolsAdded":[{"name":"a","v":3},{"name":"c"}]}
    ]},"options":{"temperature":1,"maxTokens":1.5,"reasoning":"low"}})");
  // Section s2 is empty and s3 is deleted by null, so only the replaced s1 follows the base and
  // the message text.
  EXPECT_EQ(r.system_prompt, "base\n\none\ntwo\n\nagain");
  ASSERT_EQ(r.messages.size(), 1u);
  // The duplicate a collapses to v 2, both starting tools are removed, then a with v 3 and c are
  // added.
  EXPECT_EQ(names(r), R"({"name":"a","v":3} {"name":"c"} )");
  EXPECT_EQ(r.temperature, 1.0);
  EXPECT_FALSE(r.max_tokens);
  EXPECT_EQ(r.reasoning, "low");
  EXPECT_EQ(read(R"({"options":{"maxTokens":-1}})").max_tokens, -1);
  EXPECT_FALSE(read(R"({"options":{"maxTokens":18446744073709551615}})").max_tokens);
  EXPECT_EQ(read(R"({"tools":[{"name":"a","v":1},{"name":"b"},{"name":"a","v":2}]})").tools.size(), 2u);
}

}  // namespace
}  // namespace td::llm
