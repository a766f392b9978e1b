/*
 * Tests on bytes, code points and JSON values that walk their input and return at the first
 * element that settles the answer. They hold no state and report nothing, so callers turn a false
 * result into a finding.
 */
#include "td-spec/file/rules_common.hpp"

#include "td-core/unicode.hpp"

namespace td::spec::rules_detail {

bool has_control_char(std::string_view text) {
  // The loop has no step of its own because next_code_point moves pos past what it read.
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = core::next_code_point(text, pos);
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;
  }
  return false;
}

bool is_script_identifier(std::string_view text) {
  if (text.empty() || text.size() > 63) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; };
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
  for (const auto& element : *list) {
    // A list inside the list fails too, so [1, "a"] passes but [1, [2]] and [null] do not.
    if (!is_plain_scalar(element)) return false;
  }
  return true;
}

}  // namespace td::spec::rules_detail
