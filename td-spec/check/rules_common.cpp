/*
 * Small checks on text and JSON values, plus a splitter for dotted names. They work on ASCII
 * ranges written out by hand, so the locale has no influence. The parts from split_dotted have the
 * form that is_component_type_path takes.
 */
#include "td-spec/check/rules_common.hpp"

#include "td-core/unicode.hpp"

namespace td::spec::rules_detail {

bool has_control_char(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    // Advances pos, which is why the loop has no step of its own. Decoding matters: "À" is the
    // bytes C3 80 in UTF-8, and a bytewise test would take 80 for a control character.
    const char32_t cp = core::next_code_point(text, pos);
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;
  }
  return false;
}

bool is_script_identifier(std::string_view text) {
  if (text.empty() || text.size() > 63) return false;
  auto letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
  };
  if (!letter(text.front())) return false;
  return all_bytes(text, [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_word_char(char c) { return is_lower_or_digit(c) || c == '_'; }

bool is_plain_scalar(const boost::json::value& value) {
  return value.is_string() || value.is_number() || value.is_bool();
}

bool is_value_list(const boost::json::value& value) {
  if (is_plain_scalar(value)) return true;
  const auto* list = value.if_array();
  if (list == nullptr) return false;
  // An empty list passes; a null, an object or a nested list inside it does not.
  for (const auto& element : *list) {
    if (!is_plain_scalar(element)) return false;
  }
  return true;
}

}  // namespace td::spec::rules_detail

namespace td::spec {

bool has_key_besides_plugin_and_options(const boost::json::object& table) {
  for (const auto& member : table) {
    std::string_view key(member.key().data(), member.key().size());
    if (key != "plugin" && key != "options") return true;
  }
  return false;
}

// The parts are views into the caller's text and must not outlive it. Empty parts are kept: "a..b"
// gives "a", "", "b", and empty text gives one empty part.
std::vector<std::string_view> split_dotted(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

bool is_component_type_path(const std::vector<std::string_view>& parts) {
  // A single name is not a path: "a.b" passes, "a" does not.
  if (parts.size() < 2) return false;
  for (auto part : parts) {
    if (part.empty()) return false;
    for (char c : part) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
  }
  return true;
}

}  // namespace td::spec
