/*
 * Sorts the attributes of a search entry into text and binary ones and reads single values back
 * out. add_attribute asks holds_bytes once per attribute and files all its values in one of the
 * two lists; the readers then rely on that choice and do not look at the form again. The text
 * readers build on each other, and the entry id reader tries the binary list before it falls back
 * to them.
 */
#include "td-api/directory/entry.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "td-core/unicode.hpp"

namespace td::api::directory {

namespace {

constexpr std::size_t kGuidBytes = 16;

// Below U+0020, or U+007F to U+009F; the text is valid UTF-8.
bool has_control_character(std::string_view text) {
  // next_code_point moves pos forward itself, hence no increment here.
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = core::next_code_point(text, pos);
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;
  }
  return false;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool ends_with_iequal(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && ascii_iequal(text.substr(text.size() - tail.size()), tail);
}

// The first match wins. The pointer refers into attrs, so it is good only until that list changes.
const std::vector<std::string>* find_values(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& attrs,
    std::string_view name) {
  for (const auto& [attr, values] : attrs)
    if (ascii_iequal(attr, name)) return &values;
  return nullptr;
}

// Needs at least 16 bytes, since ORDER indexes up to 15 unchecked; callers test the length. Bytes
// 01 02 03 04 at the front come out as "04030201".
std::string guid_text(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  // Data1 (4 bytes), Data2 and Data3 (2 bytes each) are little-endian; the
  // last 8 bytes are in order.
  static constexpr int ORDER[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    // Without the unsigned cast, a byte from 0x80 up could be a negative char and index HEX out of
    // range.
    const auto byte = static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(ORDER[i])]);
    out += HEX[byte >> 4];
    out += HEX[byte & 0x0f];
  }
  return out;
}

}  // namespace

bool holds_bytes(std::string_view name, const std::vector<std::string>& values) {
  // This must come first, because has_control_character expects valid UTF-8. An empty list passes
  // here and matches nothing in any_of below, so an attribute without values is text.
  if (!std::all_of(values.begin(), values.end(),
                   [](const std::string& v) { return core::is_valid_utf8(v); }))
    return true;
  const bool guid_like = ascii_iequal(name, "objectGUID") || ends_with_iequal(name, ";binary");
  if (!guid_like && !ascii_iequal(name, "objectSid")) return false;
  return std::any_of(values.begin(), values.end(), [&](const std::string& v) {
    return (guid_like && v.size() == kGuidBytes) || has_control_character(v);
  });
}

void add_attribute(SearchEntry& entry, std::string name, std::vector<std::string> values) {
  // Decided before the moves below empty name and values.
  const bool bytes = holds_bytes(name, values);
  (bytes ? entry.bin_attrs : entry.attrs).emplace_back(std::move(name), std::move(values));
}

std::optional<std::string> ldap_entry_attr_text(const SearchEntry& entry, std::string_view name) {
  const auto* values = find_values(entry.attrs, name);
  if (values == nullptr || values->empty()) return std::nullopt;
  return values->front();
}

std::optional<std::string> ldap_entry_attr_stored_text(const SearchEntry& entry,
                                                       std::string_view name) {
  auto text = ldap_entry_attr_text(entry, name);
  if (text && text->find('\0') != std::string::npos) return std::nullopt;
  return text;
}

std::optional<std::string> ldap_entry_attr_first(const SearchEntry& entry, std::string_view name) {
  // A binary attribute settles the answer: with a wrong length the result is none, even if a text
  // attribute of the same name exists.
  if (const auto* values = find_values(entry.bin_attrs, name)) {
    if (values->empty() || values->front().size() != kGuidBytes) return std::nullopt;
    return guid_text(values->front());
  }
  auto text = ldap_entry_attr_stored_text(entry, name);
  if (!text) return std::nullopt;
  return core::to_lower(*text);
}

}  // namespace td::api::directory
