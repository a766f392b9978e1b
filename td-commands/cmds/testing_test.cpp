/*
 * Checks how typed lines of the test, suite, monitor, environment and runner commands are parsed,
 * not what those commands do. Each group has one table of valid lines, paired with the argument
 * values they must yield, and one of invalid lines, paired with the message that must refuse them.
 * The shared helpers take a whole table, so covering a new option or limit means adding a row. The
 * refusal messages are compared as text, so a change of wording in the grammar shows up here too.
 */
#include "td-commands/cmds/testing.hpp"

#include "testing/command_lines.hpp"

namespace td::commands {
namespace {

using lines::Accepted;
using lines::Refused;

// In the expected values "-" stands for an argument that was not given, "true" and "false" for a
// switch, and "|" joins repeats: `--param user=alice --param user=bob` reads as
// `user=alice|user=bob`.
TEST(TestLines, ValidFormsParse) {
  // A row lists only the arguments it is about; `test runs web-login` says nothing of the name.
  // The keys can differ from the typed option, as `--env` is looked up as `environment`.
  lines::expect_accepted({
      {"test runs web-login", {{"all", "false"}}},
      {"test runs web-login --all", {{"all", "true"}}},
      {"test history web-login --days 365", {{"days", "365"}, {"environment", "-"}}},
      {"test history web-login --env staging", {{"days", "-"}, {"environment", "staging"}}},
      {"test try login.toml --param user=alice --param user=bob",
       {{"file", "login.toml"}, {"params", "user=alice|user=bob"}, {"out", "-"}}},
      {"test import-chrome web-login recording.json --selector pool=eu",
       {{"name", "web-login"},
        {"file", "recording.json"},
        {"selector", "pool=eu"},
        {"interval", "-"}}},
      {"test explore start", {{"url", "-"}, {"app", "-"}, {"params", "-"}, {"allow", "-"}}},
      {"test explore start --app calc", {{"app", "calc"}, {"url", "-"}}},
      {"test explore start --test tests/login.toml --env staging --param a=1 --param b=2",
       {{"test", "tests/login.toml"}, {"environment", "staging"}, {"params", "a=1|b=2"}}},
      {"test explore start https://x --allow *.example.com --allow b",
       {{"url", "https://x"}, {"allow", "*.example.com|b"}}},
      {"test explore do", {{"script", "-"}, {"file", "-"}}},
      {"test explore snapshot --screenshot page.png",
       {{"screenshot", "page.png"}, {"session", "-"}}},
  });
}

// The days are tried on both sides of the range: 0 and 366 are refused here, while 365 is accepted
// above. `7d` fails earlier, as it is not a number at all.
TEST(TestLines, InvalidFormsAreRefused) {
  // For `test explore start`, `--env` and `--param` each depend on `--test`, so either one alone
  // is refused with `--test` as the missing argument.
  lines::expect_refused({
      {"test history web-login --days 0",
       "invalid value '0' for '--days <N>': 0 is not in 1..=365"},
      {"test history web-login --days 366",
       "invalid value '366' for '--days <N>': 366 is not in 1..=365"},
      {"test history web-login --days 7d",
       "invalid value '7d' for '--days <N>': invalid digit found in string"},
      {"test history w --env a --env b", "the argument '--env <E>' cannot be used multiple times"},
      {"test run-show", "the following required arguments were not provided:\n  <RUN>"},
      {"test show a b", "unexpected argument 'b' found"},
      {"test explore start https://x --app calc",
       "the argument '--app <APP>' cannot be used with '<URL>'"},
      {"test explore start --env staging",
       "the following required arguments were not provided:\n  --test <TEST>"},
      {"test explore start --param user=ann",
       "the following required arguments were not provided:\n  --test <TEST>"},
      {"test explore do --session a --session b",
       "the argument '--session <SESSION>' cannot be used multiple times"},
  });
}

// A suite run is chosen by name or by `--test` patterns, so `name` is "-" when patterns are given.
// The revision row uses the largest unsigned 64-bit number, and the retries rows use both ends of
// 0 to 2.
TEST(SuiteLines, ValidFormsParse) {
  // `--fail-fast` and `--no-fail-fast` are separate switches, both false when neither is typed,
  // which keeps "not given" apart from either choice. `queued,running` stays one text here and is
  // not split by the parser.
  lines::expect_accepted({
      {"suite run smoke",
       {{"name", "smoke"},
        {"tests", "-"},
        {"revision", "-"},
        {"files", "false"},
        {"fail_fast", "false"},
        {"no_fail_fast", "false"},
        {"evidence", "-"}}},
      {"suite run --test checkout --test login", {{"name", "-"}, {"tests", "checkout|login"}}},
      {"suite run smoke --revision 18446744073709551615", {{"revision", "18446744073709551615"}}},
      {"suite run smoke --files", {{"files", "true"}}},
      {"suite run smoke --timeout 5m --cancel-on-timeout", {{"cancel_on_timeout", "true"}}},
      {"suite run smoke --retries 0 --max-parallel 1 --no-fail-fast --evidence trace --ref abc",
       {{"retries", "0"},
        {"max_parallel", "1"},
        {"no_fail_fast", "true"},
        {"evidence", "trace"},
        {"label", "abc"}}},
      {"suite run smoke --retries 2 --fail-fast", {{"retries", "2"}, {"fail_fast", "true"}}},
      {"suite runs --state queued,running", {{"state", "queued,running"}}},
      {"suite run-show r1 --evidence out/dir", {{"id", "r1"}, {"evidence", "out/dir"}}},
  });
}

// In the conflict rows the argument typed later is named first in the message, so swapping the
// order on a line changes the expected text.
TEST(SuiteLines, InvalidFormsAreRefused) {
  // 18446744073709551616 is one more than the largest value accepted above and gets the overflow
  // message, whereas -1 is refused for its sign, as an invalid digit.
  lines::expect_refused({
      {"suite run --test checkout smoke",
       "the argument '<NAME>' cannot be used with '--test <PATTERN>'"},
      {"suite run", "the following required arguments were not provided:\n  <NAME>"},
      {"suite run smoke --revision 3 --files",
       "the argument '--files' cannot be used with '--revision <REVISION>'"},
      {"suite run smoke --change-set 4 --revision 3",
       "the argument '--revision <REVISION>' cannot be used with '--change-set <CS>'"},
      {"suite run smoke --revision=-1",
       "invalid value '-1' for '--revision <REVISION>': invalid digit found in string"},
      {"suite run smoke --revision 18446744073709551616",
       "invalid value '18446744073709551616' for '--revision <REVISION>': number too large to "
       "fit in target type"},
      {"suite run smoke --cancel-on-timeout",
       "the following required arguments were not provided:\n  --timeout <D>"},
      {"suite run smoke --fail-fast --no-fail-fast",
       "the argument '--no-fail-fast' cannot be used with '--fail-fast'"},
      {"suite run smoke --retries 3", "invalid value '3' for '--retries <N>': 3 is not in 0..=2"},
      {"suite run smoke --max-parallel 0",
       "invalid value '0' for '--max-parallel <N>': 0 is not in 1..=4294967295"},
      {"suite run smoke --evidence off",
       "invalid value 'off' for '--evidence <MODE>'\n  [possible values: trace, always]"},
      {"suite cancel", "the following required arguments were not provided:\n  <ID>"},
  });
}

// `--status anything` is accepted on purpose: the parser holds no list of monitor states to check
// it against.
TEST(MonitorRunnerEnvironmentLines, ValidFormsParse) {
  lines::expect_accepted({
      {"monitor list --status anything", {{"status", "anything"}, {"test", "-"}}},
      {"monitor run m1", {{"name", "m1"}, {"runner", "-"}}},
      {"runner list --group pool", {{"group", "pool"}, {"selector", "-"}}},
      {"runner drain h1 --reason maintenance", {{"host", "h1"}, {"reason", "maintenance"}}},
      {"runner drain h1", {{"reason", "-"}}},
      {"environment show staging", {{"name", "staging"}}},
  });
}

// A missing argument and an option without its value have different messages, so both are covered.
TEST(MonitorRunnerEnvironmentLines, InvalidFormsAreRefused) {
  lines::expect_refused({
      {"monitor show", "the following required arguments were not provided:\n  <NAME>"},
      {"monitor run m --runner a --runner b",
       "the argument '--runner <RUNNER>' cannot be used multiple times"},
      {"runner list --group", "a value is required for '--group <KEY>' but none was supplied"},
      {"environment list staging", "unexpected argument 'staging' found"},
  });
}

}  // namespace
}  // namespace td::commands
