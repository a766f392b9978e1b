#pragma once
// The refusal texts of record reading, in one place.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace td::core::record_messages {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string expected_names(std::span<const std::string_view> names);

std::string unknown_field(std::string_view key, std::span<const std::string_view> fields);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_integer(bool negative, std::uint64_t magnitude, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length_struct(std::size_t length, std::string_view record, std::size_t fields);
std::string invalid_length_fewer(std::size_t length);
std::string unknown_variant(std::string_view text, std::span<const std::string_view> names);
std::string no_matching_variant(std::string_view union_name);
inline constexpr std::string_view kSingleKeyMap =
    "invalid value: map, expected map with a single key";
inline constexpr std::string_view kNotTrueOrFalse = "provided string was not `true` or `false`";

// How found values are named in "invalid type" texts.
std::string found_string(std::string_view text);                    // string "a\"b"
std::string found_integer(bool negative, std::uint64_t magnitude);  // integer `5`
std::string found_float(double value);                              // floating point `5.0`
std::string found_bool(bool value);                                 // boolean `true`
inline constexpr std::string_view kFoundNull = "unit value";
inline constexpr std::string_view kFoundSequence = "sequence";
inline constexpr std::string_view kFoundMap = "map";

}  // namespace td::core::record_messages
