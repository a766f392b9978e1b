#include "td-api/directory/entry.hpp"

#include <cstdint>

#include "td-core/unicode.hpp"

namespace td::api::directory {

namespace {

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

const std::vector<std::string>* find_values(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& attrs,
    std::string_view name) {
  for (const auto& [attr, values] : attrs)
    if (ascii_iequal(attr, name)) return &values;
  return nullptr;
}

std::string guid_text(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  // Data1 (4 bytes), Data2 and Data3 (2 bytes each) are little-endian; the
  // last 8 bytes are in order.
  static constexpr int ORDER[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    const auto byte = static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(ORDER[i])]);
    out += HEX[byte >> 4];
    out += HEX[byte & 0x0f];
  }
  return out;
}

}  // namespace

bool is_binary_attribute(std::string_view name) {
  return ascii_iequal(name, "objectGUID") || ascii_iequal(name, "objectSid") ||
         ends_with_iequal(name, ";binary");
}

std::optional<std::string> ldap_entry_attr_text(const SearchEntry& entry, std::string_view name) {
  const auto* values = find_values(entry.attrs, name);
  if (values == nullptr || values->empty()) return std::nullopt;
  return values->front();
}

std::optional<std::string> ldap_entry_attr_first(const SearchEntry& entry, std::string_view name) {
  if (const auto* values = find_values(entry.bin_attrs, name)) {
    if (values->empty() || values->front().size() != 16) return std::nullopt;
    return guid_text(values->front());
  }
  auto text = ldap_entry_attr_text(entry, name);
  if (!text) return std::nullopt;
  return core::to_lower(*text);
}

}  // namespace td::api::directory
