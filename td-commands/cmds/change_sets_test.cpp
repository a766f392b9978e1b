/*
 * Runs `taldctl changeset` command lines against a fake server and a temporary working copy, and
 * checks the exit status, the printed text, the requests sent and what the copy records
 * afterwards. A test queues its answers in the order in which the command will ask for them, so
 * the queue spells out the expected conversation, and a step added to or dropped from a command
 * shifts every later answer. The commands share one pattern: read the change set's record, take
 * the id, digest or state from it, then act on that. The statuses expected here are 0 for success,
 * 1 for an error, 2 when no change set can be found to act on and 3 for a validation that did not
 * pass.
 */
#include "td-commands/cmds/change_sets.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "td-commands/runner.hpp"
#include "td-commands/workcopy/tree.hpp"
#include "td-core/json_read.hpp"
#include "testing/command_lines.hpp"
#include "testing/fake_api_transport.hpp"
#include "testing/files.hpp"

namespace td::commands {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using td::testing::slurp;
using td::testing::spit;
using td::testing::TempDir;

using Headers = std::vector<std::pair<std::string, std::string>>;
// Goes with every scripted answer, the 404 included, so that its body counts as JSON.
const Headers kJson = {{"content-type", "application/json"}};

// Takes the same way as a typed command: the line is parsed, then run with `dir` as the current
// directory. The result is the command's exit status, or -1 for a line that does not parse, a
// value that no test expects.
int run_line(td::testing::FakeCommandContext& f, const fs::path& dir, const std::string& line) {
  auto outcome = lines::parse_line(line);
  // EXPECT and not ASSERT: a fatal assertion needs a function returning void, so the early return
  // below does the stopping.
  EXPECT_TRUE(outcome.matches) << line;
  if (!outcome.matches) return -1;
  f.ctx.working_dir = dir;
  return run_command(*outcome.matches, f.ctx);
}

// A request without a body and one whose body does not read as JSON both come out as JSON null, so
// a comparison with the expected text fails on either instead of crashing.
json::value body_of(const ApiRequest& request) {
  auto v = core::read_json(request.body.value_or("null"));
  return v ? *v : json::value();
}

// Writes the same files as the base snapshot and as the working files, so the copy starts without
// changes. A test makes its overlay afterwards by editing or removing files. `change_set` is the
// reference an earlier submit would have left behind. The ASSERTs leave only this helper: the
// calling test records the failure but carries on.
void make_copy(const fs::path& root, std::int64_t revision, const FileMap& files,
               std::optional<ChangeSetRef> change_set = {}) {
  ASSERT_TRUE(write_base_snapshot(root, files));
  for (const auto& [path, content] : files) ASSERT_TRUE(write_spec_file(root, path, content));
  ASSERT_TRUE(write_working_copy_base(root, BaseInfo{revision, change_set}));
}

// Gives, for example, "POST /api/v1/change-sets", with the path as it was sent: percent-encoded
// and with its query.
std::string method_and_path(const ApiRequest& r) {
  return std::string(api_method_name(r.method)) + " " + r.path;
}

// The requests in the order they were sent, which lets one comparison check both that nothing
// extra was asked and that the steps came in the right order.
std::vector<std::string> requests_of(const td::testing::FakeApiTransport& api) {
  std::vector<std::string> out;
  for (const auto& r : api.requests) out.push_back(method_and_path(r));
  return out;
}

// The reference is a single path segment, so "/" has to become %2F, or the rest would name another
// resource. A space becomes %20 and a plus sign %2B. The link is made from the number's JSON text,
// which is why a missing number ends it in "null".
TEST(ChangeSetPaths, EncodedReferencesAndLinks) {
  EXPECT_EQ(change_set_path("CS-4"), "/api/v1/change-sets/CS-4");
  EXPECT_EQ(change_set_path("a b/c+d"), "/api/v1/change-sets/a%20b%2Fc%2Bd");
  td::testing::FakeCommandContext f;
  const json::value number = 7;
  EXPECT_EQ(change_set_web_url(f.ctx, &number), "https://td.example/api/v1/change-sets/7");
  EXPECT_EQ(change_set_web_url(f.ctx, nullptr), "https://td.example/api/v1/change-sets/null");
  // A transport that knows no server URL: the link then shrinks to its path and is still printed.
  struct NoUrl : td::testing::FakeApiTransport {
    std::optional<std::string> server_url() const override { return std::nullopt; }
  };
  f.ctx.transport = std::make_shared<NoUrl>();
  EXPECT_EQ(change_set_web_url(f.ctx, &number), "/api/v1/change-sets/7");
}

// The whole way of a first submit: create from the overlay, start the validation, follow its
// operation until it ends, read the record again, submit. The edited file goes with its new
// content, and the removed one with null, which stands for a deletion.
TEST(ChangeSetSubmit, NewChangeSetIsValidatedAndSubmitted) {
  TempDir dir("td-cs-new-");
  make_copy(dir.path(), 4, {{"layers/a.toml", "a"}, {"layers/gone.toml", "g"}});
  spit(dir.path() / "layers/a.toml", "a2");
  fs::remove(dir.path() / "layers/gone.toml");
  td::testing::FakeCommandContext f;
  f.api->answer(200, R"({"id": "c1", "number": 5, "state": "draft", "files_changed": 2})", kJson);
  // The validation starts as "running", so exactly one request for the operation follows before it
  // has succeeded. An operation that has already succeeded in this first answer is not asked for
  // again, as the title and reference test below shows.
  f.api->answer(202, R"({"id": "op1", "state": "running"})", kJson);
  f.api->answer(200, R"({"id": "op1", "state": "succeeded"})", kJson);
  // This record is read after the run has ended. Its digest, d1, is what the submit request
  // carries, tying the submission to the content that was validated.
  f.api->answer(200,
                R"({"id": "c1", "number": 5, "validation": {"ok": true, "diagnostics": []},
                    "validated": true, "digest": "d1"})",
                kJson);
  f.api->answer(200, R"({"id": "c1", "number": 5, "state": "in_review", "approved": false})",
                kJson);
  // Started in a subdirectory on purpose: the copy is found from below its root, and the paths
  // sent remain relative to that root ("layers/a.toml", not "a.toml").
  ASSERT_EQ(run_line(f, dir.path() / "layers", "changeset submit -m Title --ref T-1"), 0) << *f.err;
  EXPECT_EQ(
      requests_of(*f.api),
      (std::vector<std::string>{"POST /api/v1/change-sets", "POST /api/v1/change-sets/c1/validate",
                                "GET /api/v1/operations/op1", "GET /api/v1/change-sets/c1",
                                "POST /api/v1/change-sets/c1/submit"}));
  EXPECT_EQ(
      json::serialize(body_of(f.api->requests[0])),
      R"({"title":"Title","external_ref":"T-1","base_revision":4,"changes":[)"
      R"({"path":"layers/a.toml","content":"a2"},{"path":"layers/gone.toml","content":null}]})");
  EXPECT_EQ(json::serialize(body_of(f.api->requests[4])), R"({"digest":"d1"})");
  // The result and the link go to standard output, the file count to standard error, so a script
  // reading the output sees only the former.
  EXPECT_EQ(*f.out, "CS-5 in_review\nhttps://td.example/api/v1/change-sets/5\n");
  EXPECT_NE(f.err->find("CS-5: 2 file(s)\n"), std::string::npos) << *f.err;
  // Read back from disk, since the next submit starts from this record. The state is the one in
  // the submit answer, "in_review", not the "draft" of the creation, and the base revision stays
  // at 4.
  auto copy = require_working_copy(dir.path());
  ASSERT_TRUE(copy.has_value());
  ASSERT_TRUE(copy->base.change_set.has_value());
  EXPECT_EQ(copy->base.change_set->id, "c1");
  EXPECT_EQ(copy->base.change_set->number, 5);
  EXPECT_EQ(copy->base.change_set->state, "in_review");
  EXPECT_EQ(copy->base.revision, 4);
}

// With no overlay and no recorded change set the command ends before it contacts the server. With
// a recorded one it goes on, as the next test shows, because the server may still hold files that
// must be undone.
TEST(ChangeSetSubmit, NothingToSubmit) {
  TempDir dir("td-cs-clean-");
  make_copy(dir.path(), 4, {{"layers/a.toml", "a"}});
  td::testing::FakeCommandContext f;
  EXPECT_EQ(run_line(f, dir.path(), "changeset submit -m t"), 1);
  EXPECT_EQ(*f.err, "error: nothing to submit: the working copy has no changes\n");
  EXPECT_TRUE(f.api->requests.empty());
}

// The copy has no changes, but its recorded change set still touches two files. The submit moves
// the change set to the copy's base and then sends what the copy holds for each listed file:
// b.toml exists, so its base content "b" goes; new.toml does not, so null goes. a.toml is neither
// listed nor changed and is left out. The final count of 0 files ends the command with status 1,
// before any validation.
TEST(ChangeSetSubmit, OpenChangeSetIsBroughtInLineWithTheOverlay) {
  TempDir dir("td-cs-update-");
  make_copy(dir.path(), 4, {{"layers/a.toml", "a"}, {"layers/b.toml", "b"}},
            ChangeSetRef{"c 7", 7, "draft"});
  td::testing::FakeCommandContext f;
  // Base revision 3 against the copy's 4 is what causes the rebase request with {"onto":4}. The
  // stored title equals the typed one, so no request to change it follows.
  f.api->answer(200, R"({"id": "c 7", "number": 7, "state": "draft", "base_revision": 3,
                         "title": "t"})",
                kJson);
  f.api->answer(200, R"({"id": "c 7"})", kJson);
  f.api->answer(200, R"({"items": [{"path": "layers/b.toml"}, {"path": "layers/new.toml"}]})",
                kJson);
  f.api->answer(200, R"({})", kJson);
  f.api->answer(200, R"({"id": "c 7", "number": 7, "state": "draft", "files_changed": 0})", kJson);
  EXPECT_EQ(run_line(f, dir.path(), "changeset submit -m t"), 1);
  EXPECT_EQ(*f.err, "CS-7: 0 file(s)\nerror: nothing to submit: CS-7 has no changes against r4\n");
  // The id "c 7" shows that submit addresses the change set by its recorded id, encoded in each
  // path, and not by its number 7. The file list is asked for without contents, since only the
  // paths are needed.
  EXPECT_EQ(requests_of(*f.api),
            (std::vector<std::string>{
                "GET /api/v1/change-sets/c%207", "POST /api/v1/change-sets/c%207/rebase",
                "GET /api/v1/change-sets/c%207/files?include_content=false",
                "PATCH /api/v1/change-sets/c%207/files", "GET /api/v1/change-sets/c%207"}));
  EXPECT_EQ(json::serialize(body_of(f.api->requests[1])), R"({"onto":4})");
  EXPECT_EQ(json::serialize(body_of(f.api->requests[3])),
            R"({"changes":[{"path":"layers/b.toml","content":"b"},)"
            R"({"path":"layers/new.toml","content":null}]})");
  // The reference stays recorded for the next submit.
  auto copy = require_working_copy(dir.path());
  ASSERT_TRUE(copy.has_value() && copy->base.change_set);
  EXPECT_EQ(copy->base.change_set->number, 7);
}

// The change set's own fields are patched apart from its files, and only with those that differ.
// Leaving out --ref keeps the stored reference: the first case stores "R", types none and expects
// no patch.
TEST(ChangeSetSubmit, TitleAndReferencePatchedOnlyWhenTheyDiffer) {
  struct Case {
    std::string line;
    std::string stored;
    // The body of the expected patch, or nothing if that request must not be sent.
    std::optional<std::string> patch;
  };
  const std::vector<Case> cases = {
      {"changeset submit -m same", R"("title": "same", "external_ref": "R")", std::nullopt},
      {"changeset submit -m same --ref R", R"("title": "same", "external_ref": "R")", std::nullopt},
      {"changeset submit -m new", R"("title": "same")", R"({"title":"new"})"},
      {"changeset submit -m same --ref R2", R"("title": "same", "external_ref": "R")",
       R"({"external_ref":"R2"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Each case needs a fresh copy, because a submit writes the change set's reference into it.
    TempDir dir("td-cs-patch-");
    make_copy(dir.path(), 4, {{"layers/a.toml", "a"}}, ChangeSetRef{"c", 7, std::nullopt});
    spit(dir.path() / "layers/a.toml", "a2");
    td::testing::FakeCommandContext f;
    // Base revision 4 equals the copy's, so there is no rebase, and the file list comes straight
    // after this answer.
    f.api->answer(200, R"({"id": "c", "state": "draft", "base_revision": 4, )" + c.stored + "}",
                  kJson);
    f.api->answer(200, R"({"items": [{"path": "layers/a.toml"}]})", kJson);
    f.api->answer(200, R"({})", kJson);
    // Queued only when a patch is expected: an answer left over here would be taken by the next
    // request and put the rest out of step.
    if (c.patch) f.api->answer(200, R"({})", kJson);
    f.api->answer(200, R"({"id": "c", "number": 7, "files_changed": 1})", kJson);
    f.api->answer(202, R"({"id": "op", "state": "succeeded"})", kJson);
    // A result that is not ok ends the command with status 3. The expected requests therefore stop
    // at this record, without a submit.
    f.api->answer(200, R"({"number": 7, "validation": {"ok": false}, "validated": true})", kJson);
    EXPECT_EQ(run_line(f, dir.path(), c.line), 3) << *f.err;
    std::vector<std::string> expected = {"GET /api/v1/change-sets/c",
                                         "GET /api/v1/change-sets/c/files?include_content=false",
                                         "PATCH /api/v1/change-sets/c/files"};
    if (c.patch) expected.push_back("PATCH /api/v1/change-sets/c");
    expected.insert(expected.end(),
                    {"GET /api/v1/change-sets/c", "POST /api/v1/change-sets/c/validate",
                     "GET /api/v1/change-sets/c"});
    EXPECT_EQ(requests_of(*f.api), expected);
    if (c.patch) {
      // Index 3 because the record, the file list and the file changes come first.
      EXPECT_EQ(json::serialize(body_of(f.api->requests[3])), *c.patch);
    }
  }
}

// A recorded change set that the server no longer knows, or that is merged or closed, cannot take
// more changes, so a new one is created and its reference takes the old one's place. The server's
// answer decides, not the state kept in the copy, which says "open" in all three cases.
TEST(ChangeSetSubmit, GoneOrFinishedChangeSetIsReplaced) {
  struct Case {
    std::uint16_t status;
    std::string body;
  };
  const std::vector<Case> cases = {{404, R"({"title": "Not Found", "status": 404})"},
                                   {200, R"({"id": "old", "state": "merged"})"},
                                   {200, R"({"id": "old", "state": "closed"})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    TempDir dir("td-cs-replace-");
    make_copy(dir.path(), 4, {{"layers/a.toml", "a"}}, ChangeSetRef{"old", 1, "open"});
    spit(dir.path() / "layers/a.toml", "a2");
    td::testing::FakeCommandContext f;
    // Ends the command once the validation has been started: three requests in all, and nothing
    // submitted. The new reference is recorded all the same, so submitting again carries on with
    // CS-2 instead of creating another.
    f.ctx.no_wait = true;
    f.api->answer(c.status, c.body, kJson);
    f.api->answer(201, R"({"id": "new", "number": 2, "state": "draft", "files_changed": 1})",
                  kJson);
    f.api->answer(202, R"({"id": "op9", "state": "queued"})", kJson);
    ASSERT_EQ(run_line(f, dir.path(), "changeset submit -m t"), 0) << *f.err;
    EXPECT_EQ(*f.out,
              "CS-2: validating, operation op9; submit again to submit\n"
              "https://td.example/api/v1/change-sets/2\n");
    EXPECT_EQ(f.api->requests.size(), 3u);
    auto copy = require_working_copy(dir.path());
    ASSERT_TRUE(copy.has_value() && copy->base.change_set);
    EXPECT_EQ(copy->base.change_set->id, "new");
    EXPECT_EQ(copy->base.change_set->state, "draft");
  }
}

// To pass, a validation needs both an ok result and a record marked validated. The second case has
// ok true but validated false, and fails with status 3.
TEST(ChangeSetValidate, OutcomesAndExitStatus) {
  // No working copy is made in here, which is what gives the last case, with no reference typed,
  // its status 2.
  TempDir dir("td-cs-validate-");
  struct Case {
    std::string name;
    std::string line;
    std::vector<std::string> answers;
    int status;
    std::string out;
    std::string err;
  };
  // The digest in the operation's result is compared with the one in the record read afterwards. A
  // run over d1 against a record at d2 is stale, so validation is requested again, whether or not
  // the result was stored. The limit is five runs: "changing all the time" queues ten answers, a
  // start and a record for each, and then fails with the reason. Where the answers carry no
  // digest, as in "passed", the record is taken as it is. A run that itself failed gives status 1
  // and its record is not read.
  const std::vector<Case> cases = {
      {"passed",
       "changeset validate CS-3",
       {R"({"id": "o", "state": "succeeded"})",
        R"({"number": 3, "validation": {"ok": true}, "validated": true})"},
       0,
       "CS-3: validation passed\n",
       ""},
      {"not validated",
       "changeset validate CS-3",
       {R"({"id": "o", "state": "succeeded"})",
        R"({"number": 3, "validation": {"ok": true, "diagnostics": [
             {"level": "schema", "severity": "error", "code": "c", "message": "bad",
              "file": "layers/a.toml"}]}, "validated": false})"},
       3,
       "error [schema] layers/a.toml: bad (c)\nCS-3: validation failed\n",
       ""},
      // The run followed ended on content the change set no longer has:
      // asking again follows the run of the current content.
      {"changed while validated",
       "changeset validate CS-3",
       {R"({"id": "o", "state": "succeeded", "result": {"stored": false, "digest": "d1"}})",
        R"({"number": 3, "digest": "d2", "validated": false})",
        R"({"id": "o2", "state": "queued"})",
        R"({"id": "o2", "state": "succeeded", "result": {"stored": true, "digest": "d2"}})",
        R"({"number": 3, "digest": "d2", "validation": {"ok": false, "diagnostics": [
             {"level": "spec", "severity": "error", "code": "c", "message": "bad",
              "file": "tests/7.toml"}]}, "validated": false})"},
       3,
       "error [spec] tests/7.toml: bad (c)\nCS-3: validation failed\n",
       "CS-3: changed while it was validated; validating its current content\n"
       "operation queued\n"},
      // A result stored for a digest the change set no longer has.
      {"changed after it was validated",
       "changeset validate CS-3",
       {R"({"id": "o", "state": "succeeded", "result": {"stored": true, "digest": "d1"}})",
        R"({"number": 3, "digest": "d2", "validation": {"ok": true}, "validated": false})",
        R"({"id": "o2", "state": "succeeded", "result": {"stored": true, "digest": "d2"}})",
        R"({"number": 3, "digest": "d2", "validation": {"ok": true}, "validated": true})"},
       0,
       "CS-3: validation passed\n",
       "CS-3: changed while it was validated; validating its current content\n"},
      // Changed during every run it followed: it says why, and no finding
      // of other content.
      {"changing all the time",
       "changeset validate CS-3",
       {R"({"id": "o", "state": "succeeded", "result": {"stored": false, "digest": "d1"}})",
        R"({"number": 3, "digest": "d2", "validated": false})",
        R"({"id": "o", "state": "succeeded", "result": {"stored": false, "digest": "d1"}})",
        R"({"number": 3, "digest": "d2", "validated": false})",
        R"({"id": "o", "state": "succeeded", "result": {"stored": false, "digest": "d1"}})",
        R"({"number": 3, "digest": "d2", "validated": false})",
        R"({"id": "o", "state": "succeeded", "result": {"stored": false, "digest": "d1"}})",
        R"({"number": 3, "digest": "d2", "validated": false})",
        R"({"id": "o", "state": "succeeded", "result": {"stored": false, "digest": "d1"}})",
        R"({"number": 3, "digest": "d2", "validated": false})"},
       3,
       "CS-3: validation failed: its content changed during each of the last 5 validations; "
       "validate it again once it no longer changes\n",
       ""},
      {"failed to run",
       "changeset validate 3",
       {R"({"id": "o", "state": "failed", "error": {"detail": "boom"}})"},
       1,
       "",
       "error: validation failed to run: boom\n"},
      {"failed to run without detail",
       "changeset validate 3",
       {R"({"id": "o", "state": "failed"})"},
       1,
       "",
       "error: validation failed to run: null\n"},
      {"no wait",
       "changeset validate 3 --no-wait",
       {R"({"id": "o", "state": "queued"})"},
       0,
       "o\n",
       ""},
      {"no change set",
       "changeset validate",
       {},
       2,
       "",
       "error: no change set given and the working copy has none\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    td::testing::FakeCommandContext f;
    for (const auto& a : c.answers) f.api->answer(200, a, kJson);
    EXPECT_EQ(run_line(f, dir.path(), c.line), c.status);
    EXPECT_EQ(*f.out, c.out);
    // An empty `err` leaves standard error unchecked, so a case that lists none makes no statement
    // about progress messages.
    if (!c.err.empty()) {
      EXPECT_EQ(*f.err, c.err);
    }
  }
}

// A validation diagnostic of the change set's record that does not read
// fails the command with the answer it came in; nothing of it is printed.
TEST(ChangeSetValidation, ADiagnosticThatDoesNotReadFailsTheCommand) {
  // Valid JSON syntax, but with a key given twice. The error for it names a line and column, while
  // the two samples below are reported by their path inside the record.
  const std::string repeated =
      R"({"level":"spec","severity":"error","code":"a","code":"b","message":"m"})";
  const std::string no_code = R"({"level":"spec","severity":"error","message":"m"})";
  const std::string fatal = R"({"level":"spec","severity":"fatal","code":"a","message":"m"})";
  // Kept compact and on one line because the expected column counts its characters: 70 stand
  // before the diagnostic, and the second "code" ends at its 52nd, which makes 122. Changing a
  // space or a field here moves that number.
  const auto record = [](const std::string& diagnostic) {
    return R"({"number":3,"validated":false,"validation":{"ok":false,"diagnostics":[)" +
           diagnostic + "]}}";
  };
  struct Case {
    std::string name;
    std::string line;
    std::vector<std::string> answers;
    std::string err;
  };
  const std::string unread = "error: the answer to GET /api/v1/change-sets/3 could not be read: ";
  const std::vector<Case> cases = {
      {"validate, a key given twice",
       "changeset validate 3",
       {R"({"id": "o", "state": "succeeded"})", record(repeated)},
       unread + "duplicate field `code` at line 1 column 122\n"},
      {"validate as JSON, no code",
       "-o json changeset validate 3",
       {R"({"id": "o", "state": "succeeded"})", record(no_code)},
       unread + "validation.diagnostics[0]: missing field `code`\n"},
      {"show, an unknown severity",
       "changeset show 3",
       {record(fatal), R"({"items": []})"},
       unread + "validation.diagnostics[0].severity: unknown variant `fatal`, expected one of "
                "`error`, `warning`, `info`\n"},
  };
  // Standard output must stay empty, also with JSON output: the record is read as a whole before
  // anything of it is printed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    td::testing::FakeCommandContext f;
    for (const auto& a : c.answers) f.api->answer(200, a, kJson);
    EXPECT_EQ(run_line(f, "/", c.line), 1);
    EXPECT_EQ(*f.out, "");
    EXPECT_EQ(*f.err, c.err);
  }

  // The submission's answer: the change set is submitted and recorded in
  // the working copy, then the command fails on the answer.
  TempDir dir("td-cs-unread-");
  make_copy(dir.path(), 4, {{"layers/a.toml", "a"}});
  spit(dir.path() / "layers/a.toml", "a2");
  td::testing::FakeCommandContext f;
  f.api->answer(200, R"({"id": "c1", "number": 5, "state": "draft", "files_changed": 1})", kJson);
  f.api->answer(202, R"({"id": "op1", "state": "running"})", kJson);
  f.api->answer(200, R"({"id": "op1", "state": "succeeded"})", kJson);
  f.api->answer(200,
                R"({"id": "c1", "number": 5, "validation": {"ok": true, "diagnostics": []},
                    "validated": true, "digest": "d1"})",
                kJson);
  // The text before the diagnostic is 71 characters long here, one more than in `record`, hence
  // column 123 in the message.
  f.api->answer(200,
                R"({"id":"c1","number":5,"state":"in_review","validation":{"diagnostics":[)" +
                    repeated + "]}}",
                kJson);
  EXPECT_EQ(run_line(f, dir.path(), "changeset submit -m Title"), 1);
  EXPECT_EQ(*f.out, "");
  EXPECT_NE(f.err->find("error: the answer to POST /api/v1/change-sets/c1/submit could not be "
                        "read: duplicate field `code` at line 1 column 123\n"),
            std::string::npos)
      << *f.err;
  // The server has already accepted the submission by the time its answer fails to read, so the
  // copy must say "in_review". Otherwise it would still show the state from before the submit.
  auto copy = require_working_copy(dir.path());
  ASSERT_TRUE(copy.has_value());
  ASSERT_TRUE(copy->base.change_set.has_value());
  EXPECT_EQ(copy->base.change_set->state, "in_review");
}

// Commands other than submit fall back on the recorded number, not the id: the path ends in 12
// although the id is "id". A typed reference wins over the recorded one and is echoed as typed.
TEST(ChangeSetRefs, OmittedReferenceComesFromTheWorkingCopy) {
  TempDir dir("td-cs-ref-");
  make_copy(dir.path(), 4, {}, ChangeSetRef{"id", 12, std::nullopt});
  td::testing::FakeCommandContext f;
  f.api->answer(200, "{}", kJson);
  ASSERT_EQ(run_line(f, dir.path(), "changeset close"), 0) << *f.err;
  EXPECT_EQ(requests_of(*f.api), std::vector<std::string>{"POST /api/v1/change-sets/12/close"});
  EXPECT_EQ(*f.out, "closed 12\n");
  td::testing::FakeCommandContext typed;
  typed.api->answer(200, "{}", kJson);
  ASSERT_EQ(run_line(typed, dir.path(), "changeset close CS-9 --output json"), 0);
  EXPECT_EQ(*typed.out, "{\n  \"closed\": \"CS-9\"\n}\n");
  EXPECT_EQ(json::serialize(body_of(typed.api->requests[0])), "{}");
}

// Reverting needs no working copy: the server builds the draft from the revision number alone. The
// external reference is sent as null when none is typed.
TEST(ChangeSetRevert, DraftUndoingARevision) {
  td::testing::FakeCommandContext f;
  f.api->answer(201, R"({"number": 8, "files_changed": 3})", kJson);
  ASSERT_EQ(run_line(f, "/", "changeset revert 12 -m Undo"), 0) << *f.err;
  EXPECT_EQ(json::serialize(body_of(f.api->requests[0])),
            R"({"revert_revision":12,"title":"Undo","external_ref":null})");
  EXPECT_EQ(*f.out, "CS-8 draft reverting r12: 3 file(s)\nhttps://td.example/api/v1/change-sets/8\n");

  // REV is a signed 64-bit number, as the server reads it: its whole range
  // goes, as a JSON integer.
  for (const std::string rev : {"9223372036854775807", "-9223372036854775808", "+0"}) {
    SCOPED_TRACE(rev);
    td::testing::FakeCommandContext large;
    large.api->answer(201, R"({"number": 9, "files_changed": 0})", kJson);
    ASSERT_EQ(run_line(large, "/", "changeset revert " + rev + " -m Undo"), 0) << *large.err;
    const std::string plain = rev == "+0" ? "0" : rev;
    EXPECT_EQ(json::serialize(body_of(large.api->requests[0])),
              R"({"revert_revision":)" + plain + R"(,"title":"Undo","external_ref":null})");
    // Only the beginning is compared, as the link follows on the next line.
    EXPECT_TRUE(large.out->starts_with("CS-9 draft reverting r" + plain + ": 0 file(s)\n"))
        << *large.out;
  }
}

// The order of the query parameters is fixed and does not follow the order of the typed flags:
// --needs-review comes first in the line and last in the path.
TEST(ChangeSetList, QueryAndTable) {
  struct Case {
    std::string line;
    // The signed-in user's record, which --mine asks for ahead of the list because the author
    // filter needs the user's id. Without --mine there is no such request and no answer is queued.
    std::optional<std::string> me;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"changeset list", {}, "/api/v1/change-sets"},
      {"changeset list --needs-review --state open --mine", R"({"id": "u1"})",
       "/api/v1/change-sets?state=open&author=u1&needs_review_by_me=true"},
      {"changeset list --mine", R"({"id": 5})", "/api/v1/change-sets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    td::testing::FakeCommandContext f;
    if (c.me) f.api->answer(200, *c.me, kJson);
    f.api->answer(200,
                  R"({"items": [{"number": 4, "state": "open", "approved": false,
                      "validated": true, "author": "ann", "base_revision": 9, "title": "T"}],
                      "next_cursor": null})",
                  kJson);
    ASSERT_EQ(run_line(f, "/", c.line), 0) << *f.err;
    ASSERT_FALSE(f.api->requests.empty());
    // The last request is the list itself, whether or not the user was asked for first. `path` is
    // compared as a prefix.
    EXPECT_TRUE(f.api->requests.back().path.starts_with(c.path)) << f.api->requests.back().path;
    EXPECT_EQ(*f.out,
              "CHANGE SET  STATE  APPROVED  VALIDATED  AUTHOR  BASE  TITLE\n"
              "CS-4        open   no        yes        ann     r9    T\n");
  }
}

// Covers the sections along with the gaps in them: a missing author, reference or comment prints
// "-", a requirement without a team has no parentheses, and an unsatisfied one has an empty box
// and no approvers. The entry 1 in satisfied_by is not a string and is skipped, leaving "ann,
// bob".
TEST(ChangeSetShow, DetailWithEverySection) {
  td::testing::FakeCommandContext f;
  f.api->answer(200, R"({"number": 4, "title": "T", "state": "open", "base_revision": 9,
                         "files_changed": 2, "validated": true, "approved": false,
                         "validation": {"diagnostics": [{"level": "spec", "severity": "warning",
                                        "code": "w", "message": "careful"}]},
                         "impact": {"agents_changed": 3},
                         "requirements": [
                           {"rule": "owners", "team": "ops", "pattern": "p", "reason": "owns",
                            "satisfied": true, "satisfied_by": ["ann", 1, "bob"]},
                           {"rule": "any", "reason": "r", "satisfied": false}]})",
                kJson);
  // The reviews are not part of the record and come from a second request.
  f.api->answer(200, R"({"items": [{"reviewer": "ann", "decision": "approve", "current": true,
                                    "acting_teams": ["ops"], "created_at": "2026-01-02T03:04:05Z"}]})",
                kJson);
  ASSERT_EQ(run_line(f, "/", "changeset show CS-4"), 0) << *f.err;
  EXPECT_EQ(*f.out,
            "change set:   CS-4 T\n"
            "state:        open\n"
            "external ref: -\n"
            "author:       -\n"
            "base:         r9\n"
            "files:        2\n"
            "validated:    yes\n"
            "approved:     no\n"
            "link:         https://td.example/api/v1/change-sets/4\n"
            "\nvalidation:\n"
            "  warning [spec] careful (w)\n"
            "\nimpact:\n"
            "  agents changed: 3\n"
            "\nrequirements:\n"
            "  [x] owners (ops): owns — approved by ann, bob\n"
            "  [ ] any: r\n"
            "\nreviews:\n"
            "  REVIEWER  DECISION  CURRENT  AS   AT                    COMMENT\n"
            "  ann       approve   yes      ops  2026-01-02T03:04:05Z  -\n");
}

TEST(ChangeSetReviewAndMerge, BodiesAndAnswers) {
  {
    // A decision is sent with the digest from the record read just before, so it names the content
    // it was made on. The teams printed are those in the server's answer, joined by commas.
    td::testing::FakeCommandContext f;
    f.api->answer(200, R"({"number": 4, "digest": "d4"})", kJson);
    f.api->answer(201, R"({"decision": "approve", "acting_teams": ["a", "b"]})", kJson);
    ASSERT_EQ(run_line(f, "/", "changeset review CS-4 approve -m ok --as a --as b"), 0) << *f.err;
    EXPECT_EQ(json::serialize(body_of(f.api->requests[1])),
              R"({"decision":"approve","digest":"d4","comment":"ok","acting_teams":["a","b"]})");
    EXPECT_EQ(*f.out, "approve CS-4 as a,b\n");
  }
  {
    // A record without a digest sends null rather than leaving the field out, whereas a comment or
    // teams that were not typed are left out altogether. The message says CS-4 although "4" was
    // typed, because the number comes from the record.
    td::testing::FakeCommandContext f;
    f.api->answer(200, R"({"number": 4})", kJson);
    f.api->answer(201, R"({"decision": "comment"})", kJson);
    ASSERT_EQ(run_line(f, "/", "changeset review 4 comment"), 0) << *f.err;
    EXPECT_EQ(json::serialize(body_of(f.api->requests[1])),
              R"({"decision":"comment","digest":null})");
    EXPECT_EQ(*f.out, "comment CS-4 as -\n");
  }
  {
    // Merging takes the digest in the same way. The path keeps the reference as typed, and each
    // rollout in the answer gets a line of its own.
    td::testing::FakeCommandContext f;
    f.api->answer(200, R"({"number": 4, "digest": "d"})", kJson);
    f.api->answer(200, R"({"revision": 10, "rollouts": [{"number": 2, "agent_kind": "alloy",
                                                         "state": "running"}]})",
                  kJson);
    ASSERT_EQ(run_line(f, "/", "changeset merge 4 --rollout"), 0) << *f.err;
    EXPECT_EQ(json::serialize(body_of(f.api->requests[1])),
              R"({"digest":"d","start_rollout":true})");
    EXPECT_EQ(f.api->requests[1].path, "/api/v1/change-sets/4/merge");
    EXPECT_EQ(*f.out, "merged CS-4 as r10\nrollout RO-2 (alloy) running\n");
  }
  {
    // Without --rollout the field is still sent, as false, and an answer that has no rollouts
    // prints only the merge line.
    td::testing::FakeCommandContext f;
    f.api->answer(200, R"({"number": 4, "digest": "d"})", kJson);
    f.api->answer(200, R"({"revision": 10})", kJson);
    ASSERT_EQ(run_line(f, "/", "changeset merge 4"), 0) << *f.err;
    EXPECT_EQ(json::serialize(body_of(f.api->requests[1])),
              R"({"digest":"d","start_rollout":false})");
    EXPECT_EQ(*f.out, "merged CS-4 as r10\n");
  }
}

}  // namespace
}  // namespace td::commands
