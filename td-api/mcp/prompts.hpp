#pragma once
// The topic guides the MCP endpoint offers as prompts: eight fixed bodies,
// each a front matter block (name, description, keywords) and a Markdown
// guide, handed out behind a preface that maps the guides' shell commands
// onto the MCP tools.

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

namespace td::api::mcp {

extern const std::string_view PROMPT_PREFACE;

// {"prompts":[{"name","description"},…]} in table order.
boost::json::value list_mcp_prompts();

// {"description","messages":[{"role":"user","content":{"type":"text","text"}}]},
// or none when no prompt has exactly that name.
std::optional<boost::json::value> get_mcp_prompt(std::string_view name);

// The value of the first front matter line "key: value", trimmed; "" when
// the text has no front matter or no such line.
std::string_view front_matter_value(std::string_view text, std::string_view key);

// The guide of a body: what follows its front matter, trimmed; the body
// itself when it has none.
std::string_view prompt_guide(std::string_view body);

}  // namespace td::api::mcp
