#pragma once
// Plugin options (JSON objects from the spec) written as Telegraf TOML
// tables: plain keys in byte order, then the plugin's raw text, then
// sub-tables and arrays of tables under dotted headers, two blanks deeper
// per level. Secret references become secret-store references of the
// module-owned store, which Telegraf resolves itself.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace td::telegraf {

// Appends `table` (and `raw`, unindented, after its plain keys) to `out`.
void write_plugin_table(std::string& out, std::string_view path, int indent,
                        const boost::json::object& table,
                        std::optional<std::string_view> raw = std::nullopt);

// The inline text of a value, or nothing when it is written as a sub-table
// or an array of tables.
std::optional<std::string> plugin_value_text(const boost::json::value& value);

// The inline text of any value, objects as inline tables.
std::string inline_value_text(const boost::json::value& value);

// Whether an object is a secret reference ({secretRef, format?}).
bool is_secret_reference(const boost::json::value& value);

}  // namespace td::telegraf
