/*
 * Writes JSON option values as TOML text. write_toml_table asks lower_option_value for each
 * member: a text goes out as a key line, and an empty optional means the value needs a table
 * section of its own. Inside an inline value there is no room for sections, so inline_table_text
 * and inline_array_text call each other down the tree instead. Keys are sorted at each level,
 * which makes the text independent of member order. The first diagnostic stops the work and is
 * passed up.
 */
#include "td-vector/values.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "td-spec/canonical.hpp"

namespace td::vector {

namespace {

using Entry = const boost::json::key_value_pair*;

// The entries point into the table, so it must outlive them and stay unchanged while they are
// used.
std::vector<Entry> sorted_entries(const boost::json::object& table) {
  std::vector<Entry> entries;
  entries.reserve(table.size());
  for (const auto& kv : table) entries.push_back(&kv);
  std::stable_sort(entries.begin(), entries.end(),
                   [](Entry a, Entry b) { return a->key() < b->key(); });
  return entries;
}

// The member alone decides, whatever its value and whatever else the object holds.
bool is_secret_ref(const boost::json::value& value) {
  return value.is_object() && value.get_object().contains("secretRef");
}

core::Diagnostic reserved_text() {
  return vector_diagnostic(
      "vector.reserved_text",
      fmt::format("{}\u2026 is reserved for Taldrin's own placeholders", kReservedPrefix));
}

// A format text could otherwise smuggle in a placeholder of its own.
td::Result<std::string, core::Diagnostic> secret_ref_text(const boost::json::object& ref) {
  // The caller must have checked is_secret_ref, since at() throws when the member is missing.
  const auto& r = ref.at("secretRef");
  std::string placeholder = "@{taldrin:";
  if (r.is_string()) placeholder += std::string_view(r.get_string());
  placeholder += '}';
  const auto* format = ref.if_contains("format");
  // Without a format the value is the placeholder alone: a secretRef of "db" gives "@{taldrin:db}"
  // in quotes.
  if (format == nullptr || !format->is_string()) return spec::quote_toml_basic_string(placeholder);
  std::string_view pattern = format->get_string();
  if (pattern.find(kReservedPrefix) != std::string_view::npos)
    return std::unexpected(reserved_text());
  std::string filled;
  // Each {} is filled, so "Bearer {}" becomes "Bearer @{taldrin:db}". The search runs over the
  // pattern, not the filled text, so inserted text is never scanned again.
  for (std::size_t at = 0;;) {
    const auto hole = pattern.find("{}", at);
    if (hole == std::string_view::npos) {
      filled += pattern.substr(at);
      break;
    }
    filled += pattern.substr(at, hole - at);
    filled += placeholder;
    at = hole + 2;
  }
  return spec::quote_toml_basic_string(filled);
}

std::string integer_text(const boost::json::value& value) {
  // Values above the int64 maximum are held as uint64 and need their own branch. Callers pass only
  // these two integer kinds.
  if (value.is_uint64()) return std::to_string(value.get_uint64());
  return std::to_string(value.get_int64());
}

// An array whose elements are all plain tables goes out as an array of
// tables at the top; inside an inline value it is an array of inline tables.
bool is_table_array(const boost::json::array& array) {
  // The empty case is tested apart because all_of is true for an empty array. One secret reference
  // among the elements makes the whole array inline.
  return !array.empty() && std::all_of(array.begin(), array.end(), [](const auto& e) {
    return e.is_object() && !is_secret_ref(e);
  });
}

td::Result<std::string, core::Diagnostic> inline_array_text(const boost::json::array& array) {
  std::string out = "[";
  bool first = true;
  for (const auto& element : array) {
    auto text = inline_table_text(element);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!first) out += ", ";
    first = false;
    out += *text;
  }
  out += ']';
  return out;
}

}  // namespace

core::Diagnostic vector_diagnostic(std::string code, std::string message) {
  return core::make_diagnostic(core::Level::schema, core::Severity::error, std::move(code),
                               std::move(message));
}

// Has three outcomes: a text to put after the equals sign, an empty optional for a plain object or
// an array of tables, which the caller must write another way, or a diagnostic.
td::Result<std::optional<std::string>, core::Diagnostic> lower_option_value(
    const boost::json::value& value) {
  switch (value.kind()) {
    // TOML has no null, so it is written as an empty string.
    case boost::json::kind::null: return std::optional<std::string>("\"\"");
    case boost::json::kind::bool_:
      return std::optional<std::string>(value.get_bool() ? "true" : "false");
    case boost::json::kind::int64:
    case boost::json::kind::uint64: return std::optional<std::string>(integer_text(value));
    case boost::json::kind::double_:
      return std::optional<std::string>(spec::canonical_float_text(value.get_double()));
    case boost::json::kind::string: {
      std::string_view text = value.get_string();
      // Ordinary text may not contain the reserved prefix, or it could pass for a placeholder that
      // secret_ref_text writes.
      if (text.find(kReservedPrefix) != std::string_view::npos)
        return std::unexpected(reserved_text());
      return std::optional<std::string>(spec::canonical_string_value(text));
    }
    case boost::json::kind::array: {
      const auto& array = value.get_array();
      if (array.empty()) return std::optional<std::string>("[]");
      // Must come before the inline form, which would accept such an array as well and leave
      // write_toml_table no sections to write.
      if (is_table_array(array)) return std::optional<std::string>();
      auto text = inline_array_text(array);
      if (!text) return std::unexpected(std::move(text.error()));
      return std::optional<std::string>(std::move(*text));
    }
    case boost::json::kind::object:
      if (!is_secret_ref(value)) return std::optional<std::string>();
      auto text = secret_ref_text(value.get_object());
      if (!text) return std::unexpected(std::move(text.error()));
      return std::optional<std::string>(std::move(*text));
  }
  return std::optional<std::string>();
}

td::Result<std::string, core::Diagnostic> inline_table_text(const boost::json::value& value) {
  // Arrays of tables and plain objects are handled here because lower_option_value gives no text
  // for them. What reaches it below always has one, so the empty fallback isn't met. For example,
  // [[{"a": 1}]] becomes [[{ a = 1 }]].
  if (value.is_array() && is_table_array(value.get_array()))
    return inline_array_text(value.get_array());
  if (!value.is_object() || is_secret_ref(value)) {
    auto lowered = lower_option_value(value);
    if (!lowered) return std::unexpected(std::move(lowered.error()));
    return lowered->value_or(std::string());
  }
  std::string out = "{ ";
  bool first = true;
  for (Entry entry : sorted_entries(value.get_object())) {
    auto text = inline_table_text(entry->value());
    if (!text) return std::unexpected(std::move(text.error()));
    if (!first) out += ", ";
    first = false;
    out += spec::toml_key_text(entry->key());
    out += " = ";
    out += *text;
  }
  out += " }";
  return out;
}

// On failure, out keeps what was appended before the error, so the caller should discard it.
td::Result<void, core::Diagnostic> write_toml_table(std::string& out, std::string_view prefix,
                                                    const boost::json::object& table,
                                                    std::optional<std::string_view> raw) {
  std::vector<Entry> nested;
  for (Entry entry : sorted_entries(table)) {
    auto lowered = lower_option_value(entry->value());
    if (!lowered) return std::unexpected(std::move(lowered.error()));
    // Held back until the plain keys are out: in TOML a key belongs to the latest header above it,
    // so a key written after a nested section would land in that section.
    if (!*lowered) {
      nested.push_back(entry);
      continue;
    }
    out += spec::toml_key_text(entry->key());
    out += " = ";
    out += **lowered;
    out += '\n';
  }
  // The raw text goes between the table's own keys and its nested sections, so its keys still
  // belong to this table. Trailing line ends are cut and one is added, so the next line starts
  // fresh.
  if (raw) {
    std::string_view text = *raw;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    out += text;
    out += '\n';
  }
  for (Entry entry : nested) {
    // The prefix is already quoted where needed, so only the new key is converted. Under
    // "sinks.out" the key b gives "sinks.out.b".
    std::string path = prefix.empty()
                           ? spec::toml_key_text(entry->key())
                           : fmt::format("{}.{}", prefix, spec::toml_key_text(entry->key()));
    if (entry->value().is_array()) {
      for (const auto& element : entry->value().get_array()) {
        if (!element.is_object()) continue;
        // Each element repeats the same header. Sections nested in an element reuse this path too,
        // and TOML attaches them to the latest element, so an element must be finished before the
        // next begins.
        out += fmt::format("\n[[{}]]\n", path);
        auto written = write_toml_table(out, path, element.get_object());
        if (!written) return written;
      }
    } else {
      out += fmt::format("\n[{}]\n", path);
      // Held-back entries are either arrays of tables or plain objects, so get_object is valid
      // here.
      auto written = write_toml_table(out, path, entry->value().get_object());
      if (!written) return written;
    }
  }
  return {};
}

}  // namespace td::vector
