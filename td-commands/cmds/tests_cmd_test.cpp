/*
 * Runs the test commands as typed command lines against a fake context and checks exit codes,
 * printed text, recorded requests and files left on disk. A test points the context's working
 * directory into a temporary directory, queues the server's answers in the order the command will
 * ask for them, runs the line, then inspects the result. Exit codes carry meaning here: a trial
 * that ran but failed is told apart from a file that could not be used. Helpers for file names,
 * parameters and history are called directly, without a context.
 */
#include "td-commands/cmds/tests_cmd.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <boost/json.hpp>

#include "td-commands/cmds/suite_runs.hpp"
#include "testing/command_runs.hpp"
#include "testing/files.hpp"
#include "testing/test_file.hpp"

namespace td::commands {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using td::testing::FakeCommandContext;
using td::testing::kJsonHeaders;
using td::testing::run_command_line;
using ::testing::HasSubstr;

// Frames get a four-digit padded number in their own directory, console and trace files a fixed
// name, and other kinds "{idx}-{kind}". Without idx the number is 0, and without a kind the word
// is "evidence", so {"idx":2} of an unlisted binary type becomes 2-evidence.bin. Padding is a
// minimum width: 12345 keeps its five digits.
TEST(EvidenceFiles, NamesFollowKindAndTypeAndServerTextNeverLeavesTheDirectory) {
  // The item is one evidence record as JSON text, and the name is the path expected relative to
  // the evidence directory.
  const struct {
    const char* item;
    const char* name;
  } cases[] = {
      {R"({"idx":3,"kind":"frame","media_type":"image/jpeg"})", "frames/0003.jpg"},
      {R"({"idx":12345,"kind":"frame","media_type":"image/jpeg"})", "frames/12345.jpg"},
      {R"({"idx":2,"kind":"screenshot","media_type":"image/png"})", "2-screenshot.png"},
      {R"({"idx":2,"media_type":"application/octet-stream"})", "2-evidence.bin"},
      {R"({"idx":1,"kind":"console","media_type":"text/plain"})", "console.txt"},
      {R"({"idx":4,"kind":"trace","media_type":"application/json"})", "trace.json"},
      {R"({"kind":"dom","media_type":"text/html"})", "0-dom.html"},
      // Kinds that would climb out or name a directory fall back.
      {R"({"idx":5,"kind":"../../../etc/passwd","media_type":"text/plain"})", "5-evidence.txt"},
      {R"({"idx":6,"kind":"a/b","media_type":"text/plain"})", "6-evidence.txt"},
      {R"({"idx":7,"kind":"..","media_type":"text/plain"})", "7-evidence.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(evidence_file_name(json::parse(c.item)), c.name) << c.item;
  // A component is either kept unchanged or replaced as a whole by the fallback. It is not cleaned
  // up: "../up" gives "case", not "up".
  EXPECT_EQ(safe_path_component("login-2_x.y", "case"), "login-2_x.y");
  EXPECT_EQ(safe_path_component("../up", "case"), "case");
  EXPECT_EQ(safe_path_component(".", "case"), "case");
  EXPECT_EQ(safe_path_component("", "case"), "case");
  // The two escaped bytes are one UTF-8 letter. It holds no separator, yet text outside ASCII
  // falls back too.
  EXPECT_EQ(safe_path_component("caf\xc3\xa9", "case"), "case");
}

// One run takes three requests: the record first, then one per evidence item in the order the
// record lists them.
TEST(TestRunShow, EvidenceIsFetchedByItsIndexAndListedAfterTheDetails) {
  FakeCommandContext f;
  td::testing::TempDir dir("td-run-show");
  f.ctx.working_dir = dir.path();
  // The record's id is r1 while the command line says r/1, and one item carries a URL on another
  // host. The path checks below can therefore tell which of these the evidence requests are built
  // from.
  f.api->answer(200,
                R"({"id":"r1","test":"checkout","result":"failed","message":"boom",)"
                R"("params":{"b":5,"a":{"secretRef":"mail-relay"}},"duration_ms":12,)"
                R"("steps":[{"outcome":"failed","name":"open","duration_ms":3,"error":"e","message":"m"},{"name":"x"}],)"
                R"("evidence":[{"idx":2,"kind":"screenshot","media_type":"image/png","size":3,"url":"https://elsewhere.example/x"},)"
                R"({"idx":3,"kind":"frame","media_type":"image/jpeg","size":1}]})",
                kJsonHeaders);
  // The bodies of the two evidence requests: "png" answers index 2 and "j" answers index 3, so a
  // swapped order would show in the files read back below.
  f.api->answer(200, "png");
  f.api->answer(200, "j");
  ASSERT_EQ(run_command_line(f, "test run-show r/1 --evidence ev"), 0) << *f.err;
  ASSERT_EQ(f.api->requests.size(), 3u);
  // The slash in the typed id has to be encoded as %2F, or it would split the id into two path
  // segments.
  EXPECT_EQ(f.api->requests[0].path, "/api/v1/test-runs/r%2F1");
  // The run id as typed, not the record's id or its URL.
  EXPECT_EQ(f.api->requests[1].path, "/api/v1/test-runs/r%2F1/evidence/2");
  EXPECT_EQ(f.api->requests[2].path, "/api/v1/test-runs/r%2F1/evidence/3");
  EXPECT_EQ(td::testing::slurp(dir.path() / "ev" / "2-screenshot.png"), "png");
  // The test creates neither ev nor frames, so the command has to make the nested directory before
  // it writes the frame.
  EXPECT_EQ(td::testing::slurp(dir.path() / "ev" / "frames" / "0003.jpg"), "j");
  EXPECT_THAT(*f.out, HasSubstr("result:      failed: boom\n"));
  // The record lists b before a, but the line is in name order, and the secret reference shows the
  // Secret's name instead of JSON.
  EXPECT_THAT(*f.out, HasSubstr("params:      a=secret:mail-relay,b=5\n"));
  EXPECT_THAT(*f.out, HasSubstr("duration:    12 ms\n"));
  // The first step has both an error and a message, and the error is the one printed. The second
  // has neither outcome nor duration, so it gets a dash and no parentheses.
  EXPECT_THAT(*f.out, HasSubstr("steps:\n  failed open (3 ms): e\n  - x\n"));
  EXPECT_THAT(*f.out, HasSubstr("\nevidence:\n  IDX  STEP"));
  EXPECT_THAT(*f.out, HasSubstr("wrote " + (dir.path() / "ev" / "frames" / "0003.jpg").string()));
}

TEST(TestRunShow, EvidencePathsAreShownAsTheDirectoryWasGiven) {
  FakeCommandContext f;
  td::testing::TempDir dir("td-run-show");
  f.ctx.working_dir = dir.path();
  f.api->answer(200, R"({"id":"r1","evidence":[{"idx":1,"kind":"trace","media_type":"application/json"}]})",
                kJsonHeaders);
  f.api->answer(200, "{}");
  ASSERT_EQ(run_command_line(f, "test run-show r1 --evidence ./out"), 0) << *f.err;
  // Joining paths does not normalize them, so the expected text still contains "/./out/", while
  // the file itself is found under plain out.
  const auto joined = dir.path() / "./out" / "trace.json";
  EXPECT_THAT(*f.out, ::testing::EndsWith("wrote " + joined.string() + "\n"));
  EXPECT_EQ(td::testing::slurp(dir.path() / "out" / "trace.json"), "{}");
}

// Null and the empty string both print as a dash, true as "yes", and a list as its items joined by
// commas. An object counts as a secret reference only when its secretRef is a string.
TEST(TestRunShow, ParamEntries) {
  std::map<std::string, json::value> params = {
      {"b", 5},           {"a", json::parse(R"({"secretRef":"mail-relay"})")},
      {"n", nullptr},     {"e", ""},
      {"t", true},        {"l", json::parse(R"(["x","y"])")},
      {"o", json::parse(R"({"secretRef":3})")}};
  const auto entries = format_param_entries(params);
  EXPECT_THAT(entries, ::testing::ElementsAre("a=secret:mail-relay", "b=5", "e=-", "l=x,y", "n=-",
                                              ::testing::StartsWith("o="), "t=yes"));
  // Index 5 is "o" in the sorted order a, b, e, l, n, o, t. Its exact text is left open; what
  // matters is that the number 3 is not presented as a Secret's name.
  EXPECT_NE(entries[5], "o=secret:3");
  // The paths are given out of order and come back sorted, suites before tests. An empty file
  // keeps its record, with empty content.
  const auto records = path_content_records({{"tests/b.toml", "b"}, {"suites/a.toml", ""}});
  EXPECT_EQ(json::serialize(records),
            R"([{"path":"suites/a.toml","content":""},{"path":"tests/b.toml","content":"b"}])");
}

// Covers a trial outside a working copy, from the printed steps to the files under --out. Evidence
// data arrives as base64 and is written decoded.
TEST(TestTry, StepsArePrintedAndAFailedStepExitsThree) {
  FakeCommandContext f;
  td::testing::TempDir dir("td-try");
  f.ctx.working_dir = dir.path();
  td::testing::spit(dir.path() / "elsewhere" / "checkout.toml", td::testing::checkout_test_file());
  // The first evidence item has both data and text, the second only text. The output ends in a run
  // of ASCII and Unicode white space after "log line".
  f.api->answer(200,
                R"({"test":"checkout","result":"failed","duration_ms":40,"runner":{"name":"h1"},)"
                R"("steps":[{"result":"passed","name":"open","line":1},{"result":"failed","name":"pay","error":"no button"}],)"
                R"("message":"step pay failed","output":"log line\n\t \u000b\f\r\n\u00a0\u3000\u2028",)"
                R"("evidence":[{"part":"../../step-01.json","data":"eyJhIjoxfQ==","text":"snap"},{"part":"only-text","text":"t"}]})",
                kJsonHeaders);
  // The request itself succeeds with 200; the 3 comes from the answer's result being "failed".
  EXPECT_EQ(run_command_line(f, "test try elsewhere/checkout.toml --out out"), 3) << *f.err;
  // Outside a working copy the spec path is tests/ and the file's name.
  EXPECT_EQ(td::testing::request_body(f.api->requests[0]).at("path"), "tests/checkout.toml");
  // Steps are numbered from 01 by their position. The line number and the error are added only to
  // the step that has them.
  EXPECT_THAT(*f.out, HasSubstr("checkout: failed in 40 ms on h1\n"
                                "  01 passed open (line 1)\n"
                                "  02 failed pay: no button\n"
                                "step pay failed\n"
                                "--- output\nlog line\n"));
  // The evidence's part climbs out: only its last component is used.
  EXPECT_EQ(td::testing::slurp(dir.path() / "out" / "step-01.json"), R"({"a":1})");
  // An item with both data and text gives two files: the text takes the same base name with .txt
  // in place of .json, so it does not overwrite the decoded data.
  EXPECT_EQ(td::testing::slurp(dir.path() / "out" / "step-01.txt"), "snap");
  EXPECT_FALSE(fs::exists(dir.path() / "step-01.json"));
  const auto result = json::parse(td::testing::slurp(dir.path() / "out" / "result.json"));
  // The encoded data is taken out of result.json, as its bytes already have a file of their own,
  // while short text stays in the record.
  EXPECT_FALSE(result.at("evidence").at(0).as_object().contains("data"));
  EXPECT_EQ(result.at("evidence").at(1).at("text"), "t");
  EXPECT_THAT(*f.out, HasSubstr("wrote " + (dir.path() / "out" / "result.json").string() + "\n"));
}

// A file that is refused must stop the command before any request, with exit code 1 and the file's
// path in the message.
TEST(TestTry, FilesThatAreNoTestSendNothing) {
  FakeCommandContext f;
  td::testing::TempDir dir("td-try");
  f.ctx.working_dir = dir.path();
  const std::string monitor =
      "apiVersion = \"v1\"\nkind = \"Monitor\"\n[metadata]\nname = \"m\"\nowner = \"web\"\n"
      "[spec]\ntest = \"checkout\"\ninterval = \"5m\"\nselector = {}\n";
  // This file makes the temporary directory a working copy, so the paths in the messages are
  // relative to its root.
  td::testing::spit(dir.path() / ".taldrin" / "base.json", R"({"revision":1})");
  td::testing::spit(dir.path() / "monitors" / "m.toml", monitor);
  // The same text is accepted as checkout.toml in the trial above, so its content is not the
  // reason for the refusal here.
  td::testing::spit(dir.path() / "tests" / "t.txt", td::testing::checkout_test_file());
  EXPECT_EQ(run_command_line(f, "test try monitors/m.toml"), 1);
  EXPECT_THAT(*f.err, HasSubstr("monitors/m.toml is a Monitor, not a Test"));
  EXPECT_EQ(run_command_line(f, "test try tests/t.txt"), 1);
  EXPECT_THAT(*f.err, HasSubstr("tests/t.txt: "));
  EXPECT_TRUE(f.api->requests.empty());
}

// Two typed values with different fates: "ann" goes into an ordinary field, "hunter2" into the
// password field.
constexpr std::string_view kRecording =
    R"({"title":"Checkout","steps":[)"
    R"({"type":"navigate","url":"https://shop.example/","assertedEvents":[{"type":"navigation","url":"https://shop.example/","title":"Shop"}]},)"
    R"({"type":"change","selectors":[["#user"]],"value":"ann"},)"
    R"({"type":"change","selectors":[["#password"]],"value":"hunter2"}]})";

// The command runs from sub, so rec.json is looked up there, but the spec files land under the
// root that holds .taldrin.
TEST(ImportChrome, WritesTheTestUnderTheWorkingCopyRootAndDropsThePassword) {
  FakeCommandContext f;
  td::testing::TempDir dir("td-chrome");
  td::testing::spit(dir.path() / ".taldrin" / "base.json", R"({"revision":1})");
  fs::create_directories(dir.path() / "sub");
  f.ctx.working_dir = dir.path() / "sub";
  td::testing::spit(dir.path() / "sub" / "rec.json", kRecording);
  // No owner is given, which leads to the "unowned" placeholder and its warning. The interval
  // leads to a Monitor file beside the Test.
  ASSERT_EQ(run_command_line(f, "test import-chrome checkout rec.json --interval 5m"), 0) << *f.err;
  const std::string test = td::testing::slurp(dir.path() / "tests" / "checkout.toml");
  EXPECT_THAT(test, HasSubstr("unowned"));
  // The password must not reach the written Test, not even as a plain default; the output only
  // counts it as dropped.
  EXPECT_THAT(test, ::testing::Not(HasSubstr("hunter2")));
  EXPECT_TRUE(fs::exists(dir.path() / "monitors" / "checkout.toml"));
  EXPECT_THAT(*f.out, HasSubstr("wrote " + (dir.path() / "tests" / "checkout.toml").string()));
  EXPECT_THAT(*f.out, HasSubstr("dropped 1 password value(s): use secret references\n"));
  EXPECT_THAT(*f.out,
              HasSubstr("warning: metadata.owner is unowned: set the owning team\n"));
  // Three characters is the length of "ann"; the password would have given seven.
  EXPECT_THAT(*f.out, HasSubstr("typed value (3 characters) for"));
  EXPECT_TRUE(f.api->requests.empty());
}

// The name is refused before anything is created, so not even an empty tests directory is left
// behind.
TEST(ImportChrome, ANameThatLeavesTheTreeWritesNothing) {
  FakeCommandContext f;
  td::testing::TempDir dir("td-chrome");
  f.ctx.working_dir = dir.path();
  td::testing::spit(dir.path() / "rec.json", kRecording);
  EXPECT_NE(run_command_line(f, "test import-chrome ../../escape rec.json"), 0);
  // From tests/, the two ".." steps lead first to the temporary directory and then to its parent,
  // which is where the file would have landed.
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape.toml"));
  EXPECT_FALSE(fs::exists(dir.path() / "tests"));
  EXPECT_NE(run_command_line(f, "test import-chrome checkout missing.json"), 0);
}

}  // namespace
}  // namespace td::commands

namespace td::commands {
namespace {

// A Test with one case of each thing to resolve: base has no default and must come from outside,
// retries has one, login names a Secret, and the start URL is built from base. The pattern stag*
// admits staging but not prod.
constexpr std::string_view kParamTest = R"(apiVersion = "v1"
kind = "Test"

[metadata]
name = "checkout"
owner = "admins"

[spec]
timeout = "45s"
environments = ["stag*"]
script = "app.step(\"open\");"

[spec.params.base]
type = "string"

[spec.params.retries]
type = "integer"
default = 1

[spec.secrets.login]
secretRef = "shop_login"

[spec.browser]
startUrl = { param = "base", format = "{}/cart" }
allowHosts = ["cdn.example"]
locale = "de-DE"
)";

// A working copy with the Test above, built afresh as a local in each test. The directory is
// declared first, so it is destroyed last and outlives the context that works in it.
struct ExploreFromTest {
  td::testing::TempDir dir{"td-explore-test"};
  td::testing::FakeCommandContext f;
  ExploreFromTest() {
    f.ctx.working_dir = dir.path();
    td::testing::spit(dir.path() / ".taldrin" / "base.json", R"({"revision":1})");
    td::testing::spit(dir.path() / "tests" / "checkout.toml", kParamTest);
  }
};

TEST(ExploreStartFromTest, TheTargetIsResolvedWithEnvironmentAndParams) {
  ExploreFromTest t;
  td::testing::spit(t.dir.path() / "environments" / "staging.toml",
                    "apiVersion = \"v1\"\nkind = \"Environment\"\nmetadata = { name = \"staging\", "
                    "owner = \"web\" }\n\n[spec.values]\nbase = \"https://staging.example\"\n"
                    "login = { secretRef = \"staging_login\" }\nunused = 3\n");
  t.f.api->answer(201, R"({"session":{"id":"s1"},"result":"passed"})", td::testing::kJsonHeaders);
  ASSERT_EQ(run_command_line(t.f, "test explore start --test tests/checkout.toml --env staging "
                                  "--param retries=3 --allow extra.example"),
            0)
      << *t.f.err;
  ASSERT_EQ(t.f.api->requests.size(), 1u);
  const auto body = td::testing::request_body(t.f.api->requests[0]);
  EXPECT_EQ(body.at("start_url"), "https://staging.example/cart");
  // The Test's own hosts come first, then those from --allow.
  EXPECT_EQ(body.at("allow_hosts"), json::parse(R"(["cdn.example","extra.example"])"));
  // The start URL and allowed hosts travel as fields of their own, so only the locale is left
  // among the browser settings.
  EXPECT_EQ(body.at("browser"), json::parse(R"({"locale":"de-DE"})"));
  // The Environment's reference for login replaces the shop_login named in the Test.
  EXPECT_EQ(body.at("secrets"), json::parse(R"({"login":"staging_login"})"));
}

// The browser settings left once the start URL, the hosts and the
// viewport are taken out keep their order.
TEST(ExploreStartFromTest, BrowserSettingsKeepTheirOrder) {
  ExploreFromTest t;
  td::testing::spit(t.dir.path() / "tests" / "b.toml", R"(apiVersion = "v1"
kind = "Test"
metadata = { name = "b", owner = "admins" }

[spec]
timeout = "30s"
script = "app.step(\"open\");"

[spec.browser]
startUrl = "https://shop.example/"
viewport = { width = 800, height = 600 }
locale = "de-DE"
timezone = "Europe/Berlin"
colorScheme = "dark"
permissions = ["geolocation"]
cookies = [{ name = "c", value = "v" }]
)");
  t.f.api->answer(201, R"({"session":{"id":"s1"},"result":"passed"})", td::testing::kJsonHeaders);
  ASSERT_EQ(run_command_line(t.f, "test explore start --test tests/b.toml --allow extra.example"),
            0)
      << *t.f.err;
  ASSERT_EQ(t.f.api->requests.size(), 1u);
  const auto body = td::testing::request_body(t.f.api->requests[0]);
  // The keys are compared as a list because equality of JSON objects ignores the order of members.
  std::vector<std::string> keys;
  for (const auto& member : body.at("browser").as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"locale", "timezone", "colorScheme", "permissions",
                                            "cookies"}));
}

// One run reports five separate problems instead of stopping at the first. The single request is
// the Environment lookup; none is sent to open a session.
TEST(ExploreStartFromTest, ProblemsAreAllReportedAndNoSessionOpens) {
  ExploreFromTest t;
  // No Environment of that name in the working copy: the head revision's.
  t.f.api->answer(200, R"({"name":"prod","revision":4,"values":{"retries":"many"}})",
                  td::testing::kJsonHeaders);
  EXPECT_EQ(run_command_line(t.f, "test explore start --test tests/checkout.toml --env prod "
                                  "--param nope=1 --param login=x"),
            3);
  ASSERT_EQ(t.f.api->requests.size(), 1u);
  EXPECT_EQ(t.f.api->requests[0].path, "/api/v1/environments/prod");
  EXPECT_THAT(*t.f.err, HasSubstr("error: tests/checkout.toml: the test does not run with "
                                  "environment prod (its environments: stag*)\n"));
  EXPECT_THAT(*t.f.err, HasSubstr("error: tests/checkout.toml: parameter retries from "
                                  "environment prod of r4: "));
  EXPECT_THAT(*t.f.err,
              HasSubstr("error: tests/checkout.toml: --param nope: the test has no parameter nope\n"));
  EXPECT_THAT(*t.f.err, HasSubstr("--param login: login is a secret; configure it in the Test or "
                                  "Environment instead\n"));
  // This one is about base: it has no default, and neither prod nor a --param gives it a value.
  EXPECT_THAT(*t.f.err, HasSubstr("give it with --param or --env\n"));

  // Cleared so that messages of the first run cannot satisfy the checks on the next one.
  t.f.err->clear();
  t.f.api->answer(404, R"({"code":"not_found","detail":"no environment"})", td::testing::kJsonHeaders);
  // An Environment found nowhere exits with 2, unlike the 3 for problems found while resolving the
  // Test.
  EXPECT_EQ(run_command_line(t.f, "test explore start --test tests/checkout.toml --env gone"), 2);
  EXPECT_THAT(*t.f.err, HasSubstr("--env gone: no Environment of that name in the working copy or "
                                  "the head revision"));
  EXPECT_EQ(run_command_line(t.f, "test explore start"), 2);
  EXPECT_THAT(*t.f.err, HasSubstr("test explore start needs URL, --app NAME or --test FILE"));
}

}  // namespace
}  // namespace td::commands

namespace td::commands {
namespace {

TEST(TestHistory, SummaryFlakyShareAndDayDurations) {
  // With no items the answer is one line, without a table or the footer.
  EXPECT_EQ(render_test_history("login", json::parse(R"({"items":[]})"), 30),
            "login: no kept runs in the last 30 days\n");
  // The second item has no environment, error count or days; the third has hardly any counts and
  // zero final cases. One p95_ms is a fraction.
  const auto history = json::parse(
      R"({"items":[{"environment":"prod","runs":9,"passed":7,"failed":1,"error":1,"flaky_cases":3,"final_cases":8,)"
      R"("days":[{"day":"2026-01-02","passed":2,"failed":0,"error":0,"p50_ms":1234,"p95_ms":950},)"
      R"({"day":"2026-01-03","passed":1,"failed":1,"error":0,"p50_ms":15,"p95_ms":1.5}]},)"
      R"({"runs":1,"passed":1,"flaky_cases":1,"final_cases":8},{"environment":"dev","final_cases":0}]})");
  // Missing counts print as 0 and missing days leave just the table head. The flaky part is
  // dropped when final_cases is 0, which also avoids dividing by zero. Shares of exactly half a
  // percent go to the even number: 3 of 8 is 37.5, shown as 38, and 1 of 8 is 12.5, shown as 12.
  // The fractional 1.5 prints as a dash, while 15 ms rounds to 0.0s.
  EXPECT_EQ(render_test_history("login", history, 7),
            "environment prod: 9 run(s), 7 passed, 1 failed, 1 error; flaky 3 of 8 suite run "
            "case(s) (38%)\n"
            "  DAY         PASSED  FAILED  ERROR  P50   P95\n"
            "  2026-01-02  2       0       0      1.2s  0.9s\n"
            "  2026-01-03  1       1       0      0.0s  -\n"
            "\n"
            "no environment: 1 run(s), 1 passed, 0 failed, 0 error; flaky 1 of 8 suite run case(s) "
            "(12%)\n"
            "  DAY  PASSED  FAILED  ERROR  P50  P95\n"
            "\n"
            "environment dev: 0 run(s), 0 passed, 0 failed, 0 error\n"
            "  DAY  PASSED  FAILED  ERROR  P50  P95\n"
            "\n"
            "kept runs of the last 7 days only (durations of passed runs)\n");
}

// The whole output is compared, so a heading for an empty monitor or run list would fail the test.
// A null selector prints as a dash.
TEST(TestShow, SixDetailLinesAndTablesOnlyWhenThereAreRows) {
  td::testing::FakeCommandContext f;
  f.api->answer(200, R"({"name":"login","owner":"web","path":"tests/login.toml","target":"browser",)"
                     R"("timeout":"30s","selector":null,"monitor_summaries":[],"recent_runs":[]})",
                td::testing::kJsonHeaders);
  ASSERT_EQ(run_command_line(f, "test show login"), 0) << *f.err;
  EXPECT_EQ(*f.out,
            "name:     login\nowner:    web\npath:     tests/login.toml\ntarget:   browser\n"
            "timeout:  30s\nselector: -\n");
}

}  // namespace
}  // namespace td::commands
