/*
 * Turns a JSON options object into TOML, deciding value by value between inline text and a table
 * under its own header. write_plugin_table asks plugin_value_text about each entry; an empty
 * answer defers the entry until the plain keys and raw text are out, after which it gets a header
 * and a recursive call. inline_value_text and inline_array_text call each other, so nothing nested
 * in an inline value gets a header. Both forms sort their keys, which makes the output independent
 * of insertion order.
 */
#include "td-telegraf/table.hpp"

#include <algorithm>
#include <vector>

#include "td-core/secret_placeholder.hpp"
#include "td-spec/canonical.hpp"

namespace td::telegraf {

namespace json = boost::json;

namespace {

// The result points into table, which must outlive it and stay unchanged meanwhile.
std::vector<const json::key_value_pair*> sorted_entries(const json::object& table) {
  std::vector<const json::key_value_pair*> entries;
  entries.reserve(table.size());
  for (const auto& entry : table) entries.push_back(&entry);
  std::stable_sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  return entries;
}

std::string secret_reference_text(const json::object& ref) {
  std::string name;
  if (const auto* s = ref.if_contains("secretRef"); s != nullptr && s->is_string())
    name = std::string(s->get_string());
  const std::string placeholder = core::secret_placeholder(name);
  const auto* format = ref.if_contains("format");
  if (format == nullptr || !format->is_string()) return spec::quote_toml_basic_string(placeholder);
  std::string_view text = format->get_string();
  std::string out;
  // Scans the format only, not the output, so braces inside a placeholder are not expanded again.
  // "Bearer {} {}" yields "Bearer ", the placeholder, a blank, the placeholder and an empty tail.
  for (std::size_t at = 0;;) {
    auto next = text.find("{}", at);
    if (next == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, next - at));
    out += placeholder;
    at = next + 2;
  }
  return spec::quote_toml_basic_string(out);
}

bool is_array_of_tables(const json::array& array) {
  // all_of is true for an empty array, which would then be deferred and, having no elements to
  // write headers for, vanish from the output.
  if (array.empty()) return false;
  return std::all_of(array.begin(), array.end(), [](const json::value& element) {
    return element.is_object() && !element.get_object().contains("secretRef");
  });
}

std::string inline_array_text(const json::array& array) {
  std::string out = "[";
  bool first = true;
  for (const auto& element : array) {
    if (!first) out += ", ";
    first = false;
    out += inline_value_text(element);
  }
  out += ']';
  return out;
}

}  // namespace

// Only the key's presence counts, so a secretRef that is not a string still makes a reference, one
// with an empty name.
bool is_secret_reference(const json::value& value) {
  return value.is_object() && value.get_object().contains("secretRef");
}

std::optional<std::string> plugin_value_text(const json::value& value) {
  switch (value.kind()) {
    // TOML has no null.
    case json::kind::null: return std::string("\"\"");
    case json::kind::bool_: return std::string(value.get_bool() ? "true" : "false");
    case json::kind::int64: return std::to_string(value.get_int64());
    case json::kind::uint64: return std::to_string(value.get_uint64());
    case json::kind::double_: return spec::canonical_float_text(value.get_double());
    case json::kind::string: return spec::quote_toml_basic_string(value.get_string());
    case json::kind::array: {
      const auto& array = value.get_array();
      if (is_array_of_tables(array)) return std::nullopt;
      return inline_array_text(array);
    }
    case json::kind::object:
      if (is_secret_reference(value)) return secret_reference_text(value.get_object());
      return std::nullopt;
  }
  return std::nullopt;
}

std::string inline_value_text(const json::value& value) {
  // An array of tables inside an inline value can only be written inline.
  if (value.is_array()) return inline_array_text(value.get_array());
  // plugin_value_text returns nothing only for arrays of tables and ordinary objects, and neither
  // gets here, so the fallback is just a formality.
  if (!value.is_object() || is_secret_reference(value))
    return plugin_value_text(value).value_or("\"\"");
  const auto entries = sorted_entries(value.get_object());
  if (entries.empty()) return "{  }";
  std::string out = "{ ";
  bool first = true;
  for (const auto* entry : entries) {
    if (!first) out += ", ";
    first = false;
    out += spec::toml_key_text(entry->key());
    out += " = ";
    out += inline_value_text(entry->value());
  }
  out += " }";
  return out;
}

// Writes no header for path itself, and takes path as finished header text: only the child keys
// are quoted here.
void write_plugin_table(std::string& out, std::string_view path, int indent,
                        const json::object& table, std::optional<std::string_view> raw) {
  const std::string pad(static_cast<std::size_t>(std::max(indent, 0)), ' ');
  const auto entries = sorted_entries(table);
  // A TOML key belongs to the nearest header above it, so a plain key written after a sub-table
  // would end up inside that sub-table.
  std::vector<const json::key_value_pair*> nested;
  for (const auto* entry : entries) {
    auto text = plugin_value_text(entry->value());
    if (!text) {
      nested.push_back(entry);
      continue;
    }
    out += pad;
    out += spec::toml_key_text(entry->key());
    out += " = ";
    out += *text;
    out += '\n';
  }
  // However many line ends the raw text has, exactly one follows it; empty raw text leaves a blank
  // line.
  if (raw) {
    std::string_view body = *raw;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    out += body;
    out += '\n';
  }
  for (const auto* entry : nested) {
    std::string child(path);
    child += '.';
    child += spec::toml_key_text(entry->key());
    if (entry->value().is_object()) {
      out += pad + "[" + child + "]\n";
      write_plugin_table(out, child, indent + 2, entry->value().get_object());
      continue;
    }
    // A deferred value that is no object must be an array of tables, so each element is an object
    // and get_object holds.
    for (const auto& element : entry->value().get_array()) {
      out += pad + "[[" + child + "]]\n";
      write_plugin_table(out, child, indent + 2, element.get_object());
    }
  }
}

}  // namespace td::telegraf
