#pragma once
// One entry of a directory search and the readers of its attributes.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace td::api::directory {

// Attributes in the order the directory sent them. An attribute is binary
// when one of its values is not UTF-8 text, or when it is known to hold
// bytes (objectGUID, objectSid, any ";binary" option): a GUID whose bytes
// happen to be valid UTF-8 must still read as a GUID.
struct SearchEntry {
  std::string dn;
  std::vector<std::pair<std::string, std::vector<std::string>>> attrs;
  std::vector<std::pair<std::string, std::vector<std::string>>> bin_attrs;

  friend bool operator==(const SearchEntry&, const SearchEntry&) = default;
};

// Whether the values of the attribute `name` are kept as bytes whatever
// they hold.
bool is_binary_attribute(std::string_view name);

// The first text value of the attribute (names compared without regard to
// ASCII case); none when the attribute is absent or has no value.
std::optional<std::string> ldap_entry_attr_text(const SearchEntry& entry, std::string_view name);

// The entry id held in the attribute: a binary value of exactly 16 bytes
// is a GUID, written as lower-case hyphenated text with its first three
// groups read little-endian; a binary value of another length gives none.
// Otherwise the first text value, lower-cased by the Unicode mapping.
std::optional<std::string> ldap_entry_attr_first(const SearchEntry& entry, std::string_view name);

}  // namespace td::api::directory
