/*
 * Pins the exact text of the diff summary and of one file's unified diff, and the path scope
 * rules, with small literal inputs. The expected strings are compared whole, so a change of
 * spacing or order in the output fails here.
 */
#include "td-commands/workcopy/diff_text.hpp"

#include <gtest/gtest.h>

namespace td::commands {
namespace {

// The third file ends its line in a no-break space, so the trimming must cover Unicode white space
// and not just ASCII. The file e.toml has two blocks with one key, p to P; its path enters the set
// once, which is below the two files needed for a listing. An added empty file still gets its
// line, with zero counts.
TEST(DiffStat, CountsSuffixesAndRepeatedReplacements) {
  const FileMap base = {{"a.toml", "x = 1\nkeep\n"},
                        {"b.toml", "x = 1\nother\n"},
                        {"c.toml", "x = 1\n"},
                        {"d.toml", "one\ntwo\n"},
                        {"e.toml", "p\nq\np\n"}};
  const ChangeMap changes = {
      // The same edit in three files; trailing white space does not count.
      {"a.toml", "x = 2\nkeep\n"},
      {"b.toml", "x = 2  \nother\n"},
      {"c.toml", "x = 2\u00A0\n"},
      {"d.toml", std::nullopt},
      // The same edit twice in one file is not repeated.
      {"e.toml", "P\nq\nP\n"},
      {"new.toml", ""},
  };
  EXPECT_EQ(format_diff_stat(base, changes),
            " a.toml | +1 -1\n"
            " b.toml | +1 -1\n"
            " c.toml | +1 -1\n"
            " d.toml | +0 -2 (deleted)\n"
            " e.toml | +2 -2\n"
            " new.toml | +0 -0 (added)\n"
            " 6 file(s) changed\n"
            "repeated replacements:\n"
            " 3 files:\n"
            "   -x = 1\n"
            "   +x = 2\n");
}

// Without a base text the whole file is one block with no removed lines, so two equal new files
// share a key and are listed with plus lines alone.
TEST(DiffStat, IdenticalNewFilesAndNoChanges) {
  EXPECT_EQ(format_diff_stat({}, {}), " 0 file(s) changed\n");
  EXPECT_EQ(format_diff_stat({}, {{"a.toml", "k = 1\n"}, {"b.toml", "k = 1\n"}}),
            " a.toml | +1 -0 (added)\n"
            " b.toml | +1 -0 (added)\n"
            " 2 file(s) changed\n"
            "repeated replacements:\n"
            " 2 files:\n"
            "   +k = 1\n");
}

// The first pair differs just in the final newline, which must still show as a changed line. Two
// empty texts give no output at all, not even the file headers.
TEST(DiffText, NewlineAtEndAndEmptyFiles) {
  EXPECT_EQ(format_file_diff("a.toml", "x\n", "x"),
            "--- a/a.toml\n+++ b/a.toml\n@@ -1 +1 @@\n-x\n+x\n\\ No newline at end of file\n");
  EXPECT_EQ(format_file_diff("a.toml", "", ""), "");
  EXPECT_EQ(format_file_diff("a.toml", "a\nb\n", ""),
            "--- a/a.toml\n+++ b/a.toml\n@@ -1,2 +0,0 @@\n-a\n-b\n");
}

// A directory matches at a path separator, so layers selects layers/a.toml but not layers2/a.toml,
// and layers/a is no prefix match for layers/a.toml. With several entries one match is enough.
TEST(PathScope, DirectoriesSelectWhatLiesBelow) {
  struct Case {
    std::string path;
    std::vector<std::string> scope;
    bool in;
  };
  const std::vector<Case> cases = {
      {"layers/a.toml", {}, true},
      {"layers/a.toml", {""}, true},
      {"layers/a.toml", {"layers"}, true},
      {"layers/a.toml", {"layers/"}, true},
      {"layers/a.toml", {"layers//"}, true},
      {"layers2/a.toml", {"layers"}, false},
      {"layers2/a.toml", {"layers/"}, false},
      {"layers/a.toml", {"layers/a.toml"}, true},
      {"layers/a.toml", {"layers/a"}, false},
      {"routes/r.toml", {"layers", "routes"}, true},
      {"x/y/z.toml", {"x/y"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_in_scope(c.path, c.scope), c.in)
        << c.path << " in " << ::testing::PrintToString(c.scope);
  }
}

}  // namespace
}  // namespace td::commands
