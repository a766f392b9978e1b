#pragma once
// How commands print: results on the output stream, messages on the error
// stream; tables and aligned detail lines for people, pretty JSON when
// asked for. Texts are built whole and written with one write.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "td-commands/context.hpp"
#include "td-commands/error.hpp"

namespace td::commands {

CommandResult<> write_output_bytes(CommandContext& ctx, std::string_view bytes);
CommandResult<> write_output_line(CommandContext& ctx, std::string_view text);
// Failures of the error stream are not reported: there is nowhere left to say so.
void write_error_line(CommandContext& ctx, std::string_view text);
CommandResult<> print_json_value(CommandContext& ctx, const boost::json::value& value);
// A confirmation: the message and a newline, or with JSON output the
// object {"ok": true, "message": message}.
CommandResult<> print_message_result(CommandContext& ctx, std::string_view message);
// JSON output: the answer ({"ok": true} for an empty one); else the message.
CommandResult<> print_action_result(CommandContext& ctx, const boost::json::value& response,
                                    std::string_view message);

// Two-space indented JSON, members in their order, with a final newline.
std::string pretty_json_text(const boost::json::value& value);

// "-" for null, empty texts, arrays and objects; yes/no; arrays joined by
// ","; an object's display_name, else its members as key=value.
std::string format_value_cell(const boost::json::value& value);
// A member by name, or by JSON pointer when the key begins with "/".
std::string format_field_cell(const boost::json::value& record, std::string_view key);
// The field cell, with an RFC 3339 time cut to seconds and "Z".
std::string format_time_cell(const boost::json::value& record, std::string_view key);
// A hexadecimal digest (an artifact hash, a commit) cut to the 12
// characters tables show; any other text as it is.
std::string short_hash(std::string_view text);

struct Column {
  std::string header;
  std::string key;
};
// One row per element of `items` (none when it is not an array); keys
// ending in "_at" are time cells.
std::string print_items_table(const boost::json::value& items, const std::vector<Column>& columns);

using TableRow = std::vector<std::string>;
std::string render_table(const std::vector<std::string>& headers,
                         const std::vector<TableRow>& rows);
void render_table_row(const std::vector<std::size_t>& widths, const TableRow& cells,
                      std::string& out);

// "label:" padded so that the values start in one column.
std::string render_detail_lines(const std::vector<std::pair<std::string, std::string>>& details);

// One line of a finding: "error [schema] file:12 path: message (code)".
std::string format_spec_diagnostic(const core::Diagnostic& diagnostic);

}  // namespace td::commands
