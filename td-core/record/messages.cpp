/*
 * Builds the texts that refusals of record reading show, each from plain pieces such as names,
 * counts and found values. The found_ functions name a value in the form that the first argument
 * of invalid_type or invalid_value takes. unknown_field and unknown_variant both list the choices
 * through expected_names, so the two wordings stay alike.
 */
#include "td-core/record/messages.hpp"

#include <fmt/format.h>

#include "td-core/json_write.hpp"
#include "td-core/text.hpp"

namespace td::core::record_messages {

std::string expected_names(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return {};
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
      }
      return out;
    }
  }
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> fields) {
  // An empty list needs its own text: expected_names gives an empty string for it, which would
  // leave the sentence ending in "expected ".
  if (fields.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, expected_names(fields));
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

// Sign and magnitude come apart so that one signature covers both ends of the 64-bit ranges:
// 18446744073709551615 and -9223372036854775808 (negative, magnitude 9223372036854775808) both
// print in full.
std::string invalid_integer(bool negative, std::uint64_t magnitude, std::string_view expected) {
  return fmt::format("invalid value: integer `{}{}`, expected {}", negative ? "-" : "", magnitude,
                     expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length_struct(std::size_t length, std::string_view record, std::size_t fields) {
  // The plural follows the field count, not the length: one field gives "1 element", while 0 or 2
  // give "elements".
  return fmt::format("invalid length {}, expected struct {} with {} element{}", length, record,
                     fields, fields == 1 ? "" : "s");
}

std::string invalid_length_fewer(std::size_t length) {
  return fmt::format("invalid length {}, expected fewer elements in array", length);
}

std::string unknown_variant(std::string_view text, std::span<const std::string_view> names) {
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", text);
  return fmt::format("unknown variant `{}`, expected {}", text, expected_names(names));
}

std::string no_matching_variant(std::string_view union_name) {
  return fmt::format("data did not match any variant of untagged enum {}", union_name);
}

// The quotes around the text come from debug_quote, so no backticks are added here as they are for
// integers, floats and booleans.
std::string found_string(std::string_view text) { return "string " + debug_quote(text); }

std::string found_integer(bool negative, std::uint64_t magnitude) {
  return fmt::format("integer `{}{}`", negative ? "-" : "", magnitude);
}

std::string found_float(double value) {
  return fmt::format("floating point `{}`", float_message_text(value));
}

std::string found_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

}  // namespace td::core::record_messages
