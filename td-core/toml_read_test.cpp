/*
 * Feeds read_toml and read_toml_guarded texts at the edge of what they accept, then checks the
 * parsed values or the error: its message and, for syntax errors, where it stands. The larger
 * tests loop over a table of texts and print the text with a failed check, so the row at fault can
 * be told from the rest. The refusals need care when the guard changes, because a text that slips
 * past it may end the whole test process inside the library instead of failing one check.
 */
#include "td-core/toml_read.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace td::core {
namespace {

// "a.a.….a" with `segments` segments.
std::string deep_key(std::size_t segments) {
  // The first segment is already in place, so the loop adds segments - 1 more: 3 gives "a.a.a".
  // Zero also gives "a".
  std::string key = "a";
  for (std::size_t i = 1; i < segments; ++i) key += ".a";
  return key;
}

// Key segments, header segments and arrays add up to one depth. A header of 254 segments, the key
// x and one array make 256, which is read; 255 segments, x and two arrays make 258, which is
// refused.
TEST(ReadToml, GuardsTheParserAgainstDeepNesting) {
  auto ok = read_toml(deep_key(256) + " = 1\n");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_TRUE(ok->at_path(deep_key(256)).is_integer());
  EXPECT_TRUE(read_toml("[" + deep_key(254) + "]\nx = [1]\n"));
  EXPECT_TRUE(read_toml("[" + deep_key(256) + "]\n"));
  // The members left out stay empty, so comparing whole errors also proves that a depth refusal
  // carries no position.
  const TomlReadError deep{"nesting deeper than 256", std::nullopt};
  EXPECT_EQ(read_toml(deep_key(257) + " = 1\n").error(), deep);
  EXPECT_EQ(read_toml("[" + deep_key(256) + "]\nx = 1\n").error(), deep);
  // A header of 256 segments is read in single brackets but refused here, since the array of
  // tables adds a level of its own.
  EXPECT_EQ(read_toml("[[" + deep_key(256) + "]]\n").error(), deep);
  EXPECT_EQ(read_toml("[" + deep_key(255) + "]\nx = [[1]]\n").error(), deep);
  EXPECT_EQ(read_toml("a = 1\nb = ?\n").error().line, 2u);
}

// The depth passed in changes only the wording of the refusal. The 40 segments in the last check
// exceed 32 and are still read, so a caller with a tighter limit must measure the returned table
// itself.
TEST(ReadToml, NamesTheCallersDepthButLeavesItsLimitToTheCaller) {
  const TomlReadError deep{"nesting deeper than 32", std::nullopt};
  EXPECT_EQ(read_toml_guarded(deep_key(257) + " = 1\n", 32).error(), deep);
  EXPECT_EQ(read_toml_guarded("x = " + std::string(100'000, '[') + "\n", 32).error(), deep);
  EXPECT_TRUE(read_toml_guarded(deep_key(40) + " = 1\n", 32));
}

// Forms on which the TOML library's release build has undefined behaviour
// are refused before it sees them, as syntax errors with their line.
TEST(ReadToml, RefusesWhatTheLibraryCannotParseSafely) {
  const std::string header = "expected a bare or quoted key in the table header";
  const std::string outside = "unexpected non-ASCII character outside a string or comment";
  const std::string brace = "expected value or closing ']', saw '}'";
  struct Case {
    std::string text;
    std::string message;
    std::uint32_t line;
  };
  // Each row gives a text, its whole message and the 1-based line of the offending character,
  // which may lie below the line where the value began. The row with a NUL passes its length, 27,
  // because construction from a plain literal would stop at the NUL; its literal is split because
  // "\007" would be read as one octal escape. Messages quote the bad value in the plain ASCII
  // rows, but not where it holds a NUL or non-ASCII bytes.
  const Case cases[] = {
      {"a = [1,}\n", brace, 1},
      {"a = [[[[1]]],}{b = {c = [2]}}]\n", brace, 1},
      {"a = [\n  1, # one\n  }\n", brace, 3},
      {"x = {a = [}]}\n", brace, 1},
      {"[!]\n", header, 1},
      {"[.]\n", header, 1},
      {"x = 1\n[\n", header, 2},
      {"[[ [a]]]\n", header, 1},
      {"[ \xC3\xA9]\n", header, 1},
      {"a = 1\nb = 2 \xC3\xA9\n", "invalid value", 2},
      {"\xC3\xA9 = 1\n", outside, 1},
      {"a = 1 # x\n\xC2\xA1 = 1\n", outside, 2},
      {"a = [1,\xC2\xA1]\n", "invalid value", 1},
      // Bare values are checked against TOML's forms before the library
      // picks a kind from their first characters.
      {std::string("d = 8468-04-27T~\0"
                   "07:32:00Z\n",
                   27),
       "invalid value", 1},
      {"d = 1979-05-27T\n", "invalid value '1979-05-27T'", 1},
      {"d = [1979-05-27 x]\n", "invalid value '1979-05-27 x'", 1},
      {"d = 07:32:00+01:00\n", "invalid value '07:32:00+01:00'", 1},
      {"n = {x = +_1}\n", "invalid value '+_1'", 1},
      {"n = 0x_1\n", "invalid value '0x_1'", 1},
      {"n = 1__2\n", "invalid value '1__2'", 1},
      {"n = 01\n", "invalid value '01'", 1},
      {"n = 1.e5\n", "invalid value '1.e5'", 1},
      {"n = +0x1\n", "invalid value '+0x1'", 1},
      {"b = True\n", "invalid value 'True'", 1},
      {"[x.y.\xC2\xA0\nw = 1\n", outside, 1},
      {"a = \"\"\"x\\\n  \xC3\xA9\"\"\"\n", "unsupported character U+00E9 after a backslash", 2},
      {"a = \"\"\"x\\\xE3\x80\x81\"\"\"\n", "unsupported character U+3001 after a backslash", 1},
  };
  for (const auto& c : cases) {
    auto read = read_toml(c.text);
    // ASSERT rather than EXPECT, since error() may not be called on a successful read. The first
    // text wrongly accepted therefore ends the test and leaves later rows unchecked.
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message, c.message) << c.text;
    EXPECT_EQ(read.error().line, c.line) << c.text;
  }
}

// The library asserts (and so ends the process) on a table header whose
// key begins with anything but a bare-key character or a quote, wherever
// the header stands; the guard must see every header the library sees.
TEST(ReadToml, RefusesEveryTableHeaderTheLibraryAssertsOn) {
  const std::string header = "expected a bare or quoted key in the table header";
  // The NUL needs its explicit length, or the view would be empty and the header would become
  // "[]". The last entry puts a tab first, so the guard has to look past blanks to find the
  // character that begins the key.
  for (std::string_view start : {std::string_view("\x01"), std::string_view("\x7f"),
                                 std::string_view("\xC2\x80"), std::string_view("\0", 1),
                                 std::string_view("\x1f"), std::string_view("\t\x02")}) {
    // Each start is tried in a table header, in an array-of-tables header and in a header that
    // follows another table.
    for (const std::string& text :
         {"[" + std::string(start) + "]\n", "[[" + std::string(start) + "]]\n",
          "[sources.in]\ntype = \"stdin\"\n[" + std::string(start) + "]\n"}) {
      auto read = read_toml(text);
      ASSERT_FALSE(read) << text;
      EXPECT_EQ(read.error().message, header) << text;
    }
  }
  // Inline tables over several lines, with comments and a trailing comma
  // (TOML 1.1): a scanner that lost track there read the string that
  // follows as keys and the header after it as string contents.
  for (std::string_view text : {"a = [ { b = 1, }, \"\"\"\nk = \"\"\" ]\n[\x01]\n",
                                "a = [ { b = 1, }, '''\nk = ''' ]\n[\x01]\n",
                                "a = { b = 1 # c\n, d = \"\"\"\nk = \"\"\" }\n[\x01]\n",
                                "a = { b = 1, }\nc = \"\"\"\n[\x01]\n\"\"\"\n[\x01]\n"}) {
    auto read = read_toml(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().message, header) << text;
    EXPECT_EQ(read.error().line,
              static_cast<std::uint32_t>(std::count(text.begin(), text.end(), '\n')))
        << text;
  }
}

TEST(ReadToml, GivesTheColumnAndOffsetOfASyntaxError) {
  struct Case {
    std::string_view text;
    std::uint32_t line;
    std::uint32_t column;  // in characters
    std::size_t offset;    // in bytes
  };
  // In the second row the first line takes 9 bytes, as é takes two, and the stray c follows 9
  // more, which gives offset 18. Its column is 9, because é counts as one character there.
  const Case cases[] = {
      {"a = 1\nb = \n", 2, 5, 10},                         // the library's
      {"a = '\xC3\xA9'\nb = \"\xC3\xA9\" c\n", 2, 9, 18},  // the library's, after an é
      {"a = 1\n[\x01]\n", 2, 2, 7},                        // the guard's
      {"a = '\xC3\xA9' \xC3\xA9\n", 1, 9, 9},              // the guard's, after an é
  };
  for (const auto& c : cases) {
    auto read = read_toml(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().line, c.line) << c.text << ": " << read.error().message;
    EXPECT_EQ(read.error().column, c.column) << c.text << ": " << read.error().message;
    EXPECT_EQ(read.error().offset, c.offset) << c.text << ": " << read.error().message;
  }
  // The 300 brackets are never closed, yet the depth refusal comes first and has no position.
  const auto deep = read_toml("x = " + std::string(300, '[')).error();
  EXPECT_EQ(deep, (TomlReadError{"nesting deeper than 256", std::nullopt, std::nullopt,
                                 std::nullopt}));
}

TEST(ReadToml, ReadsEveryFormOfBareValue) {
  for (std::string_view value : {"true",
                                 "false",
                                 "0",
                                 "-0",
                                 "+17",
                                 "1_000",
                                 "-0.0",
                                 "+1.5e-3",
                                 "1e10",
                                 "6.626E-3_4",
                                 "0x1F",
                                 "0xdead_beef",
                                 "0o17",
                                 "0b1_01",
                                 "inf",
                                 "-inf",
                                 "+nan",
                                 "1979-05-27",
                                 "07:32:00",
                                 "07:32",
                                 "07:32:00.999999",
                                 "1979-05-27T07:32:00",
                                 "1979-05-27T07:32Z",
                                 "1979-05-27T07:32:00Z",
                                 "1979-05-27 07:32:00-07:00",
                                 "1979-05-27t07:32:00.5+01:00",
                                 "1979-05-27T07:32:00.999z"}) {
    // Puts the value before a comment, a comma, a closing bracket and a closing brace, since the
    // guard has to find the end of a bare value at each of them. The date-times with a space
    // inside must not be cut there.
    const std::string text = "a = " + std::string(value) + "  # note\nb = [" + std::string(value) +
                             ", " + std::string(value) + "]\nc = {d = " + std::string(value) +
                             "}\n";
    auto read = read_toml(text);
    EXPECT_TRUE(read) << text << ": " << read.error().message;
  }
}

TEST(ReadToml, ReadsTheFormsOfTomlOnePointOne) {
  // A failed read is recorded and yields an empty table, so the lookups below find nothing and
  // fail as ordinary checks.
  auto read = [](std::string_view text) {
    auto table = read_toml(text);
    EXPECT_TRUE(table) << text << ": " << (table ? "" : table.error().message);
    return table ? std::move(*table) : toml::table{};
  };
  EXPECT_EQ(read("a = { b = 1, }").at_path("a.b").value<std::int64_t>(), 1);
  EXPECT_EQ(read("a = {\n  b = 1,\n  c = [2],  # note\n}\n").at_path("a.c[0]").value<std::int64_t>(),
            2);
  // The raw literals keep the backslashes, leaving the escapes for the TOML reader to decode.
  EXPECT_EQ(read(R"(s = "\x41\x7e")").at_path("s").value<std::string>(), "A~");
  EXPECT_EQ(read(R"(s = "\e[0m")").at_path("s").value<std::string>(), "\x1b[0m");
  // Seconds may be left out and then read as 0.
  auto time = read("t = 07:32").at_path("t").value<toml::time>();
  ASSERT_TRUE(time);
  EXPECT_EQ(time->hour, 7);
  EXPECT_EQ(time->minute, 32);
  EXPECT_EQ(time->second, 0);
  EXPECT_TRUE(read("t = 1979-05-27 07:32").at_path("t").is_date_time());
}

// Only the refusal is checked, not its wording, so either the guard or the library may give it.
TEST(ReadToml, RefusesWhatTomlOnePointOneHasNot) {
  for (std::string_view text : {"f = 0x1.8p1", "a+b = 1", "+a = 1", "[t.a+]", "x = { a+ = 1 }", "\u00e9 = 1", "s = \"\\x4\"",
                                "s = \"\\xZZ\"", "t = 07:3", "a = { b = 1,, }"}) {
    auto read = read_toml(text);
    EXPECT_FALSE(read) << text;
  }
}

TEST(ReadToml, KeepsNonAsciiTextInStringsAndComments) {
  struct Case {
    std::string text;
    std::string value;  // of the key "a"
  };
  // The byte order mark stands in a literal of its own because the a after it would be taken as
  // another hex digit of the escape. That row shows that the mark does not become part of the
  // first key.
  const Case cases[] = {
      {"a = \"caf\xC3\xA9\" # caf\xC3\xA9\n", "caf\xC3\xA9"},
      {"a = 'caf\xC3\xA9'\n", "caf\xC3\xA9"},
      {"\"\xC3\xA9\" = 1\na = '''\n\xC3\xA9'''\n", "\xC3\xA9"},
      // After a line-ending backslash, characters the library classifies
      // safely (here U+4E2D) are kept.
      {"a = \"\"\"x\\\n  \xE4\xB8\xAD\"\"\"\n", "x\xE4\xB8\xAD"},
      // An escape sequence's character is not the start of anything.
      {"a = \"\"\"\\\"\xC3\xA9\\n\xC3\xA9\"\"\"\n", "\"\xC3\xA9\n\xC3\xA9"},
      {"\xEF\xBB\xBF"
       "a = \"\xC3\xA9\"\n",
       "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    auto read = read_toml(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().message;
    // A missing or non-string value becomes the empty text, which no row expects, so it fails the
    // comparison.
    EXPECT_EQ(read->at_path("a").value_or(std::string()), c.value) << c.text;
  }
}

}  // namespace
}  // namespace td::core
