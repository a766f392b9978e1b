/*
 * Checks the working-copy grammar by parsing whole command lines, without running any command. One
 * table holds lines that must parse, with the argument values expected from them; the other holds
 * lines that must be refused, with the message for each.
 */
#include "td-commands/cmds/working_copy.hpp"

#include "testing/command_lines.hpp"

namespace td::commands {
namespace {

using lines::Accepted;
using lines::Refused;

// Expected values are text: "-" stands for an argument that was not given, "|" joins the items of
// a list, and an unset flag reads "false". Integers keep their spelling, so "+9223372036854775807"
// retains its plus sign. A case need not list each argument: "log --limit=-3" leaves out path. The
// two long revisions are the ends of the signed 64-bit range.
TEST(WorkingCopyLines, ValidFormsParse) {
  lines::expect_accepted({
      {"spec pull", {{"dir", "-"}, {"revision", "-"}}},
      {"spec pull work --revision 12", {{"dir", "work"}, {"revision", "12"}}},
      {"log", {{"path", "-"}, {"limit", "20"}}},
      {"log layers/base.toml --limit 5", {{"path", "layers/base.toml"}, {"limit", "5"}}},
      {"log --limit=-3", {{"limit", "-3"}}},
      {"diff", {{"paths", "-"}, {"stat", "false"}}},
      {"diff a.toml routes --stat", {{"paths", "a.toml|routes"}, {"stat", "true"}}},
      {"restore a.toml b.toml --revision 3", {{"revision", "3"}, {"paths", "a.toml|b.toml"}}},
      {"restore --revision +9223372036854775807 a", {{"revision", "+9223372036854775807"}}},
      {"restore --revision=-9223372036854775808 a", {{"revision", "-9223372036854775808"}}},
      {"status --output json", {}},
      {"rebase", {}},
  });
}

// The long numbers lie one step outside the signed 64-bit range, above and below. Subcommand names
// are case-sensitive, and a flag such as --stat takes no value.
TEST(WorkingCopyLines, InvalidFormsAreRefused) {
  lines::expect_refused({
      {"spec pull a b", "unexpected argument 'b' found"},
      {"spec push", "unrecognized subcommand 'push'"},
      {"spec Pull", "unrecognized subcommand 'Pull'"},
      {"restore --revision 3", "the following required arguments were not provided:\n  <PATHS>"},
      {"restore a.toml",
       "the following required arguments were not provided:\n  --revision <REVISION>"},
      {"restore --revision x a.toml",
       "invalid value 'x' for '--revision <REVISION>': invalid digit found in string"},
      {"restore --revision '' a.toml",
       "invalid value '' for '--revision <REVISION>': cannot parse integer from empty string"},
      {"restore --revision=+ a.toml",
       "invalid value '+' for '--revision <REVISION>': invalid digit found in string"},
      {"restore --revision 9223372036854775808 a.toml",
       "invalid value '9223372036854775808' for '--revision <REVISION>': number too large to fit "
       "in target type"},
      {"restore --revision=-9223372036854775809 a.toml",
       "invalid value '-9223372036854775809' for '--revision <REVISION>': number too small to fit "
       "in target type"},
      {"log --limit 5 --limit 6", "the argument '--limit <LIMIT>' cannot be used multiple times"},
      {"status now", "unexpected argument 'now' found"},
      {"rebase --onto 3", "unexpected argument '--onto' found"},
      {"diff --stat=yes", "unexpected value 'yes' for '--stat' found; no more were expected"},
  });
}

}  // namespace
}  // namespace td::commands
