#include "td-core/toml_edit.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <sstream>
#include <string>

namespace td::core {

namespace {

bool is_bare_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// The byte offset of a source position (1-based line, 1-based column in
// code points, as the TOML library counts them), or none when the text has
// no such place.
std::optional<std::size_t> byte_offset(std::string_view text, const toml::source_position& at) {
  if (at.line == 0 || at.column == 0) return std::nullopt;
  // The library counts from after a byte order mark.
  std::size_t offset = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  for (toml::source_index line = 1; line < at.line; ++line) {
    const auto newline = text.find('\n', offset);
    if (newline == std::string_view::npos) return std::nullopt;
    offset = newline + 1;
  }
  for (toml::source_index column = 1; column < at.column; ++column) {
    if (offset >= text.size() || text[offset] == '\n') return std::nullopt;
    ++offset;  // the lead byte, then its continuation bytes
    while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80)
      ++offset;
  }
  return offset;
}

// Where the last value among a table's entries ends, keeping the largest
// offset in `last`; a table made by dotted keys (`a.b = 1` inside the
// braces) has no text of its own, so its entries are looked at instead.
bool last_value_end(std::string_view text, const toml::table& table, std::size_t& last) {
  for (const auto& [name, node] : table) {
    const auto* nested = node.as_table();
    if (nested != nullptr && !nested->is_inline()) {
      if (!last_value_end(text, *nested, last)) return false;
      continue;
    }
    const auto at = byte_offset(text, node.source().end);
    if (!at) return false;
    last = std::max(last, *at);
  }
  return true;
}

// The inline table written anew with `key = value` in place of its entry
// of that name: for an entry made by dotted keys (`key.a = 1` inside the
// braces), which has no text of its own to replace. The table's other
// entries keep their values; their layout is the library's.
std::optional<std::string> rewritten_inline_table(const toml::table& table, std::string_view key,
                                                  std::string_view value) {
  try {
    auto parsed = toml::parse("v = " + std::string(value));
    const auto* node = parsed.get("v");
    if (node == nullptr) return std::nullopt;
    toml::table copy = table;
    copy.insert_or_assign(key, *node);
    copy.is_inline(true);
    toml::table holder;
    holder.insert("v", std::move(copy));
    std::ostringstream out;
    out << toml::toml_formatter(holder, toml::format_flags::none);
    std::string written = out.str();
    constexpr std::string_view lead = "v = ";
    if (!written.starts_with(lead)) return std::nullopt;
    written.erase(0, lead.size());
    while (!written.empty() && (written.back() == '\n' || written.back() == '\r')) written.pop_back();
    return written;
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

}  // namespace

td::Result<std::string> set_inline_table_entry(std::string_view text, const toml::table& table,
                                               std::string_view key, std::string_view value) {
  if (!is_bare_key(key)) return td::fail("toml_edit", "not a bare key");
  const auto unplaced = [] {
    return td::fail("toml_edit", "the table is no inline table of the text");
  };
  if (!table.is_inline()) return unplaced();
  const auto begin = byte_offset(text, table.source().begin);
  const auto end = byte_offset(text, table.source().end);
  if (!begin || !end || *end <= *begin || *end > text.size() || text[*begin] != '{' ||
      text[*end - 1] != '}')
    return unplaced();

  std::string out(text);
  if (const auto* entry = table.get(key)) {
    if (const auto* nested = entry->as_table(); nested != nullptr && !nested->is_inline()) {
      auto written = rewritten_inline_table(table, key, value);
      if (!written) return td::fail("toml_edit", "the value is no TOML value");
      out.replace(*begin, *end - *begin, *written);
      return out;
    }
    const auto from = byte_offset(text, entry->source().begin);
    const auto to = byte_offset(text, entry->source().end);
    if (!from || !to || *from < *begin || *to > *end || *to < *from) return unplaced();
    out.replace(*from, *to - *from, value);
    return out;
  }
  if (table.empty()) {
    out.replace(*begin, *end - *begin, "{ " + std::string(key) + " = " + std::string(value) + " }");
    return out;
  }
  // After the value of the entry that ends last: before a trailing comma
  // or a comment that may follow it.
  std::size_t last = *begin;
  if (!last_value_end(text, table, last) || last > *end) return unplaced();
  out.insert(last, ", " + std::string(key) + " = " + std::string(value));
  return out;
}

}  // namespace td::core
