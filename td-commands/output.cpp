/*
 * Turns JSON values and records into the text that commands show, and writes it to the context's
 * streams. For a table, a record's field is looked up by format_field_cell, turned into text by
 * format_value_cell, and lined up by render_table, which measures the whole column before it
 * renders a row. print_items_table only returns its text, so the caller still has to write it.
 * With JSON output the value goes through append_pretty instead and no cell is made.
 */
#include "td-commands/output.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-core/enum_text.hpp"
#include "td-core/json_write.hpp"
#include "td-core/unicode.hpp"

namespace td::commands {

namespace json = boost::json;

CommandResult<> write_output_bytes(CommandContext& ctx, std::string_view bytes) {
  return ctx.output->write(bytes);
}

CommandResult<> write_output_line(CommandContext& ctx, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  return ctx.output->write(line);
}

void write_error_line(CommandContext& ctx, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  (void)ctx.error->write(line);
}

namespace {

// Calls itself for nested values, with depth counting the levels above this one. The caller has
// already written the indent and key of the value, so only the lines after the first are indented
// here: at depth 1 members get four blanks and the closing brace two.
void append_pretty(std::string& out, const json::value& value, std::size_t depth) {
  const auto indent = [&](std::size_t d) { out.append(d * 2, ' '); };
  if (const auto* object = value.if_object()) {
    if (object->empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& member : *object) {
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      core::append_json_string(out, member.key());
      out += ": ";
      append_pretty(out, member.value(), depth + 1);
    }
    out += "\n";
    indent(depth);
    out += "}";
  } else if (const auto* array = value.if_array()) {
    if (array->empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (const auto& element : *array) {
      // The comma goes before each element but the first, so none is left after the last.
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      append_pretty(out, element, depth + 1);
    }
    out += "\n";
    indent(depth);
    out += "]";
  } else {
    core::append_json(out, value);
  }
}

}  // namespace

std::string pretty_json_text(const json::value& value) {
  std::string out;
  append_pretty(out, value, 0);
  out.push_back('\n');
  return out;
}

CommandResult<> print_json_value(CommandContext& ctx, const json::value& value) {
  return ctx.output->write(pretty_json_text(value));
}

CommandResult<> print_message_result(CommandContext& ctx, std::string_view message) {
  if (ctx.json) return print_json_value(ctx, json::object{{"ok", true}, {"message", message}});
  return write_output_line(ctx, message);
}

CommandResult<> print_action_result(CommandContext& ctx, const json::value& response,
                                    std::string_view message) {
  if (ctx.json) {
    if (response.is_null()) return print_json_value(ctx, json::object{{"ok", true}});
    return print_json_value(ctx, response);
  }
  return write_output_line(ctx, message);
}

// Nested arrays use the same comma and lose their brackets: [1,[2,3]] gives "1,2,3".
std::string format_value_cell(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: return "-";
    case json::kind::bool_: return value.get_bool() ? "yes" : "no";
    case json::kind::string: {
      const auto& s = value.get_string();
      return s.empty() ? "-" : std::string(s);
    }
    case json::kind::array: {
      const auto& a = value.get_array();
      if (a.empty()) return "-";
      std::string out;
      for (const auto& element : a) {
        if (!out.empty()) out.push_back(',');
        out += format_value_cell(element);
      }
      return out;
    }
    case json::kind::object: {
      const auto& o = value.get_object();
      if (o.empty()) return "-";
      // A display_name that is a string wins even when it is empty, and the cell is then empty,
      // not "-". One of another kind is listed with the other members.
      if (const auto* name = o.if_contains("display_name"); name && name->is_string())
        return std::string(name->get_string());
      std::string out;
      for (const auto& member : o) {
        if (!out.empty()) out.push_back(',');
        out += std::string(member.key()) + "=" + format_value_cell(member.value());
      }
      return out;
    }
    // Only the number kinds are left here, and they keep their JSON form.
    default: return core::to_json_text(value);
  }
}

std::string format_field_cell(const json::value& record, std::string_view key) {
  const json::value* field = nullptr;
  if (!key.empty() && key.front() == '/') {
    // With an error code to fill, find_pointer returns null for a bad or missing path instead of
    // throwing. The code itself is not read, as the null pointer already leads to "-".
    boost::system::error_code ec;
    field = record.find_pointer(key, ec);
  } else if (const auto* object = record.if_object()) {
    field = object->if_contains(key);
  }
  return field ? format_value_cell(*field) : "-";
}

std::string format_time_cell(const json::value& record, std::string_view key) {
  std::string cell = format_field_cell(record, key);
  // A full time with a zone has at least 20 characters and a T at index 10. The first 19 reach to
  // the seconds, so "2024-01-02T03:04:05.678901Z" becomes "2024-01-02T03:04:05Z", while a plain
  // day or "-" passes unchanged.
  if (cell.size() >= 20 && cell[10] == 'T') {
    cell.resize(19);
    cell.push_back('Z');
  }
  return cell;
}

// Decides by the characters alone: one capital letter or other sign outside 0-9 and a-f leaves the
// text whole, as does a length of 12 or less.
std::string short_hash(std::string_view text) {
  constexpr std::size_t SHOWN = 12;
  const bool hex = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  if (!hex || text.size() <= SHOWN) return std::string(text);
  return std::string(text.substr(0, SHOWN));
}

std::string print_items_table(const json::value& items, const std::vector<Column>& columns) {
  std::vector<std::string> headers;
  for (const auto& c : columns) headers.push_back(c.header);
  std::vector<TableRow> rows;
  if (const auto* array = items.if_array()) {
    for (const auto& item : *array) {
      TableRow row;
      for (const auto& c : columns)
        row.push_back(c.key.ends_with("_at") ? format_time_cell(item, c.key)
                                             : format_field_cell(item, c.key));
      rows.push_back(std::move(row));
    }
  }
  return render_table(headers, rows);
}

std::string render_table(const std::vector<std::string>& headers,
                         const std::vector<TableRow>& rows) {
  // The headers set the number of measured columns. Cells beyond them are still printed but do not
  // widen anything. Widths are in code points, not bytes, so accented letters do not shift the
  // next column.
  std::vector<std::size_t> widths;
  for (const auto& h : headers) widths.push_back(core::count_code_points(h));
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i)
      widths[i] = std::max(widths[i], core::count_code_points(row[i]));
  std::string out;
  render_table_row(widths, headers, out);
  for (const auto& row : rows) render_table_row(widths, row, out);
  return out;
}

void render_table_row(const std::vector<std::size_t>& widths, const TableRow& cells,
                      std::string& out) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    line += cells[i];
    if (i + 1 < cells.size()) {
      // A cell without a measured width, or wider than it, is followed by just the two-blank gap.
      // Otherwise, with width 4 and the cell "a", 4 - 1 + 2 = 5 blanks follow. The test of width >
      // count also keeps the unsigned subtraction from wrapping.
      const std::size_t width = i < widths.size() ? widths[i] : 0;
      const std::size_t count = core::count_code_points(cells[i]);
      line.append(width > count ? width - count + 2 : 2, ' ');
    }
  }
  // Empty cells at the end of a row leave the padding of those before them, which is cut here.
  out += core::trim_white_space_end(line);
  out.push_back('\n');
}

std::string render_detail_lines(const std::vector<std::pair<std::string, std::string>>& details) {
  std::size_t longest = 0;
  for (const auto& [label, value] : details) longest = std::max(longest, label.size());
  std::string out;
  for (const auto& [label, value] : details) {
    out += label + ":";
    // With "created" as the longest label (7), "id:" gets 7 - 2 + 1 = 6 blanks and "created:" gets
    // one.
    out.append(longest - label.size() + 1, ' ');
    out += value + "\n";
  }
  return out;
}

std::string format_spec_diagnostic(const core::Diagnostic& d) {
  std::string location;
  if (d.file) {
    location += *d.file;
    // A line number is shown only together with its file.
    if (d.line) location += fmt::format(":{}", *d.line);
  }
  if (d.path) {
    if (!location.empty()) location.push_back(' ');
    location += *d.path;
  }
  if (d.host) location += fmt::format(" [{}]", *d.host);
  // Both parts are needed; a kind without a version is left out.
  if (d.agent_kind && d.agent_version)
    location += fmt::format(" [{} {}]", *d.agent_kind, *d.agent_version);
  const auto severity = core::enum_text(d.severity);
  const auto level = core::enum_text(d.level);
  if (location.empty()) return fmt::format("{} [{}] {} ({})", severity, level, d.message, d.code);
  return fmt::format("{} [{}] {}: {} ({})", severity, level, location, d.message, d.code);
}

}  // namespace td::commands
