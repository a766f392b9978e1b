/*
 * Runs complete command lines through parser and runner, with temporary directories as working
 * copies and a fake server in place of the network. Each test queues the server's answers in the
 * order the command is expected to ask, so changing the order of requests in a command breaks
 * tests even if the result is the same. Checks cover output, exit status, recorded requests and
 * the files left on disk. Starting copies are built with `write_revision_tree`, which is itself
 * code under test, so a fault there can show up in many tests at once.
 */
#include "td-commands/cmds/workcopy.hpp"

#include <gtest/gtest.h>

#include "td-commands/runner.hpp"
#include "testing/command_lines.hpp"
#include "testing/fake_api_transport.hpp"
#include "testing/files.hpp"
#include "testing/tar_archive.hpp"

namespace td::commands {
namespace {

namespace fs = std::filesystem;
using td::testing::slurp;
using td::testing::spit;
using td::testing::TempDir;

// Parses without syntax errors, so in the status test only the deliberately broken file gets a
// note.
constexpr std::string_view kLayer =
    "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"base\"\nowner = \"ops\"\n\n"
    "[spec]\nprecedence = 0\nagentKind = \"alloy\"\nselector = {}\n";

// Runs one command line in `dir` against the fake server.
int run_line(td::testing::FakeCommandContext& f, const fs::path& dir, const std::string& line) {
  // A line the parser rejects is recorded as a failure and returns -1, which matches none of the
  // exit statuses expected here (0, 1 and 3).
  auto outcome = lines::parse_line(line);
  EXPECT_TRUE(outcome.matches) << line;
  if (!outcome.matches) return -1;
  f.ctx.working_dir = dir;
  return run_command(*outcome.matches, f.ctx);
}

// Packs the files as a gzipped tar, the body the archive endpoint is expected to return.
std::string archive(const FileMap& files) {
  std::vector<testing::TarEntry> entries;
  for (const auto& [path, content] : files) entries.push_back({path, content});
  return testing::tar_gz(entries);
}

// A working copy at `revision` holding `files`, clean.
void make_copy(const fs::path& root, std::int64_t revision, const FileMap& files,
               std::optional<ChangeSetRef> change_set = {}) {
  // A failed ASSERT in a helper returns from the helper only; the calling test goes on with an
  // incomplete copy.
  ASSERT_TRUE(write_revision_tree(root, revision, files));
  // `write_revision_tree` records no change set, so one is added by writing the base again.
  if (change_set) {
    ASSERT_TRUE(write_working_copy_base(root, BaseInfo{revision, change_set}));
  }
}

TEST(SpecPull, LatestRevisionIntoANewDirectory) {
  TempDir dir("td-pull-new-");
  td::testing::FakeCommandContext f;
  // The first answer serves the lookup of the latest revision, the second the archive of the
  // revision it names.
  f.api->answer(200, R"({"revision": 4})");
  f.api->answer(200, archive({{"layers/web.toml", "web"}, {"routes/r.toml", "r"}}));
  ASSERT_EQ(run_line(f, dir.path(), "spec pull a/b"), 0) << *f.err;
  // Neither `a` nor `b` exists beforehand, so the pull has to create both levels.
  const fs::path target = dir.path() / "a/b";
  EXPECT_EQ(*f.out, "r4: 2 files in " + target.string() + "\n");
  ASSERT_EQ(f.api->requests.size(), 2u);
  EXPECT_EQ(f.api->requests[0].path, "/api/v1/spec/revisions/latest");
  EXPECT_EQ(f.api->requests[1].path, "/api/v1/spec/revisions/4/archive");
  EXPECT_EQ(slurp(target / "layers/web.toml"), "web");
  // The snapshot repeats the tree below `.taldrin/base`; later commands compare against it.
  EXPECT_EQ(slurp(target / ".taldrin/base/routes/r.toml"), "r");
  // Without a change set the key is left out rather than written as null.
  EXPECT_EQ(slurp(target / ".taldrin/base.json"), "{\n  \"revision\": 4\n}\n");
}

TEST(SpecPull, DefaultDirectoryWithOtherFilesAndJsonOutput) {
  TempDir dir("td-pull-here-");
  // Neither file may block the pull: a README is no spec file, and the TOML file under `.git` is
  // not counted as one either.
  spit(dir.path() / "README", "read me");
  spit(dir.path() / ".git/x.toml", "not mine");
  td::testing::FakeCommandContext f;
  // One answer is enough, since `--revision 7` skips the lookup of the latest revision.
  f.api->answer(200, archive({{"layers/web.toml", "web"}}));
  ASSERT_EQ(run_line(f, dir.path(), "spec pull --revision 7 --output json"), 0) << *f.err;
  // The directory is printed as joined, not normalized, so the default target ends in "/.".
  EXPECT_EQ(*f.out, "{\n  \"dir\": \"" + (dir.path() / ".").string() +
                        "\",\n  \"revision\": 7,\n  \"files\": 1\n}\n");
  EXPECT_EQ(slurp(dir.path() / "README"), "read me");
}

// No answers are queued and no requests may be recorded: each refusal must come from local checks
// alone.
TEST(SpecPull, RefusedBeforeAnythingIsFetched) {
  TempDir dir("td-pull-refused-");
  const fs::path root = dir.path() / "copy";
  make_copy(root, 3, {{"layers/web.toml", "web"}});
  spit(dir.path() / "mine/layers/own.toml", "own");
  fs::create_directories(dir.path() / "only-readme");
  // A file that is no spec file does not count as a change, so the expected message below still
  // says 1.
  spit(dir.path() / "changed/x", "");
  make_copy(dir.path() / "changed", 3, {{"layers/web.toml", "web"}});
  // Edited after the copy was made, so it differs from the snapshot and blocks the pull.
  spit(dir.path() / "changed/layers/web.toml", "edited");
  struct Case {
    std::string line;
    std::string error;
  };
  // `copy/layers` exists and `copy/new` does not, which shows that the nesting check goes by path.
  // `mine` is no working copy but already holds a spec file.
  const std::vector<Case> cases = {
      {"spec pull changed",
       "the working copy has 1 changed file(s); submit them, or use `taldctl rebase`"},
      {"spec pull copy/layers",
       (dir.path() / "copy/layers").string() + " is inside the working copy " + root.string()},
      {"spec pull copy/new",
       (dir.path() / "copy/new").string() + " is inside the working copy " + root.string()},
      {"spec pull mine", (dir.path() / "mine").string() + " already contains spec files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    td::testing::FakeCommandContext f;
    EXPECT_EQ(run_line(f, dir.path(), c.line), 1);
    EXPECT_EQ(*f.err, "error: " + c.error + "\n");
    EXPECT_EQ(*f.out, "");
    EXPECT_TRUE(f.api->requests.empty());
  }
  // The refusal must come before the target directory is created.
  EXPECT_FALSE(fs::exists(dir.path() / "copy/new"));
}

// The reference is kept unless the server calls it merged or closed or does not know it. The 404
// case is the one where pull and rebase differ: pull forgets the change set, rebase keeps it.
TEST(SpecPull, SameRevisionKeepsAChangeSetTheServerStillHasOpen) {
  struct Case {
    std::string name;
    std::uint16_t status;
    std::string body;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"open", 200, R"({"id": "cs 1", "state": "open"})", true},
      {"approved", 200, R"({"id": "cs 1", "state": "approved"})", true},
      {"merged", 200, R"({"id": "cs 1", "state": "merged"})", false},
      {"closed", 200, R"({"id": "cs 1", "state": "closed"})", false},
      {"unknown", 404, R"({"title": "not found"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("td-pull-same-");
    const ChangeSetRef recorded{"cs 1", 4, "open"};
    make_copy(dir.path(), 6, {{"layers/web.toml", "web"}}, recorded);
    td::testing::FakeCommandContext f;
    // The archive is answered first because the command asks about the change set only after the
    // download has succeeded.
    f.api->answer(200, archive({{"layers/web.toml", "web"}, {"layers/new.toml", "n"}}));
    f.api->answer(c.status, c.body, {{"content-type", "application/json"}});
    ASSERT_EQ(run_line(f, dir.path(), "spec pull --revision 6"), 0) << *f.err;
    ASSERT_EQ(f.api->requests.size(), 2u);
    // The space in the id "cs 1" must arrive percent-encoded.
    EXPECT_EQ(f.api->requests[1].path, "/api/v1/change-sets/cs%201");
    auto copy = require_working_copy(dir.path());
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->base.revision, 6);
    EXPECT_EQ(copy->base.change_set.has_value(), c.kept);
    // The recorded reference is kept as it was: for the approved case the server says "approved",
    // yet the stored state remains "open".
    if (c.kept) {
      EXPECT_EQ(copy->base.change_set->state, "open");
    }
    // Pulling the revision already checked out still writes the archive's files, here one that the
    // first copy lacked.
    EXPECT_EQ(slurp(dir.path() / "layers/new.toml"), "n");
  }
}

TEST(SpecPull, AnotherRevisionRemovesWhatItLacksAndDropsTheChangeSet) {
  TempDir dir("td-pull-move-");
  // Two files in the base, one of which the next revision lacks, plus a change set recorded
  // without a state.
  make_copy(dir.path(), 2, {{"layers/a/gone.toml", "g"}, {"layers/web.toml", "old"}},
            ChangeSetRef{"c", 1, std::nullopt});
  spit(dir.path() / "notes.txt", "mine");
  td::testing::FakeCommandContext f;
  f.api->answer(200, R"({"revision": 3})");
  f.api->answer(200, archive({{"layers/web.toml", "new"}}));
  ASSERT_EQ(run_line(f, dir.path(), "spec pull"), 0) << *f.err;
  // Only the latest revision and its archive are requested. A move from r2 to r3 drops the change
  // set without asking about it.
  EXPECT_EQ(f.api->requests.size(), 2u);
  // The directory must go along with its last file, not stay behind empty.
  EXPECT_FALSE(fs::exists(dir.path() / "layers/a"));
  EXPECT_EQ(slurp(dir.path() / "layers/web.toml"), "new");
  // This file was never part of the base, so the cleanup must leave it alone.
  EXPECT_EQ(slurp(dir.path() / "notes.txt"), "mine");
  EXPECT_EQ(slurp(dir.path() / ".taldrin/base.json"), "{\n  \"revision\": 3\n}\n");
  // The snapshot has to lose the file too, or the next status would report it as deleted.
  EXPECT_FALSE(fs::exists(dir.path() / ".taldrin/base/layers/a"));
}

// Covers a failure at three stages: finding the latest revision, downloading the archive and
// unpacking it.
TEST(SpecPull, FailedFetchesWriteNothing) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::uint16_t, std::string>> answers;
    std::string error;
    int status;
  };
  // The first case sends the revision as a string, which must not be converted to a number. The
  // last one has a path starting with "./", which unpacking rejects.
  const std::vector<Case> cases = {
      {"latest without revision",
       {{200, R"({"revision": "7"})"}},
       R"(no revision in {"revision":"7"})",
       1},
      {"missing revision",
       {{404, R"({"title": "Not Found", "status": 404, "detail": "no revision 9"})"}},
       "404 no revision 9",
       1},
      {"bad archive path",
       {{200, archive({{"./a.toml", "x"}})}},
       "archive contains an invalid path ./a.toml",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("td-pull-fail-");
    td::testing::FakeCommandContext f;
    for (const auto& [status, body] : c.answers)
      f.api->answer(status, body,
                    {{"content-type", status == 200 && c.name != "bad archive path"
                                          ? "application/json"
                                          : "application/problem+json"}});
    // Only a line without `--revision` reaches the lookup of the latest revision.
    const std::string line =
        c.name == "latest without revision" ? "spec pull w" : "spec pull w --revision 9";
    EXPECT_EQ(run_line(f, dir.path(), line), c.status);
    EXPECT_NE(f.err->find(c.error), std::string::npos) << *f.err;
    // Even the target directory must be missing, as it is created only after the archive was
    // unpacked.
    EXPECT_FALSE(fs::exists(dir.path() / "w"));
  }
}

TEST(Status, TextAndJson) {
  TempDir dir("td-status-");
  make_copy(dir.path(), 12,
            {{"layers/base.toml", std::string(kLayer)}, {"layers/gone.toml", std::string(kLayer)}},
            ChangeSetRef{"id-4", 4, "open"});
  // The array is left open, which the parser reports as one syntax error.
  spit(dir.path() / "layers/added.toml", "kind = [\n");
  // An added comment keeps the file valid, so it is listed as modified without a note.
  spit(dir.path() / "layers/base.toml", std::string(kLayer) + "# note\n");
  fs::remove(dir.path() / "layers/gone.toml");
  td::testing::FakeCommandContext f;
  // Run from a subdirectory, the command must find the root above it and still print paths
  // relative to that root.
  ASSERT_EQ(run_line(f, dir.path() / "layers", "status"), 0) << *f.err;
  // Lines come in path order, not grouped by kind of change, and the state is the one recorded in
  // the copy.
  EXPECT_EQ(*f.out,
            "base r12, change set CS-4 (open when last submitted)\n"
            "A layers/added.toml  (1 syntax error(s))\n"
            "M layers/base.toml\n"
            "D layers/gone.toml\n");

  TempDir clean("td-status-clean-");
  make_copy(clean.path(), 5, {{"layers/base.toml", std::string(kLayer)}});
  td::testing::FakeCommandContext text;
  ASSERT_EQ(run_line(text, clean.path(), "status"), 0);
  EXPECT_EQ(*text.out, "base r5\nno changes\n");
  td::testing::FakeCommandContext json;
  ASSERT_EQ(run_line(json, clean.path(), "status --output json"), 0);
  // In JSON a missing change set is an explicit null and a clean copy has an empty list, so
  // readers find the same keys each time.
  EXPECT_EQ(*json.out,
            "{\n  \"root\": \"" + clean.path().string() +
                "\",\n  \"base_revision\": 5,\n  \"change_set\": null,\n  \"files\": []\n}\n");
  // Status has to work without the server.
  EXPECT_TRUE(json.api->requests.empty());

  td::testing::FakeCommandContext outside;
  // Relies on there being no working copy at the filesystem root.
  EXPECT_EQ(run_line(outside, fs::path("/"), "status"), 1);
  EXPECT_EQ(*outside.err, "error: not in a working copy (run `taldctl spec pull` first)\n");
}

TEST(Log, RequestsAndTables) {
  TempDir dir("td-log-");
  // The copy lies one level down, so `dir.path()` itself serves as a place outside any working
  // copy.
  make_copy(dir.path() / "copy", 3, {{"layers/web.toml", "web"}});
  // The first item fills every column and has fractions of a second, which the table drops. The
  // second has only a revision, so its other cells must show "-".
  const std::string answer =
      R"({"items": [{"revision": 3, "created_at": "2026-01-02T03:04:05.123Z", "created_by": "ann",
           "change_set": 7, "change": "modified", "message": "more"},
          {"revision": 2}]})";
  struct Case {
    std::string line;
    fs::path where;
    std::string request;
    std::string table;
  };
  // The same answer is used for all lines. A typed path switches the endpoint and adds the CHANGE
  // column. Inside the copy "web.toml" gains its "layers/" prefix, while outside it "x/y.toml" is
  // sent as typed.
  const std::vector<Case> cases = {
      {"log", dir.path(), "/api/v1/spec/revisions?limit=20",
       "REVISION  CREATED               AUTHOR  CHANGE SET  MESSAGE\n"
       "r3        2026-01-02T03:04:05Z  ann     CS-7        more\n"
       "r2        -                     -       -           -\n"},
      {"log --limit 5", dir.path(), "/api/v1/spec/revisions?limit=5", ""},
      {"log web.toml", dir.path() / "copy/layers",
       "/api/v1/spec/history?path=layers%2Fweb.toml&limit=20",
       "REVISION  CREATED               AUTHOR  CHANGE SET  CHANGE    MESSAGE\n"
       "r3        2026-01-02T03:04:05Z  ann     CS-7        modified  more\n"
       "r2        -                     -       -           -         -\n"},
      {"log x/y.toml", dir.path(), "/api/v1/spec/history?path=x%2Fy.toml&limit=20", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    td::testing::FakeCommandContext f;
    f.api->answer(200, answer, {{"content-type", "application/json"}});
    ASSERT_EQ(run_line(f, c.where, c.line), 0) << *f.err;
    ASSERT_EQ(f.api->requests.size(), 1u);
    EXPECT_EQ(f.api->requests[0].path, c.request);
    // An empty table marks a case that checks only the request.
    if (!c.table.empty()) {
      EXPECT_EQ(*f.out, c.table);
    }
  }
  td::testing::FakeCommandContext outside;
  // From the root of the copy, ".." leaves it; the command must fail before asking the server.
  EXPECT_EQ(run_line(outside, dir.path() / "copy", "log ../x.toml"), 1);
  EXPECT_EQ(*outside.err, "error: ../x.toml is outside the working copy " +
                              (dir.path() / "copy").string() + "\n");
  EXPECT_TRUE(outside.api->requests.empty());
}

TEST(Diff, PlainStatJsonAndScope) {
  TempDir dir("td-diff-");
  // The two directory names share a prefix, so a scope compared as plain text would let "layers"
  // match `layers2` as well.
  make_copy(dir.path(), 8, {{"layers/a.toml", "x = 1\n"}, {"layers2/a.toml", "x = 1\n"}});
  spit(dir.path() / "layers/a.toml", "x = 2\n");
  spit(dir.path() / "layers2/a.toml", "x = 2\n");
  const std::string a = "--- a/layers/a.toml\n+++ b/layers/a.toml\n@@ -1 +1 @@\n-x = 1\n+x = 2\n";
  const std::string a2 =
      "--- a/layers2/a.toml\n+++ b/layers2/a.toml\n@@ -1 +1 @@\n-x = 1\n+x = 2\n";
  struct Case {
    std::string line;
    std::string out;
  };
  // A scope works with or without a trailing slash, and "." means the whole copy. A scope without
  // changes prints nothing as text but an empty list as JSON, and the last case shows JSON taking
  // precedence over `--stat`. As both files have the same replacement, the statistics also list it
  // once for 2 files.
  const std::vector<Case> cases = {
      {"diff", a + a2},
      {"diff layers", a},
      {"diff layers/", a},
      {"diff .", a + a2},
      {"diff routes", ""},
      {"diff --stat",
       " layers/a.toml | +1 -1\n layers2/a.toml | +1 -1\n 2 file(s) changed\n"
       "repeated replacements:\n 2 files:\n   -x = 1\n   +x = 2\n"},
      {"diff layers2 --output json",
       "{\n  \"from\": 8,\n  \"files\": [\n    {\n      \"path\": \"layers2/a.toml\",\n"
       "      \"change\": \"modified\",\n      \"unified\": \"--- a/layers2/a.toml\\n+++ "
       "b/layers2/a.toml\\n@@ -1 +1 @@\\n-x = 1\\n+x = 2\\n\"\n    }\n  ]\n}\n"},
      {"diff routes --stat --output json", "{\n  \"from\": 8,\n  \"files\": []\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    td::testing::FakeCommandContext f;
    ASSERT_EQ(run_line(f, dir.path(), c.line), 0) << *f.err;
    EXPECT_EQ(*f.out, c.out);
  }
  td::testing::FakeCommandContext outside;
  // The first path is valid and has changes, yet nothing may be printed because the second is
  // outside the copy.
  EXPECT_EQ(run_line(outside, dir.path(), "diff layers ../x"), 1);
  EXPECT_EQ(*outside.err, "error: ../x is outside the working copy " + dir.path().string() + "\n");
  EXPECT_EQ(*outside.out, "");
}

TEST(Restore, EachOutcome) {
  TempDir dir("td-restore-each-");
  make_copy(dir.path(), 4, {{"layers/a.toml", "a4"}, {"layers/b.toml", "b4"}});
  spit(dir.path() / "layers/a.toml", "edited");
  td::testing::FakeCommandContext f;
  // Five answers for three paths: `a.toml` uses one, while `b.toml` and `missing.toml` use two
  // each, a 404 for the file and then a 200 proving that the revision exists.
  f.api->answer(200, "a4", {{"content-type", "application/toml"}});
  f.api->answer(404, R"({"title": "Not Found", "status": 404})",
                {{"content-type", "application/problem+json"}});
  f.api->answer(200, R"({"revision": 2})", {{"content-type", "application/json"}});
  f.api->answer(404, "", {});
  f.api->answer(200, R"({"revision": 2})", {{"content-type", "application/json"}});
  // Names are typed relative to `layers`. The last one exists neither locally nor on the server,
  // and removing it still counts as success.
  ASSERT_EQ(run_line(f, dir.path() / "layers", "restore --revision 2 a.toml b.toml missing.toml"),
            0)
      << *f.err;
  EXPECT_EQ(*f.out,
            "restored layers/a.toml from r2\n"
            "removed (absent at) layers/b.toml from r2\n"
            "removed (absent at) layers/missing.toml from r2\n");
  ASSERT_EQ(f.api->requests.size(), 5u);
  EXPECT_EQ(f.api->requests[0].path, "/api/v1/spec/revisions/2/files?path=layers%2Fa.toml");
  EXPECT_EQ(f.api->requests[0].headers,
            (std::vector<std::pair<std::string, std::string>>{{"accept", "application/toml"}}));
  // The request after the first 404 must ask for the revision itself, not for a file.
  EXPECT_EQ(f.api->requests[2].path, "/api/v1/spec/revisions/2");
  EXPECT_EQ(slurp(dir.path() / "layers/a.toml"), "a4");
  EXPECT_FALSE(fs::exists(dir.path() / "layers/b.toml"));
  // The base stays: the removed file is now a change of the overlay.
  auto changes = working_copy_changes(dir.path());
  ASSERT_TRUE(changes.has_value());
  // `a.toml` is back to its base text "a4" and so is no longer a change. `missing.toml` is in
  // neither base nor copy, which leaves the removed `b.toml`.
  EXPECT_EQ(*changes, (ChangeMap{{"layers/b.toml", std::nullopt}}));
}

TEST(Restore, MissingRevisionAndJson) {
  TempDir dir("td-restore-json-");
  make_copy(dir.path(), 4, {{"layers/a.toml", "a4"}});
  {
    td::testing::FakeCommandContext f;
    // With both the file and the revision answered by 404, the command must report the unknown
    // revision and keep the local file.
    f.api->answer(404, "", {});
    f.api->answer(404, "", {});
    EXPECT_EQ(run_line(f, dir.path(), "restore --revision 9 layers/a.toml"), 1);
    EXPECT_EQ(*f.err, "error: revision 9 does not exist\n");
    EXPECT_EQ(slurp(dir.path() / "layers/a.toml"), "a4");
  }
  {
    td::testing::FakeCommandContext f;
    // The same path is given twice and is not merged into one: it is fetched twice and listed
    // twice.
    f.api->answer(200, "a1", {});
    f.api->answer(200, "a1", {});
    ASSERT_EQ(
        run_line(f, dir.path(), "restore --revision 1 layers/a.toml layers/a.toml --output json"),
        0)
        << *f.err;
    EXPECT_EQ(
        *f.out,
        "{\n  \"items\": [\n    {\n      \"path\": \"layers/a.toml\",\n      \"revision\": 1,\n"
        "      \"deleted\": false\n    },\n    {\n      \"path\": \"layers/a.toml\",\n"
        "      \"revision\": 1,\n      \"deleted\": false\n    }\n  ]\n}\n");
  }
}

TEST(Restore, OnlySpecFilesOfTheWorkingCopy) {
  // Nothing is requested, written or removed for a path that is no spec
  // file: the metadata, the root, other files of the user.
  const std::vector<std::string> refused = {".taldrin/base.json",
                                            ".taldrin/base/layers/a.toml",
                                            "README.md",
                                            ".git/config",
                                            ".",
                                            "layers",
                                            "layers/.hidden.toml"};
  // A valid path precedes each refused one, which shows that arguments are handled in turn and
  // that the failure does not undo earlier ones.
  for (const auto& argument : refused) {
    SCOPED_TRACE(argument);
    TempDir dir("td-restore-refused-");
    make_copy(dir.path(), 4, {{"layers/a.toml", "a4"}});
    spit(dir.path() / "README.md", "read me");
    spit(dir.path() / ".git/config", "[core]\n");
    spit(dir.path() / "layers/.hidden.toml", "x = 1\n");
    td::testing::FakeCommandContext f;
    // These two answers belong to `layers/a.toml`: absent from a revision that exists, so it is
    // removed.
    f.api->answer(404, "", {});
    f.api->answer(200, R"({"revision": 1})", {{"content-type", "application/json"}});
    EXPECT_EQ(run_line(f, dir.path(), "restore --revision 1 layers/a.toml " + argument), 1);
    EXPECT_EQ(*f.err, "error: " + argument + " is not a spec file of the working copy\n");
    // The path before it was restored; nothing was asked for the refused one.
    EXPECT_EQ(*f.out, "removed (absent at) layers/a.toml from r1\n");
    EXPECT_EQ(f.api->requests.size(), 2u);
    // The base must survive in full, including the snapshot of the file just removed from the
    // working tree.
    EXPECT_EQ(slurp(dir.path() / ".taldrin/base.json"), "{\n  \"revision\": 4\n}\n");
    EXPECT_EQ(slurp(dir.path() / ".taldrin/base/layers/a.toml"), "a4");
    EXPECT_EQ(slurp(dir.path() / "README.md"), "read me");
    EXPECT_EQ(slurp(dir.path() / ".git/config"), "[core]\n");
    EXPECT_EQ(slurp(dir.path() / "layers/.hidden.toml"), "x = 1\n");
  }
}

TEST(Rebase, AlreadyAtTheLatestRevisionForgetsOnlyAMergedOrClosedChangeSet) {
  struct Case {
    std::uint16_t status;
    std::string body;
    bool kept;
  };
  // The output is the same in each case, so only the saved base shows whether the reference was
  // dropped. The 404 case keeps it here, unlike in a pull.
  const std::vector<Case> cases = {{200, R"({"id": "c", "state": "merged"})", false},
                                   {200, R"({"id": "c", "state": "closed"})", false},
                                   {200, R"({"id": "c", "state": "open"})", true},
                                   {404, R"({"title": "Not Found", "status": 404})", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    TempDir dir("td-rebase-same-");
    make_copy(dir.path(), 6, {{"layers/a.toml", "a"}}, ChangeSetRef{"c", 3, "in_review"});
    td::testing::FakeCommandContext f;
    // Rebase asks for the latest revision first and for the change set second, the reverse of a
    // pull's archive and change set.
    f.api->answer(200, R"({"revision": 6})", {{"content-type", "application/json"}});
    f.api->answer(c.status, c.body, {{"content-type", "application/json"}});
    ASSERT_EQ(run_line(f, dir.path(), "rebase"), 0) << *f.err;
    EXPECT_EQ(*f.out, "already at the latest revision r6\n");
    // No archive is requested when the copy is already at the latest revision.
    EXPECT_EQ(f.api->requests.size(), 2u);
    auto copy = require_working_copy(dir.path());
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->base.change_set.has_value(), c.kept);
  }
}

TEST(Rebase, MergesTheOverlayOntoTheLatestRevision) {
  // Each output format needs its own fresh copy, because a rebase moves the base to r7.
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json);
    TempDir dir("td-rebase-");
    // One file for each outcome: `edited.toml` changes on both sides, `kept.toml` on neither, and
    // `gone.toml` is untouched locally but absent from r7.
    make_copy(dir.path(), 4,
              {{"layers/edited.toml", "1\n2\n3\n"},
               {"layers/kept.toml", "k\n"},
               {"layers/gone.toml", "g\n"}},
              ChangeSetRef{"c", 3, "draft"});
    spit(dir.path() / "layers/edited.toml", "1\nW\n3\n");
    td::testing::FakeCommandContext f;
    f.api->answer(200, R"({"revision": 7})", {{"content-type", "application/json"}});
    f.api->answer(200, R"({"id": "c", "state": "draft"})", {{"content-type", "application/json"}});
    f.api->answer(200, archive({{"layers/edited.toml", "1\nT\n3\n"},
                                {"layers/kept.toml", "k\n"},
                                {"layers/new.toml", "n\n"}}));
    // Status 3 means that the rebase was carried out but left conflicts; failures return 1.
    EXPECT_EQ(run_line(f, dir.path(), json ? "rebase --output json" : "rebase"), 3) << *f.err;
    if (json) {
      // The conflicted file appears in both lists because it was also rewritten, and `kept.toml`
      // appears in neither.
      EXPECT_EQ(*f.out,
                "{\n  \"from\": 4,\n  \"revision\": 7,\n  \"changed\": [\n"
                "    \"layers/edited.toml\",\n    \"layers/gone.toml\",\n"
                "    \"layers/new.toml\"\n  ],\n  \"conflicts\": [\n"
                "    \"layers/edited.toml\"\n  ]\n}\n");
    } else {
      EXPECT_EQ(*f.out,
                "rebased:       r4 \u2192 r7\nfiles updated: 3\nconflict: layers/edited.toml\n");
    }
    EXPECT_EQ(slurp(dir.path() / "layers/edited.toml"),
              "1\n<<<<<<< working copy\nW\n=======\nT\n>>>>>>> r7\n3\n");
    EXPECT_FALSE(fs::exists(dir.path() / "layers/gone.toml"));
    EXPECT_EQ(slurp(dir.path() / "layers/new.toml"), "n\n");
    auto copy = require_working_copy(dir.path());
    ASSERT_TRUE(copy.has_value());
    // The base advances to r7 despite the conflict, so the user resolves it by editing the file,
    // and the draft change set stays attached.
    EXPECT_EQ(copy->base.revision, 7);
    ASSERT_TRUE(copy->base.change_set.has_value());
    // The conflicted file is the one change left against the new base.
    auto changes = working_copy_changes(dir.path());
    ASSERT_TRUE(changes.has_value());
    EXPECT_EQ(changes->size(), 1u);
    EXPECT_TRUE(changes->contains("layers/edited.toml"));
  }
}

}  // namespace
}  // namespace td::commands
