#pragma once
// Option values of Vector components written as TOML: plain values as
// `key = value` lines, nested tables as dotted table headers, secret
// references as the placeholders that delivery fills in. User text may
// never hold "@{taldrin", so every placeholder in an artifact was written
// here.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-core/diagnostic.hpp"
#include "td-core/result.hpp"

namespace td::vector {

// The start of every placeholder the server writes.
inline constexpr std::string_view kReservedPrefix = "@{taldrin";

// A finding of the Vector renderer: level schema, severity error.
core::Diagnostic vector_diagnostic(std::string code, std::string message);

// The inline TOML form of a value, or nothing when it has to be written
// as a table or an array of tables.
td::Result<std::optional<std::string>, core::Diagnostic> lower_option_value(
    const boost::json::value& value);

// The inline form of any value; tables become inline tables.
td::Result<std::string, core::Diagnostic> inline_table_text(const boost::json::value& value);

// Appends `table` under `prefix` (empty: top level): its plain keys in
// byte order, then `raw`, then its sub-tables and arrays of tables.
td::Result<void, core::Diagnostic> write_toml_table(std::string& out, std::string_view prefix,
                                                    const boost::json::object& table,
                                                    std::optional<std::string_view> raw = {});

}  // namespace td::vector
