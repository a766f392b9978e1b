// The prompt table and the reading of front matter.

#include "td-api/mcp/prompts.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "td-api/mcp/endpoint.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/types/agent_kind.hpp"

namespace td::api::mcp {
namespace {

// The sample body mixes the cases in one text: a plain line, one with padding and a carriage
// return, and a key without a value.
TEST(McpPrompts, FrontMatterValuesAreFoundByTheWholeKey) {
  const std::string_view body =
      "---\nname: x\ndescription:   A guide.  \r\nempty:\nkeywords: a, b\n---\n# X\n";
  EXPECT_EQ(front_matter_value(body, "description"), "A guide.");
  // A prefix of a real key must not match, or the value would begin in the middle of the word.
  EXPECT_EQ(front_matter_value(body, "desc"), "");
  EXPECT_EQ(front_matter_value(body, "empty"), "");
  EXPECT_EQ(front_matter_value(body, "missing"), "");
  // The key is there, but outside any front matter.
  EXPECT_EQ(front_matter_value("# no front matter\ndescription: x\n", "description"), "");
  EXPECT_EQ(front_matter_value("---\r\ndescription: x\n---\n", "description"), "");
  EXPECT_EQ(prompt_guide("# no front matter\n"), "# no front matter\n");
  EXPECT_EQ(prompt_guide("---\nname: x\n---\n\n# X\n\n"), "# X");
  // Unicode white space is removed like ASCII white space.
  EXPECT_EQ(front_matter_value("---\ndescription:\u3000A guide.\u00a0\n---\n", "description"),
            "A guide.");
  // U+2028 comes before the heading and U+3000 after it, so both ends of the guide are tested.
  EXPECT_EQ(prompt_guide("---\nname: x\n---\n\u2028# X\u3000"), "# X");
}

// Goes through the listing to fetch each prompt, so a name that is listed but can't be fetched
// fails here.
TEST(McpPrompts, EveryGuideFollowsThePrefaceWithItsHeading) {
  // Kept in a variable because the next line takes a reference into it.
  const auto list = list_mcp_prompts();
  const auto& prompts = list.at("prompts").as_array();
  std::vector<std::string> names;
  for (const auto& entry : prompts) names.emplace_back(entry.at("name").as_string());
  // Names and order are both pinned, so a new guide has to be added here too.
  EXPECT_EQ(names, (std::vector<std::string>{"change-sets", "elastic-agent-inputs", "layering",
                                             "logstash-authoring", "telegraf-authoring",
                                             "test-authoring", "troubleshooting",
                                             "vector-authoring"}));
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
    // Checks three things at once: the preface comes first, one blank line follows, and the guide
    // opens with its level one heading.
    ASSERT_TRUE(text.starts_with(std::string(PROMPT_PREFACE) + "\n\n# ")) << text.substr(0, 400);
    // A marker line in the text would mean that front matter reached the client.
    EXPECT_EQ(text.find("\n---\n"), std::string::npos);
  }
  // No such guide exists; the names after it differ from a real one by case, by a trailing space,
  // or are empty.
  EXPECT_FALSE(get_mcp_prompt("alloy-authoring"));
  EXPECT_FALSE(get_mcp_prompt("Layering"));
  EXPECT_FALSE(get_mcp_prompt("layering "));
  EXPECT_FALSE(get_mcp_prompt(""));
}

// Every agent kind whose configuration layers make (all but the host agent)
// is named in the server's instructions; the kinds with a guide of their
// own are named among the prompts' topics, and the others are not.
TEST(McpPrompts, EveryAgentKindOfTheLayersIsNamedAndTheKindsWithAGuideAreItsTopics) {
  // The string is copied because the value it comes from is a temporary that is gone after this
  // statement.
  const std::string instructions(
      build_mcp_initialize_result(boost::json::value(), "1", "https://taldrin.example", std::nullopt)
          .at("instructions")
          .as_string());
  const std::string first_line = instructions.substr(0, instructions.find('\n'));
  const auto prompts = list_mcp_prompts().at("prompts").as_array();
  // Walking the enum's own texts means a new kind arrives here by itself and stops at the
  // assertion below until someone decides whether it has a guide.
  for (const auto kind_text : core::EnumText<core::AgentKind>::texts) {
    if (kind_text == "taldrin-agent") continue;
    SCOPED_TRACE(kind_text);
    // The kind's name, and whether it has a guide.
    const std::map<std::string_view, std::pair<std::string_view, bool>> kinds = {
        {"telegraf", {"Telegraf", true}}, {"elastic-agent", {"Elastic Agent", true}},
        {"vector", {"Vector", true}},     {"logstash", {"Logstash", true}},
        {"alloy", {"Alloy", false}}};
    ASSERT_TRUE(kinds.contains(kind_text)) << "a kind this test does not know";
    const std::string name(kinds.at(kind_text).first);
    const bool has_guide = kinds.at(kind_text).second;
    EXPECT_NE(first_line.find(name), std::string::npos) << first_line;
    // If the phrase is missing, find gives npos and substr throws, which fails the test as well.
    const std::string topics = instructions.substr(instructions.find("guidance per topic"));
    // Only the text up to the first closing parenthesis is the topic list; a kind named later in
    // the instructions doesn't count.
    EXPECT_EQ(topics.substr(0, topics.find(')')).find(name) != std::string::npos, has_guide)
        << "the prompts' topics in the instructions";
    bool guided = false;
    for (const auto& entry : prompts) {
      const std::string prompt_name(entry.at("name").as_string());
      // The kind's text is the start of its guide's name, as "telegraf" is of
      // "telegraf-authoring". For "alloy" nothing matches and guided stays false.
      if (!prompt_name.starts_with(kind_text)) continue;
      const auto prompt = get_mcp_prompt(prompt_name);
      const std::string text(prompt->at("messages").at(0).at("content").at("text").as_string());
      // A plain assignment is enough while at most one prompt name starts with a given kind.
      guided = text.find("\n\n# " + name + " ") != std::string::npos;
    }
    EXPECT_EQ(guided, has_guide);
  }
}

}  // namespace
}  // namespace td::api::mcp
