#pragma once
// Small text and value tests that the rules of several kinds share.

#include <string_view>

#include <boost/json/value.hpp>

#include "td-spec/file/diagnostics.hpp"
#include "td-spec/file/frame_rules.hpp"

namespace td::spec::rules_detail {

// Whether any code point is a control character (U+0000 to U+001F, U+007F
// to U+009F).
bool has_control_char(std::string_view text);

// 1 to 63 bytes, the first an ASCII letter, "_" or "$", the others ASCII
// letters, digits, "_" or "$" (names that scripts see as variables).
bool is_script_identifier(std::string_view text);

bool is_lower_or_digit(char c);
bool is_word_char(char c);  // a-z, 0-9, "_"

// Non-empty and every byte passes `allowed`.
template <class Pred>
bool all_bytes(std::string_view text, Pred allowed) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!allowed(c)) return false;
  }
  return true;
}

// A string, number or boolean.
bool is_plain_scalar(const boost::json::value& value);
// A plain scalar, or a list (possibly empty) of plain scalars.
bool is_value_list(const boost::json::value& value);

}  // namespace td::spec::rules_detail
