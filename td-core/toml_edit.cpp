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

// A key as TOML writes it: bare when it may be, else a basic string.
// (The library's writer takes a key with a quote, tab or line break in it
// for a bare one, so keys are never left to it.)
std::string key_text(std::string_view key) {
  if (is_bare_key(key)) return std::string(key);
  std::string out = "\"";
  for (char c : key) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          static constexpr char kHex[] = "0123456789ABCDEF";
          out += "\\u00";
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

// A value's text on one line: tables (inline or made by dotted keys) as
// inline tables, arrays with their elements, other values as the library
// writes them.
std::optional<std::string> value_text(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    if (table->empty()) return std::string("{}");
    std::string out = "{ ";
    bool first = true;
    for (const auto& [name, entry] : *table) {
      auto written = value_text(entry);
      if (!written) return std::nullopt;
      if (!first) out += ", ";
      first = false;
      out += key_text(name.str()) + " = " + *written;
    }
    return out + " }";
  }
  if (const auto* array = node.as_array()) {
    if (array->empty()) return std::string("[]");
    std::string out = "[ ";
    bool first = true;
    for (const auto& element : *array) {
      auto written = value_text(element);
      if (!written) return std::nullopt;
      if (!first) out += ", ";
      first = false;
      out += *written;
    }
    return out + " ]";
  }
  toml::table holder;
  holder.insert("v", node);
  std::ostringstream out;
  out << toml::toml_formatter(holder, toml::format_flags::none);
  std::string written = out.str();
  constexpr std::string_view lead = "v = ";
  if (!written.starts_with(lead)) return std::nullopt;
  written.erase(0, lead.size());
  while (!written.empty() && (written.back() == '\n' || written.back() == '\r')) written.pop_back();
  return written;
}

// The inline table written anew with `key = value` in place of its entry
// of that name: for an entry made by dotted keys (`key.a = 1` inside the
// braces), which has no text of its own to replace. The table's other
// entries keep their values; their layout is that of value_text.
std::optional<std::string> rewritten_inline_table(const toml::table& table, std::string_view key,
                                                  std::string_view value) {
  try {
    auto parsed = toml::parse("v = " + std::string(value));
    const auto* node = parsed.get("v");
    if (node == nullptr) return std::nullopt;
    toml::table copy = table;
    copy.insert_or_assign(key, *node);
    return value_text(copy);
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
