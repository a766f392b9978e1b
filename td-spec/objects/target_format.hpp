#pragma once
// The format text by which a use renders the targets of a target set into
// the elements of a list parameter, the `where` match on target
// attributes, and the text operations that the writers of target records
// share.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "td-core/result.hpp"

namespace td::spec {

// One target of a set's version.
struct Target {
  std::string key;
  std::string address;
  std::string name;
  std::map<std::string, std::string> attrs;
};

// A format text in pieces: literal texts (never empty) and field names, in
// text order; at least one field.
struct TargetFormatField {
  std::string name;
  friend bool operator==(const TargetFormatField&, const TargetFormatField&) = default;
};
using TargetFormatSegment = std::variant<std::string, TargetFormatField>;
struct TargetFormat {
  std::vector<TargetFormatSegment> segments;
  friend bool operator==(const TargetFormat&, const TargetFormat&) = default;
};

// "{address}:9100" reads as the field address and the literal ":9100";
// "{{" and "}}" stand for single braces. Refusals (the format quoted):
//   "format "…": unterminated {", "format "…": {Name} is not a field",
//   "format "…": a single } (write }})", "format "…" names no field".
Result<TargetFormat> parse_target_format(std::string_view text);

// key, address and name are the target's own; any other field is the
// attribute of that name, or nothing.
std::string render_target_format(const TargetFormat& format, const Target& target);

// One `where` condition: the attribute must equal the value; a condition
// whose host label is missing has no value and matches nothing.
struct WhereCondition {
  std::string attribute;
  std::optional<std::string> value;
};
bool target_matches_where(const std::vector<WhereCondition>& conditions, const Target& target);

// An IP address in its standard text form, or a DNS name in lower case
// without its trailing dot; none for anything else. White space around the
// text is ignored.
std::optional<std::string> normalize_target_address(std::string_view text);

// core::trim_white_space, without decoding when both ends are ASCII
// characters other than white space.
std::string_view trim_target_text(std::string_view text);

// The first 64 characters, for messages about a received text.
std::string target_text_prefix(std::string_view text);

// At most 256 bytes, no control character.
bool is_valid_target_text(std::string_view text);

// Without space, tab, line feed, form feed and carriage return.
std::string strip_ascii_whitespace(std::string_view text);

}  // namespace td::spec
