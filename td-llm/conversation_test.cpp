/*
 * Pins down, with literal JSON and expected strings, how the conversation readers treat odd input:
 * wrong kinds, blanks, missing levels and numbers out of range. Each case builds its input, calls
 * one function and compares the whole result, so a changed separator or space fails. The cases
 * share no state and can run in any order.
 */
#include "td-llm/conversation.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace td::llm {
namespace {

namespace json = boost::json;

json::value parse(std::string_view text) { return json::parse(text); }

TEST(Conversation, ContentReadersTakeDefaultsForEveryOtherKind) {
  const json::value text_and_image =
      parse(R"([{"type":"text","text":"a"},{"type":"image","data":"x"},{"type":"text","text":"b"},)"
            R"({"type":"text","text":7}])");
  // The image and the part whose text is 7 add neither text nor a line feed; otherwise the result
  // would end in "\n" or hold a blank line.
  EXPECT_EQ(content_text(&text_and_image), "a\nb");
  const json::value number = 42;
  EXPECT_EQ(content_text(&number), "42");
  const json::value object = parse(R"({"k": [1, 2]})");
  EXPECT_EQ(content_text(&object), R"({"k":[1,2]})");
  EXPECT_EQ(content_text(nullptr), "");

  const json::value empty = "";
  EXPECT_TRUE(content_parts(&empty).empty());
  const json::value hi = "hi";
  EXPECT_EQ(content_parts(&hi).size(), 1u);
  // An object yields no parts, though content_text above writes the same object out as JSON.
  EXPECT_TRUE(content_parts(&object).empty());

  const json::value blanks = "  ";
  // Two spaces go in and one comes out, which shows that the fallback was returned and not the
  // content.
  EXPECT_EQ(content_text_or(&blanks, " "), " ");
  const json::value padded = " x ";
  EXPECT_EQ(content_text_or(&padded, "-"), " x ");
  // The UTF-8 bytes of U+00A0 and U+2003: blank covers Unicode spaces, not just ASCII ones.
  const json::value unicode_blank = "\xc2\xa0\xe2\x80\x83";
  EXPECT_EQ(content_text_or(&unicode_blank, "-"), "-");
}

TEST(Conversation, ToolResultTextNamesTheFailedTool) {
  EXPECT_EQ(tool_result_text(parse(R"({"isError":true,"toolName":"","content":[]})")),
            "TOOL ERROR [tool]: (empty tool result)");
  EXPECT_EQ(tool_result_text(parse(R"({"isError":true,"toolName":"grep","content":"no"})")),
            "TOOL ERROR [grep]: no");
  // The string "true" is not a boolean, so no error prefix is written.
  EXPECT_EQ(tool_result_text(parse(R"({"isError":"true","content":[]})")), "(empty tool result)");
}

TEST(Conversation, SystemPromptTakesTheTenantInstructionsUnderAHeading) {
  EXPECT_EQ(combine_system_prompt("  You help.\n", std::string(" Be brief. ")),
            "You help.\n\n## Tenant instructions\nBe brief.");
  EXPECT_EQ(combine_system_prompt("", std::string("Be brief.")),
            "## Tenant instructions\nBe brief.");
  // Blank instructions drop the heading too.
  EXPECT_EQ(combine_system_prompt(" You help. ", std::string("  \n")), "You help.");
  EXPECT_EQ(combine_system_prompt("  ", std::nullopt), "");
}

TEST(Conversation, EffectiveReasoningNeedsAModelLevel) {
  struct Case {
    std::optional<std::string> model, request, want;
  };
  // Model level, request, result. An empty request still overrides "low", while an empty model
  // level counts as none and blocks "high".
  const std::vector<Case> cases = {
      {"medium", std::nullopt, "medium"}, {"medium", "high", "high"},
      {"medium", "off", std::nullopt},    {std::nullopt, "high", std::nullopt},
      {"off", "high", std::nullopt},      {"low", "", ""},
      {"", "high", std::nullopt},
  };
  for (const auto& c : cases) {
    LlmTarget target;
    target.thinking = c.model;
    EXPECT_EQ(effective_reasoning(target, c.request), c.want)
        << c.model.value_or("-") << " " << c.request.value_or("-");
  }
}

TEST(Conversation, CallIdsAreTheTextBeforeTheFirstBar) {
  EXPECT_EQ(call_id_of("call_1|fc_2"), "call_1");
  EXPECT_EQ(call_id_of("|fc_2"), "");
  EXPECT_EQ(call_id_of("call_1"), "call_1");
}

TEST(Conversation, LenientIntegers) {
  EXPECT_EQ(int_of(nullptr), 0);
  // 2^64 - 1 fits only an unsigned integer; it must read as 0, not wrap to -1.
  const json::value big = parse("18446744073709551615");
  EXPECT_EQ(int_of(&big), 0);
  const json::value negative = -3;
  EXPECT_EQ(int_of(&negative), -3);
  const json::value fraction = 1.5;
  EXPECT_EQ(int_of(&fraction), 0);
}

}  // namespace
}  // namespace td::llm
