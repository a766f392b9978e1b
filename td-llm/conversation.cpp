#include "td-llm/conversation.hpp"

#include <limits>

#include "td-core/json_write.hpp"
#include "td-core/unicode.hpp"

namespace td::llm {

namespace json = boost::json;

const json::value* member(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  if (object == nullptr) return nullptr;
  return object->if_contains(key);
}

const json::value* member(const json::value* value, std::string_view key) {
  return value == nullptr ? nullptr : member(*value, key);
}

std::string_view text_of(const json::value* value) {
  if (value == nullptr) return {};
  if (const auto* s = value->if_string()) return *s;
  return {};
}

std::int64_t int_of(const json::value* value) {
  if (value == nullptr) return 0;
  if (const auto* i = value->if_int64()) return *i;
  if (const auto* u = value->if_uint64())
    return *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(*u)
               : 0;
  return 0;
}

json::array content_parts(const json::value* content) {
  if (content == nullptr) return {};
  if (const auto* s = content->if_string()) {
    if (s->empty()) return {};
    json::object part;
    part["type"] = "text";
    part["text"] = *s;
    return json::array{std::move(part)};
  }
  if (const auto* a = content->if_array()) return *a;
  return {};
}

std::string content_text(const json::value* content) {
  if (content == nullptr || content->is_null()) return {};
  if (const auto* s = content->if_string()) return std::string(*s);
  if (const auto* a = content->if_array()) {
    std::string out;
    bool first = true;
    for (const auto& part : *a) {
      if (text_of(member(part, "type")) != "text") continue;
      const auto* text = member(part, "text");
      if (text == nullptr || !text->is_string()) continue;
      if (!first) out += '\n';
      out += text->get_string();
      first = false;
    }
    return out;
  }
  return core::to_json_text(*content);
}

std::string content_text_or(const json::value* content, std::string_view fallback) {
  std::string text = content_text(content);
  if (core::trim_white_space(text).empty()) return std::string(fallback);
  return text;
}

std::string tool_result_text(const json::value& message) {
  std::string text = content_text_or(member(message, "content"), "(empty tool result)");
  const auto* error = member(message, "isError");
  if (error != nullptr && error->is_bool() && error->get_bool()) {
    std::string_view name = text_of(member(message, "toolName"));
    if (name.empty()) name = "tool";
    return "TOOL ERROR [" + std::string(name) + "]: " + text;
  }
  return text;
}

std::string combine_system_prompt(std::string_view system_prompt,
                                  const std::optional<std::string>& tenant_instructions) {
  const std::string_view prompt = core::trim_white_space(system_prompt);
  const std::string_view extra =
      tenant_instructions ? core::trim_white_space(*tenant_instructions) : std::string_view();
  if (extra.empty()) return std::string(prompt);
  if (prompt.empty()) return "## Tenant instructions\n" + std::string(extra);
  return std::string(prompt) + "\n\n## Tenant instructions\n" + std::string(extra);
}

std::optional<std::string> effective_reasoning(const LlmTarget& target,
                                               const std::optional<std::string>& reasoning) {
  if (!target.thinking || target.thinking->empty() || *target.thinking == "off")
    return std::nullopt;
  std::string level = reasoning ? *reasoning : *target.thinking;
  if (level == "off") return std::nullopt;
  return level;
}

std::string_view call_id_of(std::string_view id) { return id.substr(0, id.find('|')); }

}  // namespace td::llm
