/*
 * Checks the grammar alone: each line is parsed and either its values or its error text is
 * compared, without running a command. Accepted pairs a line with argument ids and their values as
 * text; Refused pairs a line with the expected message. Ids and messages are written out here, so
 * renaming a listed argument or changing its choices in the declarations shows up as a failure.
 */
#include "td-commands/cmds/connections.hpp"

#include "testing/command_lines.hpp"

namespace td::commands {
namespace {

using lines::Accepted;
using lines::Refused;

TEST(ConnectionLines, ValidFormsParse) {
  // A hyphen stands for an argument that was not given, except for cloud-discover, where it is the
  // value typed. Repeated options are joined with a bar, as in cpu|mem. A case lists only the ids
  // it is about: the second one leaves out layer_path. That case also shows that options may stand
  // before and between positionals.
  lines::expect_accepted({
      {"connection cloud-export web layers/web.yaml logs",
       {{"connection", "web"},
        {"layer_path", "layers/web.yaml"},
        {"signal", "logs"},
        {"change_set", "-"},
        {"measurements", "-"},
        {"inputs", "-"},
        {"labels", "-"},
        {"min_assurance", "low"}}},
      {"connection cloud-export --measurement cpu web l metrics --measurement mem --input a "
       "--label k=v --min-assurance high --change-set 7",
       {{"measurements", "cpu|mem"},
        {"inputs", "a"},
        {"labels", "k=v"},
        {"min_assurance", "high"},
        {"change_set", "7"}}},
      {"connection create c.json", {{"file", "c.json"}}},
      {"connection update web c.json", {{"connection", "web"}, {"file", "c.json"}}},
      {"connection cloud-discover -", {{"file", "-"}}},
      {"connection apply web r1", {{"connection", "web"}, {"run", "r1"}}},
      {"connection cloud-manage web renew", {{"action", "renew"}}},
      {"connector show prod/monitoring", {{"connector", "prod/monitoring"}}},
      {"inventory push inv f.csv",
       {{"connection", "inv"}, {"file", "f.csv"}, {"dry_run", "false"}}},
      {"inventory push --dry-run inv f.csv", {{"dry_run", "true"}}},
      {"inventory records inv --missing", {{"missing", "true"}}},
      {"targets show edge", {{"name", "edge"}, {"version", "-"}, {"q", "-"}}},
      {"targets show edge --version 3 --q web", {{"version", "3"}, {"q", "web"}}},
      {"targets show edge --version 2147483647", {{"version", "2147483647"}}},
      {"targets show edge --version 0", {{"version", "0"}}},
      {"targets diff edge 4", {{"version", "4"}, {"against", "-"}}},
      {"targets diff edge 4 --against=-2147483648", {{"against", "-2147483648"}}},
      {"targets push edge t.csv --dry-run", {{"file", "t.csv"}, {"dry_run", "true"}}},
  });
}

TEST(ConnectionLines, InvalidFormsAreRefused) {
  // 2147483648 is one past the upper limit and gets the range message, while the word two fails
  // earlier, as not being a number. Options are tied to their subcommand: --against exists for
  // diff and is refused for show. A wrong choice lists the possible values, and traces also gets a
  // tip, which rotate does not.
  lines::expect_refused({
      {"connection create a.json b.json", "unexpected argument 'b.json' found"},
      {"connection runs web extra", "unexpected argument 'extra' found"},
      {"connection cloud-manage web rotate",
       "invalid value 'rotate' for '<ACTION>'\n  [possible values: check, renew, disconnect]"},
      {"connection cloud-export web l traces",
       "invalid value 'traces' for '<SIGNAL>'\n  [possible values: metrics, logs]\n\n  tip: a "
       "similar value exists: 'metrics'"},
      {"connector workloads x", "unexpected argument 'x' found"},
      {"inventory push inv", "the following required arguments were not provided:\n  <FILE>"},
      {"inventory records inv --dry-run", "unexpected argument '--dry-run' found"},
      {"inventory push inv f --missing", "unexpected argument '--missing' found"},
      {"targets show edge --version 2147483648",
       "invalid value '2147483648' for '--version <VERSION>': 2147483648 is not in "
       "-2147483648..=2147483647"},
      {"targets show edge --version two",
       "invalid value 'two' for '--version <VERSION>': invalid digit found in string"},
      {"targets diff edge", "the following required arguments were not provided:\n  <VERSION>"},
      {"targets show edge --against 1", "unexpected argument '--against' found"},
      {"targets push edge", "the following required arguments were not provided:\n  <FILE>"},
      {"targets list x", "unexpected argument 'x' found"},
  });
}

}  // namespace
}  // namespace td::commands
