// The prompt table and the reading of front matter.

#include "td-api/mcp/prompts.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace td::api::mcp {
namespace {

TEST(McpPrompts, FrontMatterValuesAreFoundByTheWholeKey) {
  const std::string_view body =
      "---\nname: x\ndescription:   A guide.  \r\nempty:\nkeywords: a, b\n---\n# X\n";
  EXPECT_EQ(front_matter_value(body, "description"), "A guide.");
  EXPECT_EQ(front_matter_value(body, "desc"), "");
  EXPECT_EQ(front_matter_value(body, "empty"), "");
  EXPECT_EQ(front_matter_value(body, "missing"), "");
  EXPECT_EQ(front_matter_value("# no front matter\ndescription: x\n", "description"), "");
  EXPECT_EQ(front_matter_value("---\r\ndescription: x\n---\n", "description"), "");
  EXPECT_EQ(prompt_guide("# no front matter\n"), "# no front matter\n");
  EXPECT_EQ(prompt_guide("---\nname: x\n---\n\n# X\n\n"), "# X");
}

TEST(McpPrompts, EveryGuideFollowsThePrefaceWithItsHeading) {
  const auto list = list_mcp_prompts();
  const auto& prompts = list.at("prompts").as_array();
  ASSERT_EQ(prompts.size(), 8u);
  for (const auto& entry : prompts) {
    const std::string name(entry.at("name").as_string());
    SCOPED_TRACE(name);
    EXPECT_FALSE(entry.at("description").as_string().empty());
    auto prompt = get_mcp_prompt(name);
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->at("description"), entry.at("description"));
    const auto& message = prompt->at("messages").at(0);
    EXPECT_EQ(message.at("role"), "user");
    EXPECT_EQ(message.at("content").at("type"), "text");
    const std::string text(message.at("content").at("text").as_string());
    ASSERT_TRUE(text.starts_with(std::string(PROMPT_PREFACE) + "\n\n# ")) << text.substr(0, 400);
    EXPECT_EQ(text.find("\n---\n"), std::string::npos);
  }
  EXPECT_FALSE(get_mcp_prompt("Layering"));
  EXPECT_FALSE(get_mcp_prompt("layering "));
  EXPECT_FALSE(get_mcp_prompt(""));
}

}  // namespace
}  // namespace td::api::mcp
