#pragma once
// One entry of a directory search and the readers of its attributes.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace td::api::directory {

// Attributes in the order the directory sent them, each among the text or
// the binary attributes as holds_bytes decides.
struct SearchEntry {
  std::string dn;
  std::vector<std::pair<std::string, std::vector<std::string>>> attrs;
  std::vector<std::pair<std::string, std::vector<std::string>>> bin_attrs;

  friend bool operator==(const SearchEntry&, const SearchEntry&) = default;
};

// Whether the attribute `name` with these values is delivered as bytes.
// It is when one of its values is not UTF-8. An attribute known to hold
// bytes (objectGUID, objectSid, any ";binary" option) is also binary when
// one of its values holds a control character, and an objectGUID or
// ";binary" one when a value is 16 bytes long: a GUID whose bytes happen to
// be valid UTF-8 must still read as a GUID, and a binary SID always starts
// with its revision byte 1. A directory that sends such an attribute as
// text ("ABC-Def", "S-1-5-21-...") keeps it as text.
bool holds_bytes(std::string_view name, const std::vector<std::string>& values);

// Adds the attribute to the entry's text or binary attributes.
void add_attribute(SearchEntry& entry, std::string name, std::vector<std::string> values);

// The first text value of the attribute (names compared without regard to
// ASCII case); none when the attribute is absent or has no value.
std::optional<std::string> ldap_entry_attr_text(const SearchEntry& entry, std::string_view name);

// The first text value when it can be stored (a host, a label's value, a
// user's e-mail address or name, an entry id): none also when it holds
// U+0000, which stored text cannot hold, so that one such value never
// fails a whole run, a held run's records or a sign-in.
std::optional<std::string> ldap_entry_attr_stored_text(const SearchEntry& entry,
                                                       std::string_view name);

// The entry id held in the attribute: a binary value of exactly 16 bytes
// is a GUID, written as lower-case hyphenated text with its first three
// groups read little-endian; a binary value of another length gives none.
// Otherwise the first stored text value, lower-cased by the Unicode
// mapping.
std::optional<std::string> ldap_entry_attr_first(const SearchEntry& entry, std::string_view name);

}  // namespace td::api::directory
