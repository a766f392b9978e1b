#pragma once
// Small text and value tests that the rules of several kinds share.

#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-spec/check/diagnostics.hpp"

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

namespace td::spec {

// Whether the table has a key other than `plugin` and `options`.
bool has_key_besides_plugin_and_options(const boost::json::object& table);

// Splits at every "."; empty parts are kept ("a..b" gives "a", "", "b").
std::vector<std::string_view> split_dotted(std::string_view text);

// At least two parts, each non-empty and only a-z, 0-9 and "_"
// ("prometheus.remote_write").
bool is_component_type_path(const std::vector<std::string_view>& parts);

}  // namespace td::spec
