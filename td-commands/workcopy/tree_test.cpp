/*
 * Runs the working copy's functions against real temporary directories, from the text of base.json
 * up to the modes of written files. A typical test builds a tree with `spit` or with the write
 * functions, calls one reading function and compares its result as a whole, so a surplus entry
 * fails it as much as a missing one. Results are asserted before they are dereferenced, because a
 * CommandResult may hold an error instead. Parsing and path rules are tables of cases, traced by
 * their input text.
 */
#include "td-commands/workcopy/tree.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/files.hpp"

namespace td::commands {
namespace {

namespace fs = std::filesystem;
using td::testing::slurp;
using td::testing::spit;
using td::testing::TempDir;

// The snapshot and the overlay share this text in the change test, so a file holding it counts as
// unchanged.
constexpr std::string_view kLayer =
    "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"base\"\nowner = \"ops\"\n\n"
    "[spec]\nprecedence = 0\nagentKind = \"alloy\"\nselector = {}\n";
// The same Layer with its keys in another order and other quotes.
constexpr std::string_view kLayerReformatted =
    "kind = 'Layer'\napiVersion = 'v1'\n[metadata]\nowner = 'ops'\nname = 'base'\n"
    "[spec]\nselector = {}\nagentKind = 'alloy'\nprecedence = 0\n";

// Exact bytes matter here: two-space indent, revision before change_set, a newline at the end, and
// absent values dropped rather than written as null.
TEST(BaseInfoFile, WrittenStrictly) {
  EXPECT_EQ(base_info_text(BaseInfo{5, std::nullopt}), "{\n  \"revision\": 5\n}\n");
  // Without a state, "number" becomes the last key and no comma may follow it.
  EXPECT_EQ(base_info_text(BaseInfo{7, ChangeSetRef{"cs-1", 4, std::nullopt}}),
            "{\n  \"revision\": 7,\n  \"change_set\": {\n    \"id\": \"cs-1\",\n"
            "    \"number\": 4\n  }\n}\n");
  EXPECT_EQ(base_info_text(BaseInfo{7, ChangeSetRef{"cs-1", 4, "open"}}),
            "{\n  \"revision\": 7,\n  \"change_set\": {\n    \"id\": \"cs-1\",\n"
            "    \"number\": 4,\n    \"state\": \"open\"\n  }\n}\n");
}

// What a reader must accept beyond the written form: other key order, unknown keys, null for an
// absent value, and surrounding whitespace.
TEST(BaseInfoFile, ReadLeniently) {
  struct Case {
    std::string text;
    std::int64_t revision;
    // Also says whether a change set is expected at all: no number means none.
    std::optional<std::int64_t> number;
    std::optional<std::string> state;
  };
  // The array row is filled by position, in the order describe() lists the fields: 9 is the
  // revision, then "x", 2 and "open" become id, number and state.
  const std::vector<Case> cases = {
      {R"({"revision": 5})", 5, {}, {}},
      {R"({"change_set": null, "other": [1], "revision": 5})", 5, {}, {}},
      {R"({"revision": -3, "change_set": {"state": null, "number": 2, "id": "x"}})", -3, 2, {}},
      {R"({"revision": 9, "change_set": {"id": "x", "number": 2, "state": "open"}})", 9, 2, "open"},
      {R"([9, ["x", 2, "open"]])", 9, 2, "open"},
      {"  {\"revision\": 1}\n\n", 1, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto info = parse_base_info(c.text);
    ASSERT_TRUE(info.has_value()) << info.error().text();
    EXPECT_EQ(info->revision, c.revision);
    // A null change_set and a missing one have to read the same, as no change set.
    EXPECT_EQ(info->change_set.has_value(), c.number.has_value());
    if (info->change_set) {
      // Compares a plain number with an optional; an empty optional is simply unequal, so a wrong
      // row fails here without being dereferenced.
      EXPECT_EQ(info->change_set->number, c.number);
      EXPECT_EQ(info->change_set->state, c.state);
    }
  }
}

// Required fields, types, the integer range and the end of the text are all enforced, in the
// nested record too.
TEST(BaseInfoFile, BadRecordsAreRefused) {
  struct Case {
    std::string text;
    std::string contains;
  };
  // 9223372036854775808 is one above the largest int64 value, so it must be refused and not
  // wrapped to a negative revision. The last row has text after a complete object.
  const std::vector<Case> cases = {
      {"{}", "revision"},
      {R"({"revision": 1, "revision": 2})", "duplicate field `revision`"},
      {R"({"revision": 1, "change_set": {"id": "x"}})", "number"},
      {R"({"revision": "1"})", ""},
      {R"("text")", "struct BaseInfo"},
      {R"({"revision": 1, "change_set": 3})", "struct ChangeSetRef"},
      {R"({"revision": 9223372036854775808})", ""},
      {R"({"revision": 1} x)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto info = parse_base_info(c.text);
    ASSERT_FALSE(info.has_value());
    // Looks for a fragment, so the wording around the named field or struct may change freely.
    EXPECT_NE(info.error().text().find(c.contains), std::string::npos) << info.error().text();
  }
}

TEST(FindWorkingCopy, FromBelowTheRootAndNotElsewhere) {
  TempDir dir("td-wc-find-");
  const fs::path root = dir.path() / "copy";
  // Nothing exists at `root` yet, so this write also has to create the root and its .taldrin
  // directory.
  ASSERT_TRUE(write_working_copy_base(root, BaseInfo{12, std::nullopt}));
  fs::create_directories(root / "a/b/c");
  // Neither a .taldrin without base.json nor one whose base.json is a
  // directory makes a working copy: the search goes on upwards.
  fs::create_directories(root / "a/.taldrin");
  // A search from a/b/c meets this decoy first, then the empty a/.taldrin, and must pass both to
  // reach the real base.json in `root`.
  fs::create_directories(root / "a/b/.taldrin/base.json");

  auto found = require_working_copy(root / "a/b/c");
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(found->root, root);
  EXPECT_EQ(found->base.revision, 12);

  // The copy lies directly below this directory, but the search only goes upwards. This relies on
  // no ancestor of the temporary directory being a working copy.
  auto outside = require_working_copy(dir.path());
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().text(), "not in a working copy (run `taldctl spec pull` first)");

  // The file is present but lacks its revision. That must be an error and not a reason to search
  // further up, or a damaged copy would look like none.
  spit(root / ".taldrin/base.json", "{}");
  auto damaged = read_working_copy_base(root / "a");
  ASSERT_FALSE(damaged.has_value());
  EXPECT_TRUE(damaged.error().text().starts_with("reading " +
                                                 (root / ".taldrin/base.json").string() + ": "))
      << damaged.error().text();
}

// One file per reason to be skipped stands next to two that count, so the comparison of the whole
// map shows which rule broke.
TEST(SpecFiles, OnlyRepositoryPathsOfRegularTomlFiles) {
  TempDir dir("td-wc-read-");
  const fs::path& root = dir.path();
  spit(root / "layers/web.toml", "web");
  spit(root / "routes/a/b.toml", "b");
  spit(root / "layers/.draft.toml", "x");
  spit(root / ".git/x.toml", "x");
  spit(root / "layers/a.yaml", "x");
  // On POSIX systems a backslash is an ordinary character in a file name, so this makes one file
  // whose name is no repository path.
  spit(root / "layers/back\\slash.toml", "x");
  // The snapshot lies inside the root; if dot-entries were not skipped, its files would be read as
  // part of the overlay.
  spit(root / ".taldrin/base/layers/old.toml", "x");
  // The target is a regular file that does count, so following the link would list its content a
  // second time.
  fs::create_symlink(root / "layers/web.toml", root / "layers/link.toml");
  auto files = read_spec_files(root);
  ASSERT_TRUE(files.has_value()) << files.error().text();
  EXPECT_EQ(*files, (FileMap{{"layers/web.toml", "web"}, {"routes/a/b.toml", "b"}}));

  // A missing directory gives an empty map and no error, which lets a copy without a snapshot
  // still be compared.
  auto missing = read_spec_files(root / "nothing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
}

TEST(Changes, OverlayAgainstTheSnapshot) {
  TempDir dir("td-wc-changes-");
  const fs::path& root = dir.path();
  ASSERT_TRUE(write_working_copy_base(root, BaseInfo{3, std::nullopt}));
  // Four base files, one for each outcome: unchanged, reformatted, unreadable as TOML, and
  // deleted. The overlay below leaves out gone.toml.
  ASSERT_TRUE(write_base_snapshot(root, {{"layers/same.toml", std::string(kLayer)},
                                         {"layers/formatted.toml", std::string(kLayer)},
                                         {"layers/broken.toml", std::string(kLayer)},
                                         {"layers/gone.toml", std::string(kLayer)}}));
  spit(root / "layers/same.toml", kLayer);
  // The bytes differ but the Layer is the same, and the expected map has no entry for it:
  // formatting alone is no change.
  spit(root / "layers/formatted.toml", kLayerReformatted);
  // Text that does not parse cannot be compared by meaning, so it is reported as a change with its
  // raw content.
  spit(root / "layers/broken.toml", "kind = [\n");
  spit(root / "layers/x.toml", "new");
  // Differs from the path above only in case, so this test needs a file system that tells the two
  // apart.
  spit(root / "Layers/x.toml", "new");

  auto changes = working_copy_changes(root);
  ASSERT_TRUE(changes.has_value()) << changes.error().text();
  EXPECT_EQ(*changes, (ChangeMap{{"Layers/x.toml", "new"},
                                 {"layers/broken.toml", "kind = [\n"},
                                 {"layers/gone.toml", std::nullopt},
                                 {"layers/x.toml", "new"}}));
  // In byte order "L" (0x4C) sorts before "l" (0x6C); a case-blind order would mix the two
  // directories.
  EXPECT_EQ(changes->begin()->first, "Layers/x.toml");
  auto base = read_base_snapshot(root);
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(change_kind(*base, "layers/x.toml", "new"), "added");
  EXPECT_EQ(change_kind(*base, "layers/gone.toml", std::nullopt), "deleted");
  EXPECT_EQ(change_kind(*base, "layers/broken.toml", "k"), "modified");

  // Without a snapshot every spec file is added and nothing deleted.
  fs::remove_all(root / ".taldrin/base");
  auto all_added = working_copy_changes(root);
  ASSERT_TRUE(all_added.has_value());
  // The five are same, formatted, broken and the two x.toml files; even the unchanged ones count
  // once there is nothing to compare with.
  EXPECT_EQ(all_added->size(), 5u);
  for (const auto& [path, change] : *all_added) EXPECT_TRUE(change.has_value()) << path;
}

TEST(PathArguments, ResolvedAgainstTheRoot) {
  TempDir dir("td-wc-paths-");
  // The root is never created on disk, so resolution has to work on the text of the paths alone.
  const WorkingCopy copy{dir.path() / "copy", {}};
  struct Case {
    fs::path working_dir;
    std::string argument;
    std::optional<std::string> path;  // nothing: outside
  };
  // "../copy2/a.toml" begins with the same characters as the root, so comparing strings instead of
  // components would wrongly accept it. An absolute argument ignores the working directory, and a
  // trailing slash is dropped.
  const std::vector<Case> cases = {
      {copy.root, ".", ""},
      {copy.root, "layers/../routes/x.toml", "routes/x.toml"},
      {copy.root / "layers", "web.toml", "layers/web.toml"},
      {copy.root / "layers", "..", ""},
      {copy.root / "layers", "./a/./b.toml", "layers/a/b.toml"},
      {dir.path(), "copy/layers/", "layers"},
      {copy.root, (copy.root / "r.toml").string(), "r.toml"},
      {copy.root, "../other", {}},
      {copy.root, "../copy2/a.toml", {}},
      {copy.root, "/", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    auto path = resolve_path_argument(copy, c.working_dir, c.argument);
    if (c.path) {
      ASSERT_TRUE(path.has_value()) << path.error().text();
      EXPECT_EQ(*path, *c.path);
    } else {
      ASSERT_FALSE(path.has_value());
      // The message quotes the argument as typed, not its normalised form.
      EXPECT_EQ(path.error().text(),
                c.argument + " is outside the working copy " + copy.root.string());
    }
  }
}

TEST(FileWrites, WriteCreatesParentsAndRemovePrunesUpToTheRoot) {
  TempDir dir("td-wc-write-");
  const WorkingCopy copy{dir.path(), {}};
  ASSERT_TRUE(apply_file_change(copy, "layers/a/b.toml", "b"));
  ASSERT_TRUE(apply_file_change(copy, "routes/r.toml", "r"));
  EXPECT_EQ(slurp(dir.path() / "layers/a/b.toml"), "b");
  // b.toml was the only file below layers, so a and then layers itself go, while routes still
  // holds a file and stays.
  ASSERT_TRUE(apply_file_change(copy, "layers/a/b.toml", std::nullopt));
  EXPECT_FALSE(fs::exists(dir.path() / "layers"));
  EXPECT_TRUE(fs::exists(dir.path() / "routes/r.toml"));
  // Removing a missing file is no error; the root itself stays.
  ASSERT_TRUE(apply_file_change(copy, "routes/r.toml", std::nullopt));
  // The second removal finds neither the file nor its directory and must still succeed.
  ASSERT_TRUE(apply_file_change(copy, "routes/r.toml", std::nullopt));
  EXPECT_FALSE(fs::exists(dir.path() / "routes"));
  EXPECT_TRUE(fs::is_directory(dir.path()));
}

TEST(FileWrites, SnapshotIsReplacedWhole) {
  TempDir dir("td-wc-snapshot-");
  ASSERT_TRUE(write_base_snapshot(dir.path(), {{"a/old.toml", "old"}}));
  // Were the second write merged into the first, a/old.toml would survive and later show up as a
  // deleted file.
  ASSERT_TRUE(write_base_snapshot(dir.path(), {{"b/new.toml", "new"}}));
  auto base = read_base_snapshot(dir.path());
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(*base, (FileMap{{"b/new.toml", "new"}}));
  ASSERT_TRUE(write_working_copy_base(dir.path(), BaseInfo{2, std::nullopt}));
  EXPECT_EQ(slurp(dir.path() / ".taldrin/base.json"), "{\n  \"revision\": 2\n}\n");
}

// New files get 0666 less the umask, as a plain create gives them; a file
// that is replaced keeps the mode its owner gave it.
TEST(FileWrites, ModesFollowTheUmaskAndAnExistingFile) {
  TempDir dir("td-wc-modes-");
  const WorkingCopy copy{dir.path(), {}};
  // The mask keeps the set-id and sticky bits besides the nine permission bits, so a stray one
  // would fail the comparison.
  const auto mode = [](const fs::path& p) {
    return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask);
  };
  struct Case {
    mode_t umask;
    unsigned mode;
  };
  // 0666 less 077 is 0600, less 002 is 0664, and less 022 is 0644.
  for (const Case c : {Case{077, 0600}, Case{002, 0664}, Case{022, 0644}}) {
    // The trace prints the mask in decimal, so 077 appears as 63.
    SCOPED_TRACE(c.umask);
    // The umask belongs to the whole process. It is put back before the assertions, since a
    // failing ASSERT returns at once and would leave it changed for later tests.
    const mode_t old = ::umask(c.umask);
    // Files of the previous round would keep their old mode, so both directories are removed
    // first.
    fs::remove_all(dir.path() / "layers");
    fs::remove_all(dir.path() / ".taldrin");
    const auto wrote = apply_file_change(copy, "layers/a.toml", "a");
    const auto based = write_working_copy_base(dir.path(), BaseInfo{1, std::nullopt});
    ::umask(old);
    ASSERT_TRUE(wrote);
    ASSERT_TRUE(based);
    EXPECT_EQ(mode(dir.path() / "layers/a.toml"), c.mode);
    EXPECT_EQ(mode(dir.path() / ".taldrin/base.json"), c.mode);
  }
  // 0640 differs from the 0644 of the last round. Replacing by rename puts a new file in place, so
  // the mode has to be carried over to it.
  fs::permissions(dir.path() / "layers/a.toml", static_cast<fs::perms>(0640));
  ASSERT_TRUE(apply_file_change(copy, "layers/a.toml", "b"));
  EXPECT_EQ(slurp(dir.path() / "layers/a.toml"), "b");
  EXPECT_EQ(mode(dir.path() / "layers/a.toml"), 0640u);
}

}  // namespace
}  // namespace td::commands
