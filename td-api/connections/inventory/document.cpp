/*
 * Turns a pushed body, JSON or CSV, into inventory records, or into one error text for the whole
 * body. On the CSV side read_csv_rows cuts the text into lines, split_csv_line_into cuts a line
 * into cells, read_csv_table collects them and parse_csv_body maps columns to members. Lines are
 * cut before quotes are looked at, so a quoted cell cannot contain a line feed.
 */
#include "td-api/connections/inventory/document.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "td-api/agent/body.hpp"
#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"
#include "td-core/text.hpp"
#include "td-core/unicode.hpp"

namespace td::api::connections {

namespace {

// Works in two steps, text to JSON value and value to InventoryDoc. Repeated members are refused
// in the first, while the text still shows them.
td::Result<std::vector<InputRecord>, std::string> parse_json_body(std::string_view body) {
  constexpr std::string_view prefix = "invalid JSON: ";
  core::JsonReadOptions options;
  // Members of the document and of a record may not repeat; inside labels
  // (and members a record skips) the last value counts.
  options.refuse_duplicate_keys = true;
  options.repeatable_at = &agent::body_detail::repeatable_at<InventoryDoc>;
  auto value = core::read_json(body, options);
  if (!value) return std::unexpected(std::string(prefix) + value.error().message());
  auto doc = core::from_json<InventoryDoc>(*value, PUSH_READING);
  if (!doc)
    return std::unexpected(std::string(prefix) +
                           agent::body_detail::record_refusal(body, doc.error(), true));
  std::vector<InputRecord> records;
  records.reserve(doc->records.size());
  for (auto& r : doc->records)
    records.push_back(
        InputRecord{std::move(r.key), std::move(r.name), std::move(r.labels), std::move(r.owner)});
  return records;
}

td::Result<std::vector<InputRecord>, std::string> parse_csv_body(std::string_view body) {
  // The whole table is read before the header is checked, so a faulty row is reported ahead of a
  // wrong first column.
  auto table = read_csv_table(body);
  if (!table) return std::unexpected(std::move(table.error()));
  const auto& header = table->header;
  if (header.front() != "key") return std::unexpected(std::string("the first CSV column is key"));
  std::vector<InputRecord> records;
  records.reserve(table->rows.size());
  for (auto& row : table->rows) {
    InputRecord record;
    record.key = std::move(row.front());
    std::map<std::string, std::string> labels;
    // Starts after the key, so a later column also called "key" becomes a label. Rows have as many
    // cells as the header, which keeps header[i] in range.
    for (std::size_t i = 1; i < row.size(); ++i) {
      // Skipped before the column is looked at, so an empty cell never erases an earlier value:
      // under env,env the cells x and "" leave env=x.
      if (row[i].empty()) continue;
      if (header[i] == "owner")
        record.owner = std::move(row[i]);
      else if (header[i] == "name")
        record.name = std::move(row[i]);
      else
        labels[header[i]] = std::move(row[i]);
    }
    record.labels = std::move(labels);
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

// On failure `cells` may hold a mix of this line's cells and older ones.
td::Result<void, std::string> split_csv_line_into(std::string_view line,
                                                 std::vector<std::string>& cells) {
  std::string_view content = line;
  while (!content.empty() && content.back() == '\r') content.remove_suffix(1);
  // Cells finished on this line; cells.size() may still be that of a longer earlier line.
  std::size_t count = 0;
  std::string cell;
  bool started = false;  // the cell has collected something, or opened a quote
  bool quoted = false;
  auto finish_cell = [&] {
    // Trimming comes after the quotes are removed, so blanks inside quotes go too.
    const auto trimmed = core::trim_white_space(cell);
    if (count < cells.size())
      cells[count].assign(trimmed);
    else
      cells.emplace_back(trimmed);
    ++count;
    cell.clear();
    started = false;
  };
  for (std::size_t i = 0; i < content.size(); ++i) {
    char c = content[i];
    if (quoted) {
      if (c != '"') {
        cell += c;
      } else if (i + 1 < content.size() && content[i + 1] == '"') {
        cell += '"';
        ++i;
      } else {
        // `started` stays true, so text after the closing quote joins the cell and a further quote
        // is ordinary.
        quoted = false;
      }
    } else if (c == ',') {
      finish_cell();
    } else if (c == '"' && !started) {
      quoted = true;
      started = true;
    } else {
      cell += c;
      // A leading blank counts as well, which is why a quote after it no longer opens a quoted
      // part.
      started = true;
    }
  }
  if (quoted) return std::unexpected("unterminated quote in " + core::debug_quote(content));
  // The last cell has no comma after it; this also gives an empty line its one empty cell.
  finish_cell();
  cells.resize(count);
  return {};
}

td::Result<std::vector<std::string>, std::string> split_csv_line(std::string_view line) {
  std::vector<std::string> cells;
  if (auto split = split_csv_line_into(line, cells); !split)
    return std::unexpected(std::move(split.error()));
  return cells;
}

// Rows reach the sink as they are read, so after a fault it may already have taken earlier ones.
td::Result<void, std::string> read_csv_rows(std::string_view text, const CsvHeaderSink& header,
                                            const CsvRowSink& row) {
  std::vector<std::string> cells;
  std::size_t header_size = 0;
  std::size_t lines = 0;  // non-blank lines read, the header being the first
  for (std::size_t start = 0;;) {
    auto end = text.find('\n', start);
    auto line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!core::trim_white_space(line).empty()) {
      if (auto split = split_csv_line_into(line, cells); !split)
        return std::unexpected(std::move(split.error()));
      if (lines == 0) {
        header_size = cells.size();
        header(std::move(cells));
        // The move leaves the vector in an unspecified state, so it is emptied before reuse.
        cells.clear();
      } else {
        if (cells.size() != header_size)
          return std::unexpected(fmt::format("CSV row {}: {} cells, the header has {}", lines + 1,
                                             cells.size(), header_size));
        // `lines` counts the header, so the first row has lines = 1: the sink gets 0, while an
        // error would call it row 2.
        row(lines - 1, cells);
      }
      ++lines;
    }
    // Tested after the line is handled, so a last line without a line feed is still read.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (lines == 0) return std::unexpected(std::string("empty CSV"));
  return {};
}

td::Result<CsvTable, std::string> read_csv_table(std::string_view text) {
  CsvTable table;
  auto read = read_csv_rows(
      text, [&](std::vector<std::string> header) { table.header = std::move(header); },
      [&](std::size_t, std::vector<std::string>& cells) { table.rows.push_back(std::move(cells)); });
  if (!read) return std::unexpected(std::move(read.error()));
  return table;
}

td::Result<std::vector<InputRecord>, std::string> parse_inventory_body(std::string_view body,
                                                                       bool csv) {
  return csv ? parse_csv_body(body) : parse_json_body(body);
}

}  // namespace td::api::connections
