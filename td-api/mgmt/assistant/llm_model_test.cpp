/*
 * Pins the generated model schema and the text of provider kinds as exact strings, so a change in
 * order, wording or padding shows up here.
 */
#include "td-api/mgmt/assistant/llm_model.hpp"

#include <gtest/gtest.h>

#include "td-core/json_write.hpp"

namespace td::api::mgmt::assistant {
namespace {

// Compares the whole JSON text, so property order, formats and the required list are all covered
// by one string.
TEST(LlmModelSchema, MembersInOrderOnlyThinkingNullable) {
  EXPECT_EQ(
      core::to_json_text(openapi::to_json(build_llm_model_schema())),
      R"({"type":"object","description":"A model the assistant can use, `<provider>/<model>`.","properties":{"id":{"type":"string","description":"`<provider>/<model>`: the provider name and the model id of the provider list."},"provider":{"type":"string"},"display_name":{"type":"string"},"context_window":{"type":"integer","format":"int64"},"max_output_tokens":{"type":"integer","format":"int64"},"thinking":{"type":["string","null"]},"images":{"type":"boolean","description":"The model takes images."}},"required":["id","provider","images"]})");
}

// "anthropic" has 9 letters: a width of 20 would normally add 11 blanks, yet none may appear.
TEST(ProviderKindText, ExactTextWhateverTheWidth) {
  EXPECT_EQ(fmt::format("{}", store::ProviderKind::openai_compatible), "openai-compatible");
  EXPECT_EQ(fmt::format("[{:>20}]", store::ProviderKind::anthropic), "[anthropic]");
  EXPECT_EQ(fmt::format("{:x<3}", store::ProviderKind::anthropic), "anthropic");
}

}  // namespace
}  // namespace td::api::mgmt::assistant
