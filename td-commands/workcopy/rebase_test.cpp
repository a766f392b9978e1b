/*
 * Runs rebase_files on in-memory maps and compares both results, the writes and the conflict list,
 * with exact values. The first test goes through the combinations of a file being absent, equal or
 * changed in base, working copy and newer revision. The second repeats the interesting ones with
 * real spec texts, where equality depends on canonical form rather than bytes. The last one uses
 * several paths at once to check order and that one file's result does not leak into another's.
 */
#include "td-commands/workcopy/rebase.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace td::commands {
namespace {

// Stands for the server's text of a layer. The tests below edit it by searching for its literal
// lines, so a change of wording here must be carried over to those searches.
constexpr std::string_view kLayer =
    "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"base\"\nowner = \"ops\"\n\n"
    "[spec]\nprecedence = 0\nagentKind = \"alloy\"\nselector = {}\n";
// The same content with other key order, quotes and blank lines: unequal as bytes, equal once
// canonicalized.
constexpr std::string_view kLayerReformatted =
    "kind = 'Layer'\napiVersion = 'v1'\n[metadata]\nowner = 'ops'\nname = 'base'\n"
    "[spec]\nselector = {}\nagentKind = 'alloy'\nprecedence = 0\n";

// Short texts such as b or w are not valid TOML, so canonicalizing them fails and the comparison
// falls back to bytes. The check that a merged text still reads as a spec file stays off for them
// too, since it applies only when the working file reads as one.
TEST(RebaseFiles, EachRowOfTheDecision) {
  struct Case {
    std::string name;
    // An empty optional means that the file is absent from that map; it is not an empty file.
    std::optional<std::string> base, work, latest;
    // Two levels of optional: an empty outer one expects no write, while FileChange() is a write
    // that deletes the file.
    std::optional<FileChange> write;  // nothing: the file is left alone
    bool conflict = false;
  };
  const std::string L(kLayer);
  const std::vector<Case> cases = {
      {"new upstream", {}, {}, "t\n", FileChange("t\n")},
      {"new here", {}, "w\n", {}, {}},
      {"same new file on both sides", {}, "x\n", "x\n", {}},
      {"different new files",
       {},
       "w\n",
       "t\n",
       FileChange("<<<<<<< working copy\nw\n=======\nt\n>>>>>>> r9\n"),
       true},
      {"gone on both sides", "b\n", {}, {}, {}},
      {"deleted here, unchanged there", "b\n", {}, "b\n", {}},
      {"deleted here, changed there",
       "b\n",
       {},
       "t",
       FileChange("<<<<<<< working copy\n# (deleted)\n=======\nt\n>>>>>>> r9\n"),
       true},
      {"unchanged here, deleted there", "b\n", "b\n", {}, FileChange()},
      {"changed here, deleted there",
       "b\n",
       "w",
       {},
       FileChange("<<<<<<< working copy\nw\n=======\n# (deleted)\n>>>>>>> r9\n"),
       true},
      {"unchanged here", "b\n", "b\n", "t\n", FileChange("t\n")},
      {"reformatted here keeps the user's text while upstream keeps the content", L,
       std::string(kLayerReformatted), L, {}},
      {"reformatted here takes upstream's changed content", L, std::string(kLayerReformatted),
       std::string(L).replace(L.find("precedence = 0"), 14, "precedence = 7"),
       FileChange(std::string(L).replace(L.find("precedence = 0"), 14, "precedence = 7"))},
      {"changed here only", "b\n", "w\n", "b\n", {}},
      {"same change on both sides", "b\n", "w\n", "w\n", {}},
      {"edits apart merge cleanly", "1\n2\n3\n4\n5\n", "1\nW\n3\n4\n5\n", "1\n2\n3\n4\nT\n",
       FileChange("1\nW\n3\n4\nT\n")},
      {"edits of one line clash", "1\n2\n3\n", "1\nW\n3\n", "1\nT\n3\n",
       FileChange("1\n<<<<<<< working copy\nW\n=======\nT\n>>>>>>> r9\n3\n"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileMap base, work, latest;
    const std::string path = "layers/a.toml";
    if (c.base) base[path] = *c.base;
    if (c.work) work[path] = *c.work;
    if (c.latest) latest[path] = *c.latest;
    // Revision 9 is where the r9 in the expected closing markers comes from.
    const RebaseResult result = rebase_files(base, work, latest, 9);
    if (c.write) {
      ASSERT_EQ(result.writes.size(), 1u);
      EXPECT_EQ(result.writes.begin()->second, *c.write);
    } else {
      EXPECT_TRUE(result.writes.empty());
    }
    // Checked for each case, so a conflict that was written but not reported, or the reverse,
    // fails.
    EXPECT_EQ(result.conflicts,
              c.conflict ? std::vector<std::string>{path} : std::vector<std::string>{});
  }
}

// The working copy holds files in the user's own form; the server holds
// the canonical form of the same content.
TEST(RebaseFiles, ContentComparedInCanonicalForm) {
  const std::string path = "layers/a.toml";
  const std::string L(kLayer);
  const std::string R(kLayerReformatted);
  // `description` where the user put it, and where canonical form puts it.
  const auto described_by_user = [&](std::string_view text) {
    // Puts the new key before owner, in the middle of the metadata table.
    std::string out = L;
    out.insert(out.find("owner = "), fmt::format("description = \"{}\"\n", text));
    return out;
  };
  const auto described = [&](std::string_view text) {
    std::string out = L;
    // The match starts at the blank line before the spec table, so the key lands after owner, as
    // the last one of metadata.
    out.insert(out.find("\n[spec]"), fmt::format("description = \"{}\"\n", text));
    return out;
  };
  // A newer revision of the described layer in which one value differs, 5 instead of 0; the
  // description stays as it was.
  const std::string lower_precedence = [&] {
    std::string out = described("web");
    out.replace(out.find("precedence = 0"), 14, "precedence = 5");
    return out;
  }();
  struct Case {
    std::string name;
    std::optional<std::string> base, work, latest;
    std::optional<FileChange> write;
    bool conflict = false;
  };
  // With the description set to mine here and theirs there, the two insertions lie on either side
  // of the owner line. A line merge would keep both and produce a duplicate key, which TOML
  // forbids, so the expected result is both files whole between markers. Where the working file
  // equals the base in content, a changed newer revision replaces its text entirely, the user's
  // layout included.
  const std::vector<Case> cases = {
      {"a new file merged as written comes back canonical", {}, R, L, {}},
      {"an edit merged as written comes back canonical",
       L,
       described_by_user("web"),
       described("web"),
       {}},
      // A later rebase: the base already holds the server's form of the
      // user's file, and the newer revision leaves it alone.
      {"a file merged earlier keeps the user's text", described("web"),
       described_by_user("web"), described("web"), {}},
      {"a file merged earlier takes a change of its content", described("web"),
       described_by_user("web"), lower_precedence, FileChange(lower_precedence)},
      {"a new file of other content still merges",
       {},
       R,
       described("web"),
       FileChange("<<<<<<< working copy\n" + R + "=======\n" + described("web") + ">>>>>>> r9\n"),
       true},
      {"lines apart that add one key twice are a conflict of the whole files", L,
       described_by_user("mine"), described("theirs"),
       FileChange("<<<<<<< working copy\n" + described_by_user("mine") + "=======\n" +
                  described("theirs") + ">>>>>>> r9\n"),
       true},
      {"edits apart that still read merge cleanly", described("web"),
       [&] {
         std::string out = described("web");
         out.replace(out.find("name = \"base\""), 13, "name = \"edge\"");
         return out;
       }(),
       lower_precedence, FileChange([&] {
         std::string out = lower_precedence;
         out.replace(out.find("name = \"base\""), 13, "name = \"edge\"");
         return out;
       }())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileMap base, work, latest;
    if (c.base) base[path] = *c.base;
    if (c.work) work[path] = *c.work;
    if (c.latest) latest[path] = *c.latest;
    const RebaseResult result = rebase_files(base, work, latest, 9);
    if (c.write) {
      ASSERT_EQ(result.writes.size(), 1u);
      EXPECT_EQ(result.writes.begin()->second, *c.write);
    } else {
      // On failure, prints the unexpected write, with the word deleted standing in for a removal.
      EXPECT_TRUE(result.writes.empty()) << result.writes.begin()->second.value_or("deleted");
    }
    EXPECT_EQ(result.conflicts,
              c.conflict ? std::vector<std::string>{path} : std::vector<std::string>{});
  }
}

// The three paths take different routes: a.toml is new upstream, b.toml was edited here and
// deleted there, c.toml is unchanged here. The path c.toml occurs in all three maps but must give
// one write, and b.toml alone is a conflict.
TEST(RebaseFiles, PathsVisitedOnceInOrder) {
  const FileMap base = {{"b.toml", "b\n"}, {"c.toml", "c\n"}};
  const FileMap work = {{"b.toml", "B\n"}, {"c.toml", "c\n"}};
  const FileMap latest = {{"a.toml", "a\n"}, {"c.toml", "C\n"}};
  const RebaseResult result = rebase_files(base, work, latest, 2);
  EXPECT_EQ(result.writes,
            (ChangeMap{{"a.toml", "a\n"},
                       {"b.toml", "<<<<<<< working copy\nB\n=======\n# (deleted)\n>>>>>>> r2\n"},
                       {"c.toml", "C\n"}}));
  EXPECT_EQ(result.conflicts, std::vector<std::string>{"b.toml"});
}

}  // namespace
}  // namespace td::commands
