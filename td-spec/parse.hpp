#pragma once
// Reading spec-file TOML into JSON values, and the fixed size limits that
// every user-supplied TOML or JSON value is held to.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "td-core/result.hpp"
#include "td-core/toml_library.hpp"
#include "td-core/toml_read.hpp"

namespace td::spec {

// Fixed limits; they are not settings.
inline constexpr std::size_t kSpecFileMaxBytes = 1'048'576;  // inclusive
inline constexpr std::size_t kMaxNestingDepth = 32;          // the top value is depth 0
inline constexpr std::size_t kSpecFileMaxKeys = 10'000;      // object keys in the whole file
inline constexpr std::size_t kMaxStringBytes = 262'144;      // inclusive
inline constexpr std::size_t kMaxContentStringBytes =
    1'048'576;  // strings directly under "content"
// The key limit the management API's body readers pass to
// check_json_value_limits.
inline constexpr std::uint64_t kRequestMaxKeys = 10'000;

// Why a spec file's text was refused. Only TOML syntax errors carry a line
// (1-based).
using SpecParseError = core::TomlReadError;

// Reads one spec file's TOML text into a JSON object whose members come in
// ascending byte order of their keys. The text is held to the limits above:
//   "file is N bytes, the limit is 1048576"
//   the TOML reader's own description of a syntax error, with its line
//   "nesting deeper than 32"
//   "string of N bytes, the limit is 262144"
//   "nan and inf are not allowed"
//   "datetime T is not supported; quote it as a string"
//   "more than 10000 keys"
// The result never holds null. Non-negative integers become unsigned JSON
// numbers, negative ones signed.
td::Result<boost::json::value, SpecParseError> parse_spec_toml(std::string_view text);

// Checks a JSON value that arrived in a request: depth at most 32, strings
// at most 256 KiB (1 MiB when they are the value of a member named
// "content"), and at most `max_keys` object keys over the whole value
// (std::numeric_limits<std::uint64_t>::max() for no limit). Failures carry
// the code "limits" and one of the messages "nesting deeper than 32",
// "string of N bytes, the limit is L", "more than MAX keys".
Result<void> check_json_value_limits(const boost::json::value& value, std::uint64_t max_keys);

// The same mapping as parse_spec_toml's, without limits and without
// failures: dates and times become strings of their TOML text, infinite and
// NaN floats become null.
boost::json::value toml_value_to_json(const toml::node& node);

struct KeyPathLine {
  std::uint32_t line = 0;  // 1-based line of the deepest element found
  std::size_t found = 0;   // how many leading path elements were found

  friend bool operator==(const KeyPathLine&, const KeyPathLine&) = default;
};

// Finds where a key path ("spec", "inputs", "2", "name") lies in a TOML
// text: the line of the deepest element of the path that exists and how
// many elements that is. Inside arrays an element is an index (decimal
// digits with an optional leading "+"). None when the text does not parse
// or not even the first element exists.
std::optional<KeyPathLine> locate_key_path_line(std::string_view text,
                                                std::span<const std::string> path);

}  // namespace td::spec
