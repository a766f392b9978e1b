#pragma once
// Readers of a pushed inventory body, JSON or CSV, and of the CSV table
// that the target-set push reads too. They fail as a whole, on the first
// fault, with one text that the push answers as its detail. The caller has
// already refused a body that is not UTF-8.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/api/connections.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/result.hpp"

namespace td::api::connections {

// The reading form of a pushed record. Unlike the shared record, which
// takes a null `labels` as absent, a body must give labels as an object.
struct PushedRecord {
  std::string key;
  std::optional<std::string> name;
  std::map<std::string, std::string> labels;
  std::optional<std::string> owner;
  static constexpr auto describe() {
    return core::record<PushedRecord>("InputRecord", {}, core::field("key", &PushedRecord::key),
                                      core::field("name", &PushedRecord::name),
                                      core::field("labels", &PushedRecord::labels).defaulted(),
                                      core::field("owner", &PushedRecord::owner));
  }
};

// How a pushed JSON body is read, inventory and targets alike: an object
// with its records, each an object (no array form), and a refusal names
// the path of an unknown member.
inline constexpr core::ReadOptions PUSH_READING{.unknown_key_in_path = true, .object_only = true};

// A pushed inventory's JSON body as it is read: `records` and no other
// member.
struct InventoryDoc {
  std::vector<PushedRecord> records;
  static constexpr auto describe() {
    return core::record<InventoryDoc>("Doc", {.strict = true},
                                      core::field("records", &InventoryDoc::records));
  }
};

struct CsvTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;  // as many cells each as the header
};

// The cells of one line: split at commas outside quotes, each trimmed of
// white space. A double quote that opens a cell starts a quoted part
// (commas ordinary, "" for one quote, up to the next lone quote); anywhere
// else a quote is an ordinary character. Carriage returns at the end of the
// line are dropped. A line that ends inside a quoted part fails with
// "unterminated quote in " and the line quoted.
td::Result<std::vector<std::string>, std::string> split_csv_line(std::string_view line);

// Lines cut at "\n" (a "\r" before it dropped), blank lines skipped
// everywhere, the first line the header. Fails with "empty CSV", a split
// error, or "CSV row N: C cells, the header has H" (rows counted over the
// non-blank lines, the header being row 1).
td::Result<CsvTable, std::string> read_csv_table(std::string_view text);

// split_csv_line into `cells`, whose strings are reused: it holds the
// line's cells after success.
td::Result<void, std::string> split_csv_line_into(std::string_view line,
                                                 std::vector<std::string>& cells);

// The reading of read_csv_table, the same faults in the same order,
// without keeping the table: the header is handed over once, then each row
// in turn (its position among the rows, and cells the sink may move from;
// their strings are reused for the next row). A fault ends the reading;
// "empty CSV" comes last, when no line was read.
using CsvHeaderSink = std::function<void(std::vector<std::string> header)>;
using CsvRowSink = std::function<void(std::size_t row, std::vector<std::string>& cells)>;
td::Result<void, std::string> read_csv_rows(std::string_view text, const CsvHeaderSink& header,
                                            const CsvRowSink& row);

// The pushed records in body order, each with its labels present (an empty
// map when it gave none). JSON: an object whose only member `records` is a
// list of records; faults give "invalid JSON: " and the reader's text.
// CSV: a table whose first header cell is "key" (else "the first CSV column
// is key"); the columns "name" and "owner" give those members, every other
// column a label; empty cells give nothing.
td::Result<std::vector<InputRecord>, std::string> parse_inventory_body(std::string_view body,
                                                                       bool csv);

}  // namespace td::api::connections
