/*
 * Runs whole command lines against a fake context and checks what comes back: the exit status, the
 * requests the API double recorded, and the text in out and err. Answers are queued before the
 * command runs and used up in that order, so a test lists them in the order its command sends
 * requests. The view tests skip the command line and hand JSON straight to the rendering
 * functions. The --files tests also lay out a temporary working copy on disk whose current files
 * differ from its recorded base.
 */
#include "td-commands/cmds/suite_runs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "testing/command_runs.hpp"
#include "testing/files.hpp"

namespace td::commands {
namespace {

namespace json = boost::json;
using td::testing::FakeCommandContext;
using td::testing::kJsonHeaders;
using td::testing::request_body;
using td::testing::run_command_line;

// Builds a run of two cases: a login that passed on its second try, and a teardown hook that takes
// the same state and result as the run itself. An empty result leaves the "result" member out
// instead of sending an empty string. The counts are fixed and do not follow the arguments. Text
// in extra lands right after the last member, so it has to begin with its own comma.
json::value a_run(std::string_view state, std::string_view result, std::string extra = "") {
  // fmt reads a doubled brace as one literal brace. The five single {} take state and result for
  // the run, the same two again for the teardown case, then extra, so the arguments must keep that
  // order.
  return json::parse(fmt::format(
      R"({{"id":"r7","suite":"smoke","state":"{}",{}"retries":1,"environment":"staging",
         "source":{{"kind":"revision","revision":12,"files":[]}},"trigger":"manual",
         "counts":{{"cases":2,"passed":1,"flaky":1,"failed":1,"error":0,"cancelled":0,
                    "unknown":0,"quarantined":0}},
         "cases":[{{"test":"login","variant":"locale=de","phase":"case","state":"finished",
                    "result":"passed","flaky":true,"try":2,"runner":{{"name":"win-01"}},
                    "duration_ms":1234,
                    "tries":[{{"try":1,"result":"failed","message":"timeout",
                               "runner":{{"name":"win-01"}},"duration_ms":900}}]}},
                  {{"test":"teardown","phase":"teardown","state":"{}",{}"try":1,
                    "runner":null,"tries":[],
                    "waiting":{{"reason":"hook","message":"waiting for the other cases"}}}}],
         "excluded":[],"compared_with":null{}}})",
      state, result.empty() ? "" : fmt::format("\"result\":\"{}\",", result), state,
      result.empty() ? "" : fmt::format("\"result\":\"{}\",", result), extra));
}

// One finished run is passed through each view in turn. The comparison and the exclusions are then
// set on a second copy, so the first still shows what the views do without them.
TEST(SuiteRunViews, SummaryLabelsAndTables) {
  const auto finished = a_run("finished", "failed");
  EXPECT_EQ(suite_run_summary_line(finished),
            "failed suite run r7 (suite smoke, r12, environment staging): 2 case(s), 1 passed, "
            "1 flaky, 1 failed");
  const auto running = a_run("running", "");
  // The fixed counts already add up, 1 passed and 1 failed of 2, so "1 not ended" cannot be
  // derived from them. It has to come from the teardown case, whose state is "running" here.
  EXPECT_EQ(suite_run_summary_line(running),
            "running suite run r7 (suite smoke, r12, environment staging): 2 case(s), 1 passed, "
            "1 flaky, 1 failed, 1 not ended");
  const auto& cases = finished.at("cases").as_array();
  EXPECT_EQ(case_result_label(cases[0]), "passed (flaky)");
  EXPECT_EQ(case_display_label(cases[0]), "login [locale=de]");
  EXPECT_EQ(case_display_label(cases[1]), "[teardown] teardown");
  const std::string table = render_case_table(finished);
  EXPECT_THAT(table, ::testing::StartsWith("TEST "));
  EXPECT_THAT(table, ::testing::HasSubstr(" TRY "));
  // The login's failed first try must have its own row above the row of its final result. The
  // teardown also reads "failed", but its row follows the login's, so the first hit can come
  // before "passed (flaky)" only if the earlier try is listed first.
  const auto first = table.find("failed");
  const auto second = table.find("passed (flaky)");
  ASSERT_NE(first, std::string::npos) << table;
  ASSERT_NE(second, std::string::npos) << table;
  EXPECT_LT(first, second) << table;
  // Durations are shown in seconds with one decimal: 900 ms of the first try gives 0.9s, and 1234
  // ms of the second gives 1.2s.
  EXPECT_THAT(table, ::testing::HasSubstr("0.9s"));
  EXPECT_THAT(table, ::testing::HasSubstr("1.2s"));
  EXPECT_THAT(table, ::testing::HasSubstr("[teardown] teardown"));
  // A null compared_with gives no line at all, not an empty one.
  EXPECT_FALSE(comparison_line(finished));
  json::value with = a_run("finished", "failed");
  with.as_object()["compared_with"] =
      json::parse(R"({"run":"r6","new_failures":["a","b"],"fixed":[],"still_failing":["c"]})");
  // An empty list still keeps its place in the line and is shown as "-", as "fixed" is here.
  EXPECT_EQ(*comparison_line(with),
            "compared with suite run r6: new failures: a, b; fixed: -; still failing: c");
  with.as_object()["excluded"] = json::parse(R"([{"test":"t","reason":"why"}])");
  EXPECT_EQ(excluded_lines(with), "excluded: t (why)\n");
  // The excluded count is appended when the list has entries; the summaries checked above, with an
  // empty list, end without it.
  EXPECT_THAT(suite_run_summary_line(with), ::testing::EndsWith(", 1 excluded"));
}

// Cases a and b wait with the same message and are merged into one line with a count of 2. Case c,
// whose runner is ready, and case d, which is already claimed, add no line.
TEST(SuiteRunViews, WaitingNotesOncePerReason) {
  json::value run = json::parse(R"({"cases":[
      {"test":"a","waiting":{"reason":"runners","message":"waiting for a runner: w1 busy",
                             "runners":[{"runner":{"name":"w1"},"state":"busy"}]}},
      {"test":"b","waiting":{"reason":"runners","message":"waiting for a runner: w1 busy",
                             "runners":[{"runner":{"name":"w1"},"state":"busy"}]}},
      {"test":"c","waiting":{"reason":"runners","message":"ready soon",
                             "runners":[{"runner":{"name":"w2"},"state":"ready"}]}},
      {"test":"d","waiting":{"reason":"claimed","message":"claimed by w1"},"runner_note":null}]})");
  std::set<std::string> noted;
  EXPECT_EQ(collect_waiting_notes(run, noted),
            std::vector<std::string>{"2 cases waiting for a runner: w1 busy"});
  // The set carries the memory between calls: the same run with the same set yields nothing new. A
  // follow must therefore keep one set across its polls.
  EXPECT_TRUE(collect_waiting_notes(run, noted).empty());
}

// The status depends on the result, not on the state: the run is finished in each row, yet the
// last one, which has no result member, gives 7.
TEST(SuiteRunViews, ExitStatusByResult) {
  for (auto [result, status] : std::vector<std::pair<std::string, int>>{
           {"passed", 0}, {"failed", 4}, {"error", 5}, {"cancelled", 6}, {"", 7}})
    EXPECT_EQ(exit_status_for_result(a_run("finished", result)), status) << result;
}

// The body is compared as serialized text, so the order of its members is part of what is checked.
// The change set is sent as "418" with both CS- prefixes taken off, retries goes as a number, and
// --no-fail-fast becomes fail_fast false.
TEST(SuiteRunCommands, RunWithoutWaitSendsTheOptionsInOrder) {
  FakeCommandContext f;
  f.ctx.no_wait = true;
  // A single answer is enough because no_wait ends the command after the start request, with
  // status 0 although the run is only queued.
  f.api->answer(202, json::serialize(a_run("queued", "")), kJsonHeaders);
  ASSERT_EQ(run_command_line(f, "suite run smoke --change-set CS-CS-418 --ref abc "
                                "--queue-timeout 90s --param user=alice --retries 1 --no-fail-fast"),
            0)
      << *f.err;
  ASSERT_EQ(f.api->requests.size(), 1u);
  EXPECT_EQ(f.api->requests[0].path, "/api/v1/suite-runs");
  EXPECT_EQ(json::serialize(request_body(f.api->requests[0])),
            R"({"suite":"smoke","source":{"change_set":"418"},"ref":"abc","queue_timeout":"90s",)"
            R"("params":{"user":"alice"},"retries":1,"fail_fast":false})");
  EXPECT_THAT(*f.out, ::testing::EndsWith("\ntaldctl suite run-show r7\n"));
}

// Every revision the grammar takes is sent as the number it is.
TEST(SuiteRunCommands, RunSendsTheRevisionAsGiven) {
  // The values sit on both sides of the signed 64-bit limit: 9223372036854775807 still fits int64,
  // the next one needs uint64, and the last is the largest uint64. Boost.JSON stores the two as
  // different kinds, so a conversion through int64 or double would change the digits sent.
  for (const std::string revision : {"0", "12", "9223372036854775807", "9223372036854775808",
                                     "18446744073709551615"}) {
    SCOPED_TRACE(revision);
    FakeCommandContext f;
    f.ctx.no_wait = true;
    f.api->answer(202, json::serialize(a_run("queued", "")), kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "suite run smoke --revision " + revision), 0) << *f.err;
    ASSERT_EQ(f.api->requests.size(), 1u);
    EXPECT_EQ(json::serialize(request_body(f.api->requests[0])),
              R"({"suite":"smoke","source":{"revision":)" + revision + "}}");
  }
}

TEST(SuiteRunCommands, RunFollowsTheRunToItsResult) {
  FakeCommandContext f;
  // A 200 to the start request, where the other tests answer 202 or 201, means that the run
  // already existed. That is what brings up the idempotency key message checked below.
  f.api->answer(200, json::serialize(a_run("running", "")), kJsonHeaders);
  f.api->answer(200, json::serialize(a_run("finished", "failed")), kJsonHeaders);
  EXPECT_EQ(run_command_line(f, "suite run --test login --test search"), 4) << *f.err;
  EXPECT_EQ(json::serialize(request_body(f.api->requests[0])), R"({"tests":["login","search"]})");
  // Without a terminal each poll lets the server hold the request for up to 60s; on a terminal the
  // wait is 5s, as the next test shows.
  EXPECT_EQ(f.api->requests[1].path, "/api/v1/suite-runs/r7?wait=60s");
  EXPECT_THAT(*f.err, ::testing::HasSubstr("the idempotency key started suite run r7 before"));
  EXPECT_THAT(*f.err, ::testing::HasSubstr("[teardown] teardown: waiting for the other cases"));
  EXPECT_THAT(*f.out, ::testing::EndsWith(
                          "failed suite run r7 (suite smoke, r12, environment staging): 2 "
                          "case(s), 1 passed, 1 flaky, 1 failed\n"));
}

// The login is already finished in the first of the three answers and appears again in the other
// two, so a follow that did not remember what it had printed would repeat its lines.
TEST(SuiteRunCommands, OnATerminalEachFinishedCaseAndRetryShowsOnce) {
  FakeCommandContext f;
  f.ctx.output_is_terminal = true;
  f.api->answer(202, json::serialize(a_run("running", "")), kJsonHeaders);
  f.api->answer(200, json::serialize(a_run("running", "")), kJsonHeaders);
  f.api->answer(200, json::serialize(a_run("finished", "failed")), kJsonHeaders);
  EXPECT_EQ(run_command_line(f, "suite run smoke"), 4) << *f.err;
  ASSERT_EQ(f.api->requests.size(), 3u);
  EXPECT_EQ(f.api->requests[1].path, "/api/v1/suite-runs/r7?wait=5s");
  EXPECT_THAT(*f.err, ::testing::HasSubstr("suite run r7: 2 case(s), waiting\n"
                                           "follow it at https://td.example/testing/runs/r7\n"));
  // The whole output is compared, so a repeated row would fail. "1 of 2" comes from the run's
  // retries of 1 plus the first try. The teardown row appears once the third answer reports it
  // finished, with "-" for the runner and duration it lacks.
  EXPECT_EQ(*f.out,
            "TEST                 RESULT          TRY     RUNNER  DURATION  MESSAGE\n"
            "login [locale=de] failed (try 1 of 2), retrying: timeout\n"
            "login [locale=de]    passed (flaky)  2 of 2  win-01  1.2s      -\n"
            "[teardown] teardown  failed          1 of 2  -       -         "
            "waiting for the other cases\n"
            "failed suite run r7 (suite smoke, r12, environment staging): 2 case(s), 1 passed, "
            "1 flaky, 1 failed\n");
}

// Ctrl-C while the client prints what a poll brought, before its next poll,
// still ends the follow: the wait listens from the first poll to the last.
TEST(SuiteRunCommands, ACtrlCBetweenTwoPollsEndsTheFollow) {
  // Stands in for a key press at an exact moment: it counts as pressed once the login's row has
  // been printed. A wait constructed after that moment stays silent, as a real one would miss an
  // earlier signal, so the test passes only if the wait that was open during the printing is asked
  // again.
  struct AfterOutput : InterruptWait {
    std::shared_ptr<std::string> out;
    // Must stay declared after out: members are initialized in declaration order, and the
    // initializer of at_start calls pressed(), which reads out.
    bool at_start;
    explicit AfterOutput(std::shared_ptr<std::string> o) : out(std::move(o)), at_start(pressed()) {}
    bool pressed() const { return out->find("passed (flaky)") != std::string::npos; }
    bool fired() const override { return !at_start && pressed(); }
  };
  FakeCommandContext f;
  f.ctx.output_is_terminal = true;
  // The factory captures the shared output string, so each wait it makes watches the same text the
  // command writes to.
  f.ctx.interrupts = [out = f.out] { return std::make_unique<AfterOutput>(out); };
  f.api->answer(202, json::serialize(a_run("running", "")), kJsonHeaders);
  f.api->answer(200, json::serialize(a_run("running", "")), kJsonHeaders);
  f.api->answer(200, json::serialize(a_run("running", "")), kJsonHeaders);
  // None of the three answers reports the run as finished, so the follow can end this way only
  // through the interrupt. 130 is the shell convention of 128 plus signal number 2, SIGINT.
  EXPECT_EQ(run_command_line(f, "suite run smoke"), 130) << *f.err;
  EXPECT_THAT(*f.err, ::testing::HasSubstr("interrupted; suite run r7 goes on:\n"
                                           "  taldctl suite run-show r7\n"));
}

// A limit of 0s has run out before the first poll, so the second request is already the cancel.
// The status stays 7 for the timeout, although the cancel's answer carries the result "cancelled",
// which alone would give 6.
TEST(SuiteRunCommands, ATimeoutCancelsWhenAskedAndExitsSeven) {
  FakeCommandContext f;
  f.api->answer(202, json::serialize(a_run("queued", "")), kJsonHeaders);
  f.api->answer(200, json::serialize(a_run("finished", "cancelled")), kJsonHeaders);
  EXPECT_EQ(run_command_line(f, "suite run smoke --timeout 0s --cancel-on-timeout"), 7) << *f.err;
  ASSERT_EQ(f.api->requests.size(), 2u);
  EXPECT_EQ(f.api->requests[1].path, "/api/v1/suite-runs/r7/cancel");
  EXPECT_THAT(*f.err, ::testing::HasSubstr("cancelled suite run r7 at the timeout"));
  EXPECT_THAT(*f.err, ::testing::HasSubstr("suite run r7 still finished after 0s; it goes on:"));

  FakeCommandContext bad;
  // A duration that cannot be read is a usage error with status 2, found before the start request
  // is sent.
  EXPECT_EQ(run_command_line(bad, "suite run smoke --timeout 5x"), 2);
  EXPECT_TRUE(bad.api->requests.empty());
}

TEST(SuiteRunCommands, ListShowAndCancel) {
  FakeCommandContext f;
  f.api->answer(200, R"({"items":[],"next_cursor":null})", kJsonHeaders);
  ASSERT_EQ(run_command_line(f, "suite runs --suite smoke --env prod --state queued,running"), 0)
      << *f.err;
  // The comma inside the state list is percent-encoded, and --env is sent as "environment". The
  // query has its own order, with state ahead of environment, whatever the order of the options.
  EXPECT_THAT(f.api->requests[0].path,
              ::testing::StartsWith("/api/v1/suite-runs?suite=smoke&state=queued%2Crunning&"
                                    "environment=prod"));

  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("suite-run-show-{}", ::getpid());
  std::filesystem::create_directories(dir);
  FakeCommandContext show;
  show.ctx.working_dir = dir;
  show.api->answer(200, json::serialize(a_run("finished", "failed")), kJsonHeaders);
  show.api->answer(200, "<?xml version=\"1.0\"?><testsuite/>", {{"content-type", "application/xml"}});
  // Showing a failed run still exits 0; the result decides the status when a run is followed, not
  // when it is looked at.
  ASSERT_EQ(run_command_line(show, "suite run-show a/b --junit out/j.xml"), 0) << *show.err;
  // The slash in the id is encoded so that it stays one path segment. The report request that
  // follows uses the id from the answer, r7, not the text that was typed.
  EXPECT_EQ(show.api->requests[0].path, "/api/v1/suite-runs/a%2Fb");
  EXPECT_EQ(show.api->requests[1].path, "/api/v1/suite-runs/r7/junit");
  // The relative path is taken from the context's working directory, and the command has to create
  // "out" itself, since the test makes only its parent.
  std::ifstream junit(dir / "out" / "j.xml");
  std::string xml((std::istreambuf_iterator<char>(junit)), std::istreambuf_iterator<char>());
  EXPECT_EQ(xml, "<?xml version=\"1.0\"?><testsuite/>");
  EXPECT_THAT(*show.out, ::testing::HasSubstr("max parallel"));
  EXPECT_THAT(*show.out, ::testing::EndsWith("wrote " + (dir / "out" / "j.xml").string() + "\n"));
  std::filesystem::remove_all(dir);

  FakeCommandContext cancel;
  cancel.api->answer(200, json::serialize(a_run("finished", "cancelled")), kJsonHeaders);
  // A cancel that worked exits 0, although a followed run with the result "cancelled" would exit
  // 6.
  ASSERT_EQ(run_command_line(cancel, "suite cancel r7"), 0) << *cancel.err;
  EXPECT_EQ(cancel.api->requests[0].path, "/api/v1/suite-runs/r7/cancel");
  EXPECT_EQ(json::serialize(request_body(cancel.api->requests[0])), "{}");
  EXPECT_THAT(*cancel.out, ::testing::EndsWith("\n\ncancelled suite run r7 (suite smoke, r12, "
                                               "environment staging): 2 case(s), 1 passed, 1 "
                                               "flaky, 1 failed\n"));
}

TEST(SuiteRunCommands, EvidenceOfTheCaseComesBeforeItsEarlierTries) {
  td::testing::TempDir dir("suite-evidence-");
  FakeCommandContext f;
  f.ctx.working_dir = dir.path();
  f.api->answer(200,
                R"({"id":"r7","suite":"smoke","state":"finished","result":"failed",
                    "cases":[{"test":"login","state":"finished","result":"failed","try":2,
                              "test_run":"t2",
                              "tries":[{"try":1,"result":"failed","test_run":"t1"}]}]})",
                kJsonHeaders);
  // Each test run uses two answers: its record with the evidence list, then the bytes of its one
  // item. With the suite run itself that makes the five requests counted below.
  for (const char* run : {"t2", "t1"}) {
    f.api->answer(200,
                  fmt::format(R"({{"id":"{}","evidence":[{{"idx":0,"kind":"console",
                                  "media_type":"text/plain"}}]}})",
                              run),
                  kJsonHeaders);
    f.api->answer(200, std::string("log of ") + run, {{"content-type", "text/plain"}});
  }
  ASSERT_EQ(run_command_line(f, "suite run-show r7 --evidence ev"), 0) << *f.err;
  ASSERT_EQ(f.api->requests.size(), 5u);
  // The case's own (last) try first, then its earlier tries in order.
  EXPECT_EQ(f.api->requests[1].path, "/api/v1/test-runs/t2");
  EXPECT_EQ(f.api->requests[3].path, "/api/v1/test-runs/t1");
  // The directory number is the try's own number, not its place in the download order: t1 is
  // fetched last but goes to try-1. The file name joins the kind "console" with an extension for
  // text/plain.
  const auto first = dir.path() / "ev" / "login" / "try-1" / "console.txt";
  const auto second = dir.path() / "ev" / "login" / "try-2" / "console.txt";
  EXPECT_THAT(*f.out, ::testing::EndsWith("wrote " + second.string() + "\nwrote " +
                                          first.string() + "\n"));
  // Reading the content back proves that the bytes and the path belong together; the printed paths
  // alone would not show two swapped downloads.
  std::ifstream written(first);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "log of t1");
}

// A working copy at r3 whose base holds tests/gone.toml and layers/x.toml.
struct ChangedWorkingCopy {
  td::testing::TempDir dir{"suite-files-"};
  FakeCommandContext f;

  // Text of a Test file that parses. A secret name adds a secrets table that refers to it, which
  // is what makes the matching Secret file go along with the Test.
  static std::string test_file(std::string_view name, std::string_view secret = "") {
    std::string text = fmt::format(
        "apiVersion = \"v1\"\nkind = \"Test\"\n\n[metadata]\nname = \"{}\"\nowner = \"web\"\n\n"
        "[spec]\ntimeout = \"30s\"\nscript = \"app.step(\\\"open\\\");\"\n\n"
        "[spec.browser]\nstartUrl = \"https://shop.example/\"\n",
        name);
    if (!secret.empty()) text += fmt::format("\n[spec.secrets.login]\nsecretRef = \"{}\"\n", secret);
    return text;
  }
  static std::string secret_file(std::string_view name) {
    return fmt::format(
        "apiVersion = \"v1\"\nkind = \"Secret\"\n\n[metadata]\nname = \"{}\"\nowner = "
        "\"web\"\n\n[spec]\ngrant = {{}}\n",
        name);
  }

  // Leaves two differences from the base: gone.toml exists only in the base, so it counts as
  // deleted, and layers/x.toml has other content but is not a file a run takes. On its own this
  // copy therefore has nothing to send.
  ChangedWorkingCopy() {
    f.ctx.working_dir = dir.path();
    td::testing::spit(dir.path() / ".taldrin" / "base.json", R"({"revision":3})");
    td::testing::spit(dir.path() / ".taldrin" / "base" / "tests" / "gone.toml", test_file("gone"));
    td::testing::spit(dir.path() / ".taldrin" / "base" / "layers" / "x.toml", "old");
    td::testing::spit(dir.path() / "layers" / "x.toml", "not a spec file");
  }
  void write(const std::string& path, const std::string& text) {
    td::testing::spit(dir.path() / path, text);
  }
};

TEST(SuiteRunFiles, TheChangedTestsAndTheSecretsTheyNameAreSent) {
  ChangedWorkingCopy copy;
  copy.write("tests/checkout.toml", ChangedWorkingCopy::test_file("checkout", "PAY_KEY"));
  copy.write("tests/broken.toml", "kind = ");
  copy.write("secrets/PAY_KEY.toml", ChangedWorkingCopy::secret_file("PAY_KEY"));
  copy.write("secrets/OTHER.toml", ChangedWorkingCopy::secret_file("OTHER"));
  FakeCommandContext& f = copy.f;
  // The head is asked for before the start request. Its 5 against the base's 3 is what causes the
  // rebase note below.
  f.api->answer(200, R"({"revision":5})", kJsonHeaders);
  f.api->answer(201, R"({"id":"r9","state":"queued","counts":{"cases":1}})", kJsonHeaders);
  ASSERT_EQ(run_command_line(f, "suite run smoke --files --runner win-01 --no-wait"), 0) << *f.err;
  ASSERT_EQ(f.api->requests.size(), 2u);
  EXPECT_EQ(f.api->requests[0].path, "/api/v1/spec/revisions/latest");
  const json::value body = request_body(f.api->requests[1]);
  std::vector<std::string> keys;
  for (const auto& m : body.as_object()) keys.emplace_back(m.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("suite", "source", "runner"));
  // The paths are sent in sorted order, which puts secrets/ ahead of tests/.
  std::vector<std::string> sent;
  for (const auto& file : body.at("source").at("files").as_array())
    sent.emplace_back(file.at("path").as_string());
  // The unparseable file under tests/ goes; the one under layers/ and the
  // Secret that no Test names stay behind; the deletion is only noted.
  EXPECT_THAT(sent, ::testing::ElementsAre("secrets/PAY_KEY.toml", "tests/broken.toml",
                                           "tests/checkout.toml"));
  // Index 1 is tests/broken.toml. Its text goes out unchanged, so the server gets to judge it, not
  // the client.
  EXPECT_EQ(body.at("source").at("files").at(1).at("content"), "kind = ");
  EXPECT_EQ(*f.err,
            "note: tests/gone.toml is deleted in the working copy; deletions are not sent, the "
            "head revision's file stays\n"
            "note: the files are overlaid on the head r5; the working copy is at r3 (taldctl "
            "rebase)\n");
}

// Each row is refused from local state alone, so no answer is queued and the request list must
// stay empty.
TEST(SuiteRunFiles, RefusalsComeBeforeAnyRequest) {
  struct Case {
    std::string name;
    int files;            // Test files written besides the deletion
    bool in_copy;
    std::string options;  // after "suite run smoke --files"
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"outside a working copy", 0, false, "", 1,
       "error: not in a working copy (run `taldctl spec pull` first)\n"},
      // The source is taken before the parameters are read.
      {"outside a working copy, a bad --param", 0, false, " --param nope", 1,
       "error: not in a working copy (run `taldctl spec pull` first)\n"},
      {"only a deletion", 0, true, "", 2,
       "error: --files: no Test, TestModule, Suite or Environment file changed in the working "
       "copy (taldctl status)\n"},
      {"101 files", 101, true, "", 2,
       "error: --files: 101 changed files; a run takes at most 100\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChangedWorkingCopy copy;
    // Without the .taldrin directory the same files no longer count as a working copy.
    if (!c.in_copy) std::filesystem::remove_all(copy.dir.path() / ".taldrin");
    for (int i = 0; i < c.files; ++i) {
      const std::string name = fmt::format("t{:03}", i);
      copy.write("tests/" + name + ".toml", ChangedWorkingCopy::test_file(name));
    }
    EXPECT_EQ(run_command_line(copy.f, "suite run smoke --files" + c.options), c.status);
    EXPECT_EQ(*copy.f.err, c.err);
    EXPECT_TRUE(copy.f.api->requests.empty());
  }
  // Exactly 100 go.
  ChangedWorkingCopy copy;
  // The deleted file and the changed layers file do not count towards the limit: with both
  // present, 100 tests still pass, and the refusal above names 101, not more.
  for (int i = 0; i < 100; ++i) {
    const std::string name = fmt::format("t{:03}", i);
    copy.write("tests/" + name + ".toml", ChangedWorkingCopy::test_file(name));
  }
  // The head equals the base revision 3, so the rebase note is absent.
  copy.f.api->answer(200, R"({"revision":3})", kJsonHeaders);
  copy.f.api->answer(201, R"({"id":"r9","state":"queued"})", kJsonHeaders);
  ASSERT_EQ(run_command_line(copy.f, "suite run smoke --files --no-wait"), 0) << *copy.f.err;
  EXPECT_EQ(request_body(copy.f.api->requests[1]).at("source").at("files").as_array().size(), 100u);
  // At the head revision: only the deletion is noted.
  EXPECT_EQ(*copy.f.err,
            "note: tests/gone.toml is deleted in the working copy; deletions are not sent, the "
            "head revision's file stays\n");
}

}  // namespace
}  // namespace td::commands
