#include "td-core/toml_edit.hpp"

#include <gtest/gtest.h>

#include "td-core/toml_read.hpp"

namespace td::core {
namespace {

std::string set_in(std::string_view text, std::string_view table_key) {
  auto doc = read_toml(text);
  EXPECT_TRUE(doc) << doc.error().message;
  if (!doc) return "";
  const auto* table = doc->get(table_key)->as_table();
  EXPECT_NE(table, nullptr);
  auto edited = set_inline_table_entry(text, *table, "taldrin_telemetry", R"(["*"])");
  EXPECT_TRUE(edited) << edited.error().message;
  if (!edited) return "";
  // What is written reads back with the entry set.
  auto again = read_toml(*edited);
  EXPECT_TRUE(again) << *edited;
  if (again) {
    const auto* entry = (*again)[table_key]["taldrin_telemetry"].as_array();
    EXPECT_TRUE(entry && entry->size() == 1 && (*entry)[0].value<std::string>() == "*") << *edited;
  }
  return *edited;
}

TEST(TomlEdit, AnEntryIsSetWithTheRestOfTheTextAsWritten) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"# keep me\nzeta = 1\nalpha = \"x\"\ntagdrop = { a = [\"b\"] }\n",
       "# keep me\nzeta = 1\nalpha = \"x\"\ntagdrop = { a = [\"b\"], taldrin_telemetry = [\"*\"] }\n"},
      {"tagdrop = {}", "tagdrop = { taldrin_telemetry = [\"*\"] }"},
      {"tagdrop = {   }  # none yet\n", "tagdrop = { taldrin_telemetry = [\"*\"] }  # none yet\n"},
      // An entry of that name, in any of its key forms, has its value replaced.
      {"tagdrop = { taldrin_telemetry = 'x', b = [] }\n",
       "tagdrop = { taldrin_telemetry = [\"*\"], b = [] }\n"},
      {"tagdrop = { \"taldrin_telemetry\" = [ 'a', 'b' ] }",
       "tagdrop = { \"taldrin_telemetry\" = [\"*\"] }"},
      // Values that span lines and hold comments, and text outside ASCII
      // before the table, keep their place.
      {"name = \"ü→ß\"\ntagdrop = { a = [\"b\", # c\n \"d\"], 'é' = [\"f\"] }\n",
       "name = \"ü→ß\"\ntagdrop = { a = [\"b\", # c\n \"d\"], 'é' = [\"f\"], taldrin_telemetry = "
       "[\"*\"] }\n"},
      // The entry goes after the last value, before a trailing comma, also
      // when that value is set through a dotted key.
      {"\xEF\xBB\xBFtagdrop = { a = 1 }\n",
       "\xEF\xBB\xBFtagdrop = { a = 1, taldrin_telemetry = [\"*\"] }\n"},
      {"tagdrop = { a.b = {}, c.d.e = 1 }\n",
       "tagdrop = { a.b = {}, c.d.e = 1, taldrin_telemetry = [\"*\"] }\n"},
      {"tagdrop = { a = 1, }\n", "tagdrop = { a = 1, taldrin_telemetry = [\"*\"], }\n"},
      {"tagdrop = { a = { b = \"}\" } }\r\nafter = 1\r\n",
       "tagdrop = { a = { b = \"}\" }, taldrin_telemetry = [\"*\"] }\r\nafter = 1\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(set_in(c.text, "tagdrop"), c.expected) << c.text;
}

// An entry of that name made by dotted keys has no value of its own in the
// text: the table is written anew with the entry in its place, the other
// entries' values kept, and the text around the table as written.
TEST(TomlEdit, AnEntryMadeByDottedKeysIsReplacedWithTheTableWrittenAnew) {
  EXPECT_EQ(set_in("# before\ntagdrop = { taldrin_telemetry.a.b = [\"x\"], c = 'd', "
                   "taldrin_telemetry.e = 1, f.g = 2 } # after\nz = 1\n",
                   "tagdrop"),
            "# before\ntagdrop = { c = \"d\", f = { g = 2 }, taldrin_telemetry = [ \"*\" ] } "
            "# after\nz = 1\n");
  // The other entries' keys are written bare only when they may be: a key
  // with a quote, a tab or a line break in it stays a quoted one, and an
  // array that spanned lines with a comment is written on one.
  EXPECT_EQ(set_in("tgd = { taldrin_telemetry.x = 1, \"q'gt---\" = [0, # c\n 2], "
                   "b = { \"a\\tb\" = 1, \"c\\n\\\"d\" = 'e' } }\n",
                   "tgd"),
            "tgd = { b = { \"a\\tb\" = 1, \"c\\n\\\"d\" = \"e\" }, \"q'gt---\" = [ 0, 2 ], "
            "taldrin_telemetry = [ \"*\" ] }\n");
}

TEST(TomlEdit, WhatCannotBePlacedIsRefused) {
  const std::string text = "[t]\na = 1\n";
  auto doc = read_toml(text);
  ASSERT_TRUE(doc);
  // A table made by a header is no inline table.
  EXPECT_FALSE(set_inline_table_entry(text, *doc->get("t")->as_table(), "k", "1"));
  const std::string inline_text = "t = { a = 1 }";
  auto inline_doc = read_toml(inline_text);
  ASSERT_TRUE(inline_doc);
  const auto& table = *inline_doc->get("t")->as_table();
  EXPECT_FALSE(set_inline_table_entry(inline_text, table, "a b", "1"));
  EXPECT_FALSE(set_inline_table_entry(inline_text, table, "", "1"));
  // A table built in memory has no place in any text.
  toml::table built{{"a", 1}};
  built.is_inline(true);
  EXPECT_FALSE(set_inline_table_entry(inline_text, built, "k", "1"));
}

}  // namespace
}  // namespace td::core
