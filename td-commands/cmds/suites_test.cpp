/*
 * Checks how the suite commands turn spec files into what they print. Small builders write TOML
 * texts for tests and suites, wrap them as file items and put the items into answers shaped like
 * the server's. One test calls the resolving functions directly; the command tests queue answers
 * on a fake API, run a whole command line and compare requests, output and exit status. Answers
 * must be queued in the order the command asks for them: suites, then tests, then runs.
 */
#include "td-commands/cmds/suites.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-commands/printers.hpp"
#include "testing/command_runs.hpp"

namespace td::commands {
namespace {

namespace json = boost::json;
using td::testing::FakeCommandContext;
using td::testing::kJsonHeaders;
using td::testing::request_body;
using td::testing::run_command_line;

// The labels text goes into the TOML verbatim as an inline table. Being an argument and not part
// of the format string, its braces need no doubling, so the default {} simply gives a test without
// labels.
std::string test_file(std::string_view name, std::string_view labels = "{}") {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Test\"\nmetadata = {{ name = \"{}\", owner = \"web\", "
      "labels = {} }}\n\n[spec]\ntimeout = \"30s\"\nscript = \"\"\n\n[spec.browser]\n"
      "startUrl = \"https://shop.example\"\n",
      name, labels);
}

// The spec text lands right below the [spec] header, so its leading lines are keys of that table;
// further tables such as [spec.matrix] have to come last in it.
std::string suite_file(std::string_view name, std::string_view spec) {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Suite\"\nmetadata = {{ name = \"{}\", owner = \"web\" }}\n\n"
      "[spec]\n{}",
      name, spec);
}

json::value item(std::string_view kind, std::string_view name, const std::string& content) {
  return json::object{{"name", name},
                      {"owner", "web"},
                      {"path", fmt::format("{}/{}.toml", kind, name)},
                      {"content", content}};
}

// Two files share the name login: the first is labelled smoke, the second has no labels. This lets
// the tests see which of them wins and that the name counts once.
json::value tests_answer() {
  return json::object{
      {"revision", 4},
      {"items", json::array{item("tests", "login", test_file("login", "{ suite = \"smoke\" }")),
                            item("tests", "logout", test_file("logout")),
                            item("tests", "search", test_file("search", "{ suite = \"nightly\" }")),
                            item("tests", "login", test_file("login"))}}};
}

TEST(SuiteTests, PatternsFirstThenTheSelectorEachTestOnce) {
  const auto read = [](std::string_view spec) {
    auto suite = parse_suite_file_item(item("suites", "s", suite_file("s", spec)));
    EXPECT_TRUE(suite) << spec;
    return suite.value_or(spec::Suite{});
  };
  // log* takes login and logout, login finds nothing new, nothing* finds nothing at all, and the
  // selector adds search through its nightly label.
  const auto suite = read(
      "tests = [\"log*\", \"login\", \"nothing*\"]\n"
      "testSelector = { matchLabels = { suite = \"nightly\" } }\n");
  // The resolved items are pointers into this value, so it must be a named object that outlives
  // them.
  const json::value tests = tests_answer();
  const SuiteTests resolved = resolve_suite_tests(suite, tests);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : resolved.resolved)
    got.emplace_back(std::string(r.item->at("name").as_string()), r.entry);
  // The first of two files of one name; "login" matched again counts as matched.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"login", "log*"},
                     {"logout", "log*"},
                     {"search", "testSelector(matchLabels=suite=nightly)"}}));
  EXPECT_EQ(resolved.resolved.front().item, &tests.at("items").at(0));
  EXPECT_EQ(resolved.unmatched, std::vector<std::string>{"nothing*"});
  EXPECT_EQ(format_suite_tests_cell(suite),
            "log*,login,nothing*,selector(matchLabels=suite=nightly)");
  EXPECT_EQ(suite_selector_cell(suite), "each test's own");

  const spec::Suite empty;
  EXPECT_EQ(format_suite_tests_cell(empty), "-");
  EXPECT_TRUE(resolve_suite_tests(empty, tests).resolved.empty());
  // A file of kind Test and an item without content are both turned away with an empty optional.
  EXPECT_FALSE(parse_suite_file_item(item("suites", "t", test_file("t"))));
  EXPECT_FALSE(parse_suite_file_item(json::object{{"path", "suites/x.toml"}}));
}

json::value suites_answer(std::vector<json::value> items) {
  return json::object{{"revision", 4}, {"items", json::array(items.begin(), items.end())}};
}

// The pattern log* matches three files but two names, hence MATCHED 2. The broken file still gets
// a row: its name and owner come from the item, and the cells that need a parsed Suite show a
// dash.
TEST(SuiteCommands, ListReadsTheHeadRevisionsSuitesAndTests) {
  FakeCommandContext f;
  f.api->answer(
      200,
      json::serialize(suites_answer(
          {item(
               "suites", "smoke",
               suite_file("smoke",
                          "tests = [\"log*\"]\nselector = { matchLabels = { site = \"ams\" } }\n")),
           item("suites", "broken", "kind = 3\n")})),
      kJsonHeaders);
  f.api->answer(200, json::serialize(tests_answer()), kJsonHeaders);
  ASSERT_EQ(run_command_line(f, "suite list"), 0) << *f.err;
  EXPECT_EQ(f.api->requests[0].path,
            "/api/v1/spec/revisions/latest/files?kind=Suite&include_content=true");
  EXPECT_EQ(f.api->requests[1].path,
            "/api/v1/spec/revisions/latest/files?kind=Test&include_content=true");
  EXPECT_EQ(*f.out,
            "NAME    OWNER  TESTS  MATCHED  SELECTOR\n"
            "smoke   web    log*   2        matchLabels=site=ams\n"
            "broken  web    -      -        -\n");
}

TEST(SuiteCommands, ShowTheSuiteItsTestsAndItsLatestRuns) {
  const std::string spec =
      "tests = [\"login\", \"gone*\"]\nsetup = \"logout\"\nschedule = \"0 3 * * *\"\n"
      "quarantine = [\"search\"]\n"
      "notify = [{ kind = \"webhook\", url = \"https://hooks/x\" }]\n"
      "[spec.matrix]\nlocale = [\"de\", \"fr\"]\ntier = [1, true, 0.5, 2.0]\n";
  // Queues the three answers of suite show in request order; just the runs differ between the
  // callers.
  const auto show = [&](FakeCommandContext& f, const std::string& runs) {
    f.api->answer(
        200, json::serialize(suites_answer({item("suites", "smoke", suite_file("smoke", spec))})),
        kJsonHeaders);
    f.api->answer(200, json::serialize(tests_answer()), kJsonHeaders);
    f.api->answer(200, runs, kJsonHeaders);
  };
  {
    FakeCommandContext f;
    show(f, R"({"items": [{"id": "r1", "suite": "smoke", "state": "running",
                           "source": {"kind": "revision", "revision": 4},
                           "counts": {"cases": 3, "flaky": 0}, "trigger": "schedule",
                           "created_at": "2026-01-02T03:04:05.25Z"}]})");
    ASSERT_EQ(run_command_line(f, "suite show smoke"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[2].path, "/api/v1/suite-runs?suite=smoke&limit=5");
    // A run without a result shows its state, a count of 0 is printed as 0 while a missing value
    // is a dash, and the fraction of the creation time is cut. Setup and quarantine tests are
    // named above but do not join the test table.
    EXPECT_EQ(*f.out,
              "name:       smoke\n"
              "owner:      web\n"
              "path:       suites/smoke.toml\n"
              "revision:   4\n"
              "tests:      login, gone*\n"
              "selector:   each test's own\n"
              "setup:      logout\n"
              "schedule:   0 3 * * * (UTC)\n"
              "matrix:     locale=[de,fr], tier=[1,true,0.5,2.0]\n"
              "quarantine: search\n"
              "notify:     webhook:https://hooks/x\n"
              "\n"
              "TEST   ENTRY  OWNER  PATH\n"
              "login  login  web    tests/login.toml\n"
              "warning: gone* matches no test\n"
              "\n"
              "RUN  SUITE  RESULT   ENV  SOURCE    REVISION  REF  CASES  FLAKY  BY        CREATED\n"
              "r1   smoke  running  -    revision  r4        -    3      0      schedule  "
              "2026-01-02T03:04:05Z\n");
  }
  {
    FakeCommandContext f;
    show(f, R"({"items": []})");
    ASSERT_EQ(run_command_line(f, "-o json suite show smoke"), 0) << *f.err;
    const json::value out = json::parse(*f.out);
    EXPECT_EQ(out.at("suite").at("name"), "smoke");
    // JSON output keeps the file text of the suite but drops it from the tests, and hands on the
    // runs answer as it came.
    EXPECT_TRUE(out.at("suite").as_object().contains("content"));
    ASSERT_EQ(out.at("tests").at("items").as_array().size(), 1u);
    EXPECT_EQ(out.at("tests").at("revision"), 4);
    EXPECT_FALSE(out.at("tests").at("items").at(0).as_object().contains("content"));
    EXPECT_EQ(out.at("runs"), json::parse(R"({"items": []})"));
  }
  {
    FakeCommandContext f;
    f.api->answer(200, json::serialize(suites_answer({})), kJsonHeaders);
    EXPECT_EQ(run_command_line(f, "suite show smoke"), 1);
    EXPECT_EQ(*f.err, "error: suite smoke does not exist in r4\n");
  }
  {
    FakeCommandContext f;
    // Here the item has the right name but its content is not a Suite, so the error names the
    // file's path instead of calling the suite missing.
    f.api->answer(200, json::serialize(suites_answer({item("suites", "smoke", "x = 1\n")})),
                  kJsonHeaders);
    EXPECT_EQ(run_command_line(f, "suite show smoke"), 1);
    EXPECT_EQ(*f.err, "error: suites/smoke.toml: not a Suite\n");
  }
}

TEST(SuiteCommands, RunsTableNamesWhoRequestedARun) {
  // An empty result that is present still wins over the state, so r1 has a blank cell. Ann wins
  // over the trigger; a display name that is not text, with no trigger to fall back on, gives a
  // dash.
  EXPECT_EQ(print_suite_runs_table(json::parse(
                R"({"items": [{"id": "r1", "result": "", "state": "finished",
                               "requested_by": {"display_name": "Ann"}, "trigger": "schedule"},
                              {"id": "r2", "requested_by": {"display_name": 3}}]})")),
            "RUN  SUITE  RESULT  ENV  SOURCE  REVISION  REF  CASES  FLAKY  BY   CREATED\n"
            "r1   -              -    -       r-        -    -      -      Ann  -\n"
            "r2   -      -       -    -       r-        -    -      -      -    -\n");
}

}  // namespace
}  // namespace td::commands
