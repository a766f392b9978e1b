/*
 * Decides whether TOML written by an author may join a component's own table. The text is parsed,
 * searched for headers, compared key by key with the typed options and last searched for the
 * reserved prefix; the first check that fails gives the message. Parsed tables iterate by key, so
 * source positions are used to report the first problem in text order.
 */
#include "td-vector/raw.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "td-core/text.hpp"
#include "td-core/toml_read.hpp"
#include "td-vector/values.hpp"

namespace td::vector {

namespace {

using Item = std::pair<const toml::key*, const toml::node*>;

bool before(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// The items of a table in the order the text gives them.
std::vector<Item> document_order(const toml::table& table) {
  // The items point into the table, which must outlive the returned vector.
  std::vector<Item> items;
  for (const auto& [key, node] : table) items.emplace_back(&key, &node);
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return before(a.first->source().begin, b.first->source().begin);
  });
  return items;
}

// toml++ gives a table that dotted keys made the source of the key that
// made it; a header's table starts at its "[".
bool made_by_dotted_key(const toml::key& key, const toml::table& table) {
  const auto& k = key.source().begin;
  const auto& t = table.source().begin;
  return k.line == t.line && k.column == t.column;
}

std::optional<std::string> header_in(const toml::table& table, const std::string& prefix) {
  for (const auto& [key, node] : document_order(table)) {
    const std::string path =
        prefix.empty() ? std::string(key->str()) : fmt::format("{}.{}", prefix, key->str());
    if (const auto* sub = node->as_table()) {
      if (sub->is_inline()) continue;
      // With "a.b = 1" followed by "[[a.list]]", a was made by a dotted key, so the search goes
      // inside and reports a.list. With "[a.b]" alone, a is opened by the header itself and a is
      // reported.
      if (!made_by_dotted_key(*key, *sub)) return path;
      if (auto found = header_in(*sub, path)) return found;
      continue;
    }
    if (const auto* array = node->as_array()) {
      // An array of tables starts at its "[[" header; an array value starts
      // after the key's "=".
      if (array->is_array_of_tables() && !array->empty() && !array->front().as_table()->is_inline())
        return path;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> find_table_header(const toml::table& document) {
  return header_in(document, "");
}

std::optional<std::string> check_raw_text(std::string_view raw,
                                          const boost::json::object& options) {
  auto document = core::read_toml(raw);
  if (!document) return fmt::format("not valid TOML: {}", document.error().message);
  // A header would end the component's own table, and the keys after it would land elsewhere in
  // the document.
  if (auto header = find_table_header(*document))
    return fmt::format(
        "table header [{}] is not allowed; raw may only set keys of the component's own table",
        *header);
  for (const auto& [key, node] : document_order(*document)) {
    const std::string_view k = key->str();
    // Just the first segment of a dotted key is compared, so raw "a.b = 1" is refused as soon as
    // the options hold a, whatever a contains.
    if (k == "type" || k == "inputs" || options.contains(k))
      return fmt::format("key {} is already set by the typed options or the instance key",
                         core::debug_quote(k));
  }
  // The search covers the text as written, so the prefix is refused in comments and keys as well
  // as in values.
  if (raw.find(kReservedPrefix) != std::string_view::npos)
    return fmt::format("{}\u2026 is reserved", kReservedPrefix);
  return std::nullopt;
}

}  // namespace td::vector
