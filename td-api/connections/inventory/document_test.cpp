/*
 * Checks the body readers with tables of input and expected result: first one CSV line, then whole
 * CSV tables, then parse_inventory_body in both formats. Error texts are compared whole, as the
 * row number or the position in them is part of what the reader promises. The body tests go
 * through read, which folds records or error into one string, so accepted and refused bodies are
 * compared alike.
 */
#include "td-api/connections/inventory/document.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "td-core/record/core.hpp"

namespace td::api::connections {
namespace {

using Cells = std::vector<std::string>;

// The records as their stored JSON form, one per line, or the error text.
std::string read(std::string_view body, bool csv) {
  auto records = parse_inventory_body(body, csv);
  // The prefix keeps an error apart from records, whose lines start with a brace. A body with no
  // records gives an empty string.
  if (!records) return "error: " + records.error();
  std::string out;
  for (const auto& r : *records) out += core::to_json(r) + "\n";
  return out;
}

// A line has one cell more than it has splitting commas, so an empty line gives one empty cell and
// a lone comma two.
TEST(SplitCsvLine, QuotingAndTrimming) {
  struct Case {
    std::string line;
    Cells cells;
  };
  // In `"ab"cd,e` the quoted part ends after b and cd joins the same cell, giving abcd. In
  // `a"b",c` the quote follows text, so both quotes stay in the cell. In `a\r,b` the carriage
  // return goes because trimming takes it from the cell's end, not because the line ends there.
  const std::vector<Case> cases = {
      {"a,b,c", {"a", "b", "c"}},
      {"", {""}},
      {",", {"", ""}},
      {" a , b\t", {"a", "b"}},
      {"a,\"x, y\",c", {"a", "x, y", "c"}},
      // A quote after a blank is ordinary, so the comma splits.
      {"a, \"x, y\"", {"a", "\"x", "y\""}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"\"ab\"cd,e", {"abcd", "e"}},
      {"\"\"", {""}},
      {"a\"b\",c", {"a\"b\"", "c"}},
      // Quotes cannot keep blanks around the text.
      {"\"  padded  \",x", {"padded", "x"}},
      {"a,b\r\r", {"a", "b"}},
      {"a\r,b", {"a", "b"}},
      {"\xc2\xa0x\xe3\x80\x80,y", {"x", "y"}},  // U+00A0 and U+3000 are white space
  };
  for (const auto& c : cases) {
    auto cells = split_csv_line(c.line);
    // The streamed error is evaluated only when the assertion fails, so error() is not called on a
    // success.
    ASSERT_TRUE(cells.has_value()) << c.line << ": " << cells.error();
    EXPECT_EQ(*cells, c.cells) << c.line;
  }
}

TEST(SplitCsvLine, UnterminatedQuoteQuotesTheLine) {
  struct Case {
    std::string line;
    std::string message;
  };
  // The message shows the line as an escaped literal, control characters included. In `"x""` the
  // doubled quote stands for one quote character, so the part opened at the start never closes.
  const std::vector<Case> cases = {
      {"a,\"b", R"(unterminated quote in "a,\"b")"},
      {"\"x\"\"", R"(unterminated quote in "\"x\"\"")"},
      {"k,\"v\\\x1b\t", R"(unterminated quote in "k,\"v\\\u{1b}\t")"},
      // The line without its trailing carriage returns; one inside it stays.
      {"a,\"b\r\r", R"(unterminated quote in "a,\"b")"},
      {"a,\"b\rc\r", R"(unterminated quote in "a,\"b\rc")"},
  };
  for (const auto& c : cases) {
    auto cells = split_csv_line(c.line);
    ASSERT_FALSE(cells.has_value()) << c.line;
    EXPECT_EQ(cells.error(), c.message);
  }
}

TEST(ReadCsvTable, LinesBlankLinesAndCellCounts) {
  // Blank lines before the header do not become the header, a line holding just a tab counts as
  // blank, and the last row is read without a line feed.
  auto table = read_csv_table("\n  \nkey,env\r\nweb1,prod\n\n\t\ndb1,dev");
  ASSERT_TRUE(table.has_value()) << table.error();
  EXPECT_EQ(table->header, (Cells{"key", "env"}));
  ASSERT_EQ(table->rows.size(), 2u);
  EXPECT_EQ(table->rows[0], (Cells{"web1", "prod"}));
  EXPECT_EQ(table->rows[1], (Cells{"db1", "dev"}));

  struct Case {
    std::string text;
    std::string message;
  };
  // Row numbers include the header, so the first data row is row 2. Lines are checked one at a
  // time: a short row 2 is reported even when the line after it has an open quote, and a quote
  // left open in the header is not closed by later lines.
  const std::vector<Case> cases = {
      {"", "empty CSV"},
      {"\n \r\n\t\n", "empty CSV"},
      {"key,env,name\nweb1,prod\n", "CSV row 2: 2 cells, the header has 3"},
      // Blank lines are not counted.
      {"key,env\n\nweb1,prod\n\ndb1,dev,x\n", "CSV row 3: 3 cells, the header has 2"},
      {"key,\"env\nweb1,prod\n", R"(unterminated quote in "key,\"env")"},
      // The first failing line ends the reading.
      {"key,env\nweb1,\"prod\nx\n", R"(unterminated quote in "web1,\"prod")"},
      // The message shows the line without any of its trailing carriage
      // returns, also on a last line that has no line feed.
      {"key,env\nweb1,\"prod\r\r\nx\n", R"(unterminated quote in "web1,\"prod")"},
      {"key,env\n\"a\r", R"(unterminated quote in "\"a")"},
      {"key,env\nx\nweb1,\"prod\n", "CSV row 2: 1 cells, the header has 2"},
  };
  for (const auto& c : cases) {
    auto t = read_csv_table(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error(), c.message) << c.text;
  }
}

TEST(ParseInventoryBody, CsvRecords) {
  struct Case {
    std::string body;
    std::string records;
  };
  // Columns go by header name, so name and owner may stand anywhere after key. An empty key cell
  // is accepted by this reader and gives "key":"", while empty name and owner cells leave the
  // members out. The header ` key ` passes because cells are trimmed before the check.
  const std::vector<Case> cases = {
      {"key\n", ""},
      {"key,env,name,owner\nweb1,prod,,\n", R"({"key":"web1","labels":{"env":"prod"}})"
                                            "\n"},
      {"key,name,role\nweb1,\"Web, one\",app\n",
       R"({"key":"web1","name":"Web, one","labels":{"role":"app"}})"
       "\n"},
      {"key,owner,name,zone\n,ops,db1.example,eu\n",
       R"({"key":"","name":"db1.example","labels":{"zone":"eu"},"owner":"ops"})"
       "\n"},
      // A repeated header: the later non-empty cell wins; a second key
      // column is a label.
      {"key,env,env,key\na,x,y,k\nb,x,,\n", R"({"key":"a","labels":{"env":"y","key":"k"}})"
                                            "\n"
                                            R"({"key":"b","labels":{"env":"x"}})"
                                            "\n"},
      {" key ,env\nweb1,prod\n", R"({"key":"web1","labels":{"env":"prod"}})"
                                 "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.body, true), c.records) << c.body;
}

TEST(ParseInventoryBody, CsvRefusals) {
  struct Case {
    std::string body;
    std::string message;
  };
  // The first header cell must be exactly "key": another case, a leading byte order mark or
  // another column order is refused. In `web1, "Web, one",app` the quote follows a blank, so the
  // comma inside splits and the row has 4 cells.
  const std::vector<Case> cases = {
      {"Key,env\nweb1,prod\n", "error: the first CSV column is key"},
      {"\xef\xbb\xbfkey,env\nweb1,prod\n", "error: the first CSV column is key"},
      {"name,key\nweb1,prod\n", "error: the first CSV column is key"},
      {"\n\n  \n", "error: empty CSV"},
      {"key,name,role\nweb1, \"Web, one\",app\n", "error: CSV row 2: 4 cells, the header has 3"},
      // The header is checked only after every line read.
      {"Key,env\nweb1\n", "error: CSV row 2: 1 cells, the header has 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.body, true), c.message) << c.body;
}

TEST(ParseInventoryBody, JsonRecords) {
  struct Case {
    std::string body;
    std::string records;
  };
  // Null name and owner count as absent. The unknown member `extra` is skipped, even with x given
  // twice inside it. Of the two z labels the later one, 3, is kept, and labels come out sorted by
  // key.
  const std::vector<Case> cases = {
      {R"({"records":[]})", ""},
      {R"( {"records":[{"key":"web1"}]} )", R"({"key":"web1","labels":{}})"
                                            "\n"},
      {R"({"records":[{"owner":null,"name":null,"key":"a","extra":[1,{"x":1,"x":2}]},)"
       R"({"key":"b","name":"B","owner":"ops","labels":{"z":"1","a":"2","z":"3"}}]})",
       R"({"key":"a","labels":{}})"
       "\n"
       R"({"key":"b","name":"B","labels":{"a":"2","z":"3"},"owner":"ops"})"
       "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.body, false), c.records) << c.body;
}

// Faults in the JSON text and faults in its shape share one prefix and end alike, with line and
// column.
TEST(ParseInventoryBody, JsonRefusalsNameTheFaultAndWhere) {
  struct Case {
    std::string body;
    std::string message;
  };
  // Columns count from 1 within the body: in `{"records":[]} x` the stray x is character 16. A
  // missing field is known only at the closing brace, hence column 2 for `{}`, and a repeated one
  // is reported at the end of its second name. An unknown member is refused beside `records`,
  // though a record skips one.
  const std::vector<Case> cases = {
      {"", "error: invalid JSON: EOF while parsing a value at line 1 column 0"},
      {R"({"records":[]} x)", "error: invalid JSON: trailing characters at line 1 column 16"},
      {R"({"records":[],"dry":1})",
       "error: invalid JSON: unknown field `dry`, expected `records` at line 1 column 19"},
      {R"({})", "error: invalid JSON: missing field `records` at line 1 column 2"},
      {R"({"records":[],"records":[]})",
       "error: invalid JSON: duplicate field `records` at line 1 column 23"},
      {R"({"records":[{"name":"x"}]})",
       "error: invalid JSON: missing field `key` at line 1 column 24"},
      {R"({"records":[{"key":"a","key":"b"}]})",
       "error: invalid JSON: duplicate field `key` at line 1 column 28"},
      {R"({"records":[{"key":"a","labels":null}]})",
       "error: invalid JSON: invalid type: null, expected a map at line 1 column 36"},
      {R"({"records":[{"key":"a","labels":{"env":1}}]})",
       "error: invalid JSON: invalid type: integer `1`, expected a string at line 1 column 40"},
      {R"({"records":[7]})",
       "error: invalid JSON: invalid type: integer `7`, expected struct InputRecord at line 1 "
       "column 13"},
      // A management body is an object, its records objects: no array form.
      {R"([[{"key":"a"}]])",
       "error: invalid JSON: invalid type: sequence, expected struct Doc at line 1 column 0"},
      {R"({"records":[["a"]]})",
       "error: invalid JSON: invalid type: sequence, expected struct InputRecord at line 1 "
       "column 12"},
      {R"("records")",
       "error: invalid JSON: invalid type: string \"records\", expected struct Doc at line 1 "
       "column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.body, false), c.message) << c.body;
}

}  // namespace
}  // namespace td::api::connections
