/*
 * Turns a posted JSON body into an LlmRequest in one pass over the messages: each system message
 * edits the prompt text, the named sections and the tool list built so far, while other messages
 * are copied through unchanged. The starting tools are merged before the pass, so that later
 * removals and additions act on them. The prompt is joined after it, when each section has its
 * final text. Options of an unexpected type are passed over.
 */
#include "td-llm/proxy_request.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace td::llm {

namespace json = boost::json;

namespace {

// A missing name and a name that is not text both give null. The pointer leads into the tool and
// is valid only while that tool stays in place.
const json::string* name_of(const json::value& tool) {
  const auto* name = member(tool, "name");
  return name != nullptr ? name->if_string() : nullptr;
}

bool same_name(const json::string* a, const json::string* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

}  // namespace

// Replaces a tool of the same name where it stands and appends the rest, so a1, b merged with a2
// gives a2, b. Tools without a text name share the key of an empty name, so a later one replaces
// an earlier one.
void merge_tools_by_name(std::vector<json::value>& tools, const json::array& added) {
  for (const auto& tool : added) {
    const json::string* name = name_of(tool);
    const std::string_view key = name != nullptr ? std::string_view(*name) : std::string_view();
    auto it = std::find_if(tools.begin(), tools.end(), [&](const json::value& t) {
      const json::string* other = name_of(t);
      return (other != nullptr ? std::string_view(*other) : std::string_view()) == key;
    });
    if (it != tools.end())
      *it = tool;
    else
      tools.push_back(tool);
  }
}

// The name must not point into the list itself, because erase_if moves elements while it still
// compares.
void remove_tools_by_name(std::vector<json::value>& tools, const json::string* name) {
  std::erase_if(tools, [&](const json::value& t) { return same_name(name_of(t), name); });
}

td::Result<LlmRequest, std::string> read_proxy_request(const json::value& body) {
  const json::value* options = member(body, "options");
  const json::value* context_member = member(body, "context");
  // A context of the wrong type is still used and yields no members; the top level serves only
  // when context is absent.
  const json::value& context = context_member != nullptr ? *context_member : body;

  LlmRequest out;
  const json::value* messages = member(context, "messages");
  if (messages != nullptr && !messages->is_null() && !messages->is_array())
    return std::unexpected(std::string("messages must be an array"));
  const json::value* tools = member(context, "tools");
  std::vector<std::string> system_texts;
  if (auto prompt = text_of(member(context, "systemPrompt")); !prompt.empty())
    system_texts.emplace_back(prompt);
  std::vector<std::pair<std::string, std::string>> sections;
  if (tools != nullptr && tools->is_array()) merge_tools_by_name(out.tools, tools->get_array());

  if (messages != nullptr && messages->is_array()) {
    for (const auto& message : messages->get_array()) {
      const auto* role = member(message, "role");
      if (role == nullptr || !role->is_string() || role->get_string() != "system") {
        out.messages.push_back(message);
        continue;
      }
      if (auto text = content_text(member(message, "content")); !text.empty())
        system_texts.push_back(std::move(text));
      if (const auto* given = member(message, "sections"); given && given->is_object()) {
        for (const auto& entry : given->get_object()) {
          const std::string key(entry.key());
          // A new text keeps the section's position; a value that is not text deletes it, and a
          // name given again after that goes to the end.
          auto at = std::find_if(sections.begin(), sections.end(),
                                 [&](const auto& s) { return s.first == key; });
          if (entry.value().is_string()) {
            std::string text(entry.value().get_string());
            if (at != sections.end())
              at->second = std::move(text);
            else
              sections.emplace_back(key, std::move(text));
          } else if (at != sections.end()) {
            sections.erase(at);
          }
        }
      }
      // Removing comes before adding, so a message that names a tool in both lists swaps it for
      // the new definition.
      if (const auto* removed = member(message, "toolsRemoved"); removed && removed->is_array())
        for (const auto& entry : removed->get_array()) remove_tools_by_name(out.tools, name_of(entry));
      if (const auto* added = member(message, "toolsAdded"); added && added->is_array())
        merge_tools_by_name(out.tools, added->get_array());
    }
  }

  std::string system;
  for (const auto& text : system_texts) {
    if (!system.empty()) system += "\n\n";
    system += text;
  }
  for (const auto& [name, text] : sections) {
    if (text.empty()) continue;
    if (!system.empty()) system += "\n\n";
    system += text;
  }
  out.system_prompt = std::move(system);

  if (const auto* t = member(options, "temperature")) {
    if (t->is_double()) out.temperature = t->get_double();
    else if (t->is_int64()) out.temperature = static_cast<double>(t->get_int64());
    else if (t->is_uint64()) out.temperature = static_cast<double>(t->get_uint64());
  }
  if (const auto* m = member(options, "maxTokens")) {
    // Fractions such as 1.5 and values above the int64 maximum leave the limit unset; a negative
    // integer is kept.
    if (m->is_int64()) out.max_tokens = m->get_int64();
    else if (m->is_uint64() &&
             m->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      out.max_tokens = static_cast<std::int64_t>(m->get_uint64());
  }
  if (const auto* r = member(options, "reasoning"); r && r->is_string())
    out.reasoning = std::string(r->get_string());
  return out;
}

}  // namespace td::llm
