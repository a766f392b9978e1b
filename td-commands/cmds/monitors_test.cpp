/*
 * Runs whole command lines through the parser and the command runner against a fake API transport,
 * then checks the path that was asked, the printed text and the exit status. The answer must be
 * queued before the line runs, because the command sends its request and reads the reply within
 * that call. Much of the output is compared in full, which pins column order, widths and
 * placeholders along with the values. Each line gets its own context, so requests[0] is the
 * request of that line.
 */
#include "td-commands/cmds/monitors.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "td-commands/runner.hpp"
#include "td-core/json_read.hpp"
#include "testing/command_lines.hpp"
#include "testing/fake_api_transport.hpp"

namespace td::commands {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
// Goes with each queued answer, to mark its body as JSON.
const Headers kJson = {{"content-type", "application/json"}};

// A line that does not parse gives -1, a status that no test here expects. EXPECT is used because
// ASSERT returns without a value and would not compile in a function that returns int.
int run_line(td::testing::FakeCommandContext& f, const std::string& line) {
  auto outcome = lines::parse_line(line);
  EXPECT_TRUE(outcome.matches) << line;
  if (!outcome.matches) return -1;
  return run_command(*outcome.matches, f.ctx);
}

// A line whose words may hold blanks.
int run_words(td::testing::FakeCommandContext& f, std::vector<std::string> words) {
  // The command tree is built on the first call and reused. The program name is put in front as in
  // argv, and the lookup handed to the parser finds nothing for any name, so the result depends on
  // the words alone.
  static const CommandDecl root = finish_command(define_cli_command());
  words.insert(words.begin(), "taldctl");
  auto outcome = parse_command_line(
      root, words, [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  EXPECT_TRUE(outcome.matches);
  if (!outcome.matches) return -1;
  return run_command(*outcome.matches, f.ctx);
}

TEST(TargetSetCommands, EachReadAsksItsRouteAndPrintsItsForm) {
  // One command line, the path it must ask, the body the server gives back and the complete text
  // that must be printed.
  struct Case {
    std::string line;
    std::string path;
    std::string answer;
    std::string out;
  };
  // The cases also pin the placeholders: a null connection, an empty uses list and a null run_id
  // all print as "-", and so does a removed target whose attrs are empty.
  const Case cases[] = {
      {"targets list", "/api/v1/targets",
       R"({"items":[{"name":"web","owner":"ops","source":"push","connection":"cmdb","version":{"version":3,"count":7},"uses":["l/u"],"last_run":{"state":"held"}}]})",
       "NAME  OWNER  SOURCE  CONNECTION  VERSION  TARGETS  USES\n"
       "web   ops    push    cmdb        3        7        l/u\n"},
      // The attributes become columns, sorted and upper-cased; a missing or
      // non-text value shows "-".
      {"targets show web --q eu", "/api/v1/targets/web?q=eu",
       R"({"name":"web","owner":"ops","source":"push","connection":null,"version":{"version":3},"total":2,"uses":[],"held_run":{"id":"r7"},"targets":[{"key":"k1","address":"10.0.0.1","name":"one","attrs":{"zone":"a"}},{"key":"k2","address":"10.0.0.2","name":"two","attrs":{"rack":7,"zone":"b"}}]})",
       "name:       web\nowner:      ops\nsource:     push\nconnection: -\nversion:    3\n"
       "targets:    2\nuses:       -\nheld run:   r7\n\n"
       "KEY  ADDRESS   NAME  RACK  ZONE\n"
       "k1   10.0.0.1  one   -     a\n"
       "k2   10.0.0.2  two   -     b\n"},
      // A kept version: no query, whatever --q says.
      {"targets show web --version 2 --q eu", "/api/v1/targets/web/versions/2",
       R"({"version":2,"count":1,"digest":"ab","created_at":"2026-01-01T00:00:00Z","targets":[{"key":"k9","address":"h9","name":"n","attrs":{}}]})",
       "version: 2\ntargets: 1\ncreated: 2026-01-01T00:00:00Z\n\nKEY  ADDRESS  NAME\nk9   h9       n\n"},
      {"targets versions web", "/api/v1/targets/web/versions",
       R"({"items":[{"version":4,"count":2,"run_id":null,"created_at":"2026-01-01T00:00:00Z"}]})",
       "VERSION  TARGETS  RUN  CREATED\n4        2        -    2026-01-01T00:00:00Z\n"},
      {"targets diff web 3 --against 1", "/api/v1/targets/web/versions/3/diff?against=1",
       R"({"version":3,"against":1,"added":[{"key":"new","address":"a","attrs":{"zone":"a"}}],"removed":[{"key":"old","address":"b","attrs":{}}],"changed":[{"before":{"key":"k","attrs":{"zone":"a"}},"after":{"key":"k","attrs":{"zone":"b"}}}]})",
       "v1 \u2192 v3\n+ new zone=a\n- old -\n~ k zone=a \u2192 zone=b\n"},
      {"targets runs web", "/api/v1/targets/web/runs",
       R"({"items":[{"id":"r1","trigger":"push","state":"applied","effect":{"targets":{"count":5,"added":2,"removed":1,"version":4}},"created_at":"2026-01-01T00:00:00Z"}]})",
       "RUN  TRIGGER  STATE    TARGETS  ADDED  REMOVED  VERSION  CREATED\n"
       "r1   push     applied  5        2      1        4        2026-01-01T00:00:00Z\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    td::testing::FakeCommandContext f;
    f.api->answer(200, c.answer, kJson);
    ASSERT_EQ(run_line(f, c.line), 0) << *f.err;
    // Exactly one request is allowed, so a read that began to look something up first would fail
    // here.
    ASSERT_EQ(f.api->requests.size(), 1u);
    EXPECT_EQ(f.api->requests[0].path, c.path);
    EXPECT_EQ(*f.out, c.out);
  }
  // A blank of the filter is sent as %20, as in a path.
  td::testing::FakeCommandContext f;
  // Few fields are needed in this answer, since only the path of the request is checked.
  f.api->answer(200, R"({"name":"web","targets":[]})", kJson);
  ASSERT_EQ(run_words(f, {"targets", "show", "web", "--q", "eu west"}), 0) << *f.err;
  EXPECT_EQ(f.api->requests[0].path, "/api/v1/targets/web?q=eu%20west");
}

TEST(MonitorCommands, ListShowAndRun) {
  {
    td::testing::FakeCommandContext f;
    f.api->answer(200,
                  R"({"items":[{"name":"home","test":"web","environment":"prod","owner":"ops","interval":"1m","runners":{"total":2,"passed":1,"failed":1,"error":0,"stale":0},"last_run_at":null}],"next_cursor":null})",
                  kJson);
    ASSERT_EQ(run_line(f, "monitor list --status failed"), 0) << *f.err;
    // The client adds the page limit after the filter. --test was not typed and leaves no
    // parameter behind.
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/monitors?status=failed&limit=1000");
    // The five runner counts come from the nested runners object, and a null last run prints as
    // "-".
    EXPECT_EQ(*f.out,
              "NAME  TEST  ENV   OWNER  INTERVAL  RUNNERS  PASSED  FAILED  ERROR  STALE  LAST RUN\n"
              "home  web   prod  ops    1m        2        1       1       0      0      -\n");
  }
  {
    // The reason it runs nowhere sits under the detail lines; no runner
    // table follows when no runner has a state.
    td::testing::FakeCommandContext f;
    // The list of states is empty here and not null, and the time carries a fraction that must be
    // gone from the output.
    f.api->answer(200,
                  R"({"name":"home","owner":"ops","path":"monitors/home.toml","test":"web","environment":null,"params":{},"interval":"1m","timeout":null,"selector":null,"runners":null,"last_run_at":"2026-03-01T10:00:00.123456Z","runner_states":[],"unplaced_reason":"no Taldrin Agent runner matches the selector"})",
                  kJson);
    ASSERT_EQ(run_line(f, "monitor show home"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/monitors/home");
    // The detail lines are padded to the longest label, environment; the unplaced line stands
    // outside that block and has a single blank after its colon.
    EXPECT_EQ(*f.out,
              "name:        home\nowner:       ops\npath:        monitors/home.toml\n"
              "test:        web\nenvironment: -\nparams:      -\ninterval:    1m\n"
              "timeout:     -\nselector:    -\nrunners:     -\n"
              "last run:    2026-03-01T10:00:00Z\n"
              "unplaced: no Taldrin Agent runner matches the selector\n");
  }
  // The exit status of a run: 0 only when every runner passed.
  struct Run {
    // Raw JSON placed as the items member of the answer, so "null" gives an answer whose items is
    // not an array.
    std::string items;
    int status;
  };
  // Status 0 covers a run that passed and an empty list. Status 3 covers one unreachable runner
  // beside a passed one, a null result, and items that are no array.
  const Run runs[] = {
      {R"([{"runner":{"id":"a","name":"runner-1"},"result":"passed","run_id":"r1","duration_ms":12,"message":null}])", 0},
      {"[]", 0},
      {R"([{"runner":{"id":"a","name":"runner-1"},"result":"passed"},{"runner":{"id":"b","name":"runner-2"},"result":"unreachable","message":"gone"}])", 3},
      {R"([{"runner":{"id":"a","name":"runner-1"},"result":null}])", 3},
      {"null", 3},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.items);
    td::testing::FakeCommandContext f;
    f.api->answer(200, R"({"items":)" + run.items + "}", kJson);
    EXPECT_EQ(run_line(f, "monitor run home"), run.status) << *f.err;
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/monitors/home/runs");
    EXPECT_EQ(f.api->requests[0].body.value_or(""), "{}");
    // The header is printed for an empty and for a null list too.
    EXPECT_TRUE(f.out->starts_with("RUNNER")) << *f.out;
    // Only the case with a second runner has such a row to look for; the other failing cases are
    // left out.
    if (run.status == 3 && run.items.find("runner-2") != std::string::npos) {
      // The whole table is printed before the status says so.
      EXPECT_NE(f.out->find("runner-2  unreachable"), std::string::npos) << *f.out;
    }
  }
  {
    td::testing::FakeCommandContext f;
    f.api->answer(200, R"({"items":[]})", kJson);
    ASSERT_EQ(run_line(f, "monitor run home --runner runner-1"), 0) << *f.err;
    // Compared with the "{}" above, this shows that the runner is sent only when it is named.
    EXPECT_EQ(f.api->requests[0].body.value_or(""), R"({"runner":"runner-1"})");
  }
}

TEST(EnvironmentCommands, ListAndShow) {
  {
    td::testing::FakeCommandContext f;
    f.api->answer(200, R"({"items":[{"name":"prod","owner":"ops","selector":{"site":"eu"},"value_names":["user"],"suites":[],"monitors":["home"]}],"next_cursor":null})",
                  kJson);
    ASSERT_EQ(run_line(f, "environment list"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/environments?limit=1000");
    // A selector object prints as site=eu, a list of one as the bare word and an empty list as
    // "-".
    EXPECT_EQ(*f.out,
              "NAME  OWNER  SELECTOR  VALUES  SUITES  MONITORS\n"
              "prod  ops    site=eu   user    -       home\n");
  }
  {
    // Values padded to the longest name, a secret by its name only; the
    // runners with their browsers.
    td::testing::FakeCommandContext f;
    // The values cover each form that is printed: a text with quotes in it, a secret reference, an
    // integer, a fraction, a whole number written as a float, and an object. The runners have a
    // full browser record, one without product or availability, and none.
    f.api->answer(200, R"({"name":"prod","owner":"ops","path":"environments/prod.toml","revision":4,"selector":null,"values":{"region":"eu \"1\"","db_password":{"secretRef":"db-pass"},"port":8080,"ratio":0.25,"whole":3.0,"extra":{"a":1}},"suites":[],"monitors":[],"tests":["web"],"runners":[{"agent_id":"a1","host":"runner-1","browser":{"product":"Chrome","version":"126","available":true},"labels":{}},{"agent_id":"a2","host":"runner-2","browser":{"version":"125"},"labels":{}},{"agent_id":"a3","host":"runner-3","labels":{}}]})",
                  kJson);
    ASSERT_EQ(run_line(f, "environment show prod"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/environments/prod");
    // Values keep the order of the answer and are not sorted. The longest name, db_password, has
    // 11 characters, so region gets 5 blanks and the separator. 3.0 must not shrink to 3, which
    // would turn a float into an integer.
    EXPECT_EQ(*f.out,
              "name:     prod\nowner:    ops\npath:     environments/prod.toml\nrevision: 4\n"
              "selector: -\nsuites:   -\nmonitors: -\ntests:    web\n"
              "\nvalues:\n"
              "  region      \"eu \\\"1\\\"\"\n"
              "  db_password Secret db-pass\n"
              "  port        8080\n"
              "  ratio       0.25\n"
              "  whole       3.0\n"
              "  extra       {\"a\":1}\n"
              "\n"
              "RUNNER    AGENT  BROWSER              LABELS\n"
              "runner-1  a1     Chrome 126           -\n"
              "runner-2  a2     125 (not available)  -\n"
              "runner-3  a3     -                    -\n");
  }
  {
    td::testing::FakeCommandContext f;
    f.api->answer(200, R"({"name":"lab","runners":[]})", kJson);
    ASSERT_EQ(run_line(f, "environment show lab"), 0) << *f.err;
    // Fields missing from the answer print as "-", and the blank line stands before the closing
    // sentence even though no values were printed.
    EXPECT_TRUE(f.out->ends_with("tests:    -\n\nno online runner matches its selector\n"))
        << *f.out;
  }
}

}  // namespace
}  // namespace td::commands
