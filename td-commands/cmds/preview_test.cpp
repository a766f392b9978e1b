#include "td-commands/cmds/preview.hpp"

#include "td-commands/cmds/command_lines.hpp"

namespace td::commands {
namespace {

using lines::Accepted;
using lines::Refused;

TEST(PreviewLines, ValidFormsParse) {
  lines::expect_accepted({
      {"validate", {{"paths", "-"}}},
      {"validate a.toml b.toml", {{"paths", "a.toml|b.toml"}}},
      {"render web-1", {{"host", "web-1"}, {"kind", "-"}, {"version", "-"}, {"base", "false"}}},
      {"render web-1 --base --kind vector --version 0.40.0",
       {{"kind", "vector"}, {"version", "0.40.0"}, {"base", "true"}}},
      {"render web-1 --kind elastic-agent", {{"kind", "elastic-agent"}}},
      {"explain web-1 inputs.cpu.options.percpu --kind telegraf --base",
       {{"host", "web-1"},
        {"key", "inputs.cpu.options.percpu"},
        {"kind", "telegraf"},
        {"base", "true"}}},
      {"impact", {{"by", "-"}}},
      {"impact --by owner,stage --by version", {{"by", "owner|stage|version"}}},
  });
}

TEST(PreviewLines, InvalidFormsAreRefused) {
  lines::expect_refused({
      {"render", "the following required arguments were not provided:\n  <HOST>"},
      {"render web-1 --version",
       "a value is required for '--version <VERSION>' but none was supplied"},
      {"render web-1 --base=yes",
       "unexpected value 'yes' for '--base' found; no more were expected"},
      {"explain web-1", "the following required arguments were not provided:\n  <KEY>"},
      {"explain web-1 k --kind beats",
       "invalid value 'beats' for '--kind <KIND>'\n  [possible values: telegraf, elastic-agent, "
       "taldrin-agent, vector, logstash, alloy]"},
  });
}

TEST(ChangesetLines, ValidFormsParse) {
  lines::expect_accepted({
      {"changeset submit -m title --ref CHG-1", {{"message", "title"}, {"external_ref", "CHG-1"}}},
      {"changeset submit --message title", {{"message", "title"}, {"external_ref", "-"}}},
      {"changeset validate", {{"cs", "-"}}},
      {"changeset revert 41 -m undo", {{"rev", "41"}, {"message", "undo"}}},
      {"changeset list --state open --mine",
       {{"state", "open"}, {"mine", "true"}, {"needs_review", "false"}}},
      {"changeset review CS approve",
       {{"cs", "CS"}, {"decision", "approve"}, {"message", "-"}, {"acting_as", "-"}}},
      {"changeset review 7 reject --as ops sre --as dba",
       {{"decision", "reject"}, {"acting_as", "ops|sre|dba"}}},
      {"changeset merge", {{"cs", "-"}, {"rollout", "false"}}},
      {"changeset merge 7 --rollout", {{"cs", "7"}, {"rollout", "true"}}},
  });
}

TEST(ChangesetLines, InvalidFormsAreRefused) {
  lines::expect_refused({
      {"changeset review CS", "the following required arguments were not provided:\n  <DECISION>"},
      {"changeset review CS approved",
       "invalid value 'approved' for '<DECISION>'\n  [possible values: approve, reject, "
       "comment]\n\n  tip: a similar value exists: 'approve'"},
      // --as takes every word up to the next option, the positionals too.
      {"changeset review --as ops 7 approve",
       "the following required arguments were not provided:\n  <CS>\n  <DECISION>"},
      {"changeset revert r41 -m undo",
       "invalid value 'r41' for '<REV>': invalid digit found in string"},
      {"changeset submit",
       "the following required arguments were not provided:\n  --message <MESSAGE>"},
      {"changeset submit -m a --message b",
       "the argument '--message <MESSAGE>' cannot be used multiple times"},
      {"changeset open", "unrecognized subcommand 'open'"},
  });
}

}  // namespace
}  // namespace td::commands
