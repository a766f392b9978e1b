/*
 * Checks the command line grammar of the local tools, the imports and the catalog. Each accepted
 * line is paired with values it must yield, and each refused line with the error text it must
 * give. In the expected values "-" stands for an option that was not given, "|" joins the values
 * of a repeatable argument, and flags read "true" or "false". An expected list may name just some
 * of a line's values, so a case can spell out only what it is about.
 */
#include "td-commands/cmds/tools.hpp"

#include "testing/command_lines.hpp"

namespace td::commands {
namespace {

using lines::Accepted;
using lines::Refused;

// Follows the "invalid value" text for a kind, both for the option --kind and for the positional
// KIND. The refusals rely on its wording and order, so a new kind has to be added here too.
const std::string kKinds =
    "\n  [possible values: telegraf, elastic-agent, taldrin-agent, vector, logstash, alloy]";

// Repeatable options keep the order they were given in: two --object options read back as
// "ifTable|sysDescr". The grammar accepts "plain" as a table, because the NAME=FILE form is
// checked later, by the vector-vrl command itself.
TEST(ToolLines, ValidFormsParse) {
  lines::expect_accepted({
      {"telegraf-parse --parser json_v2 --config p.toml a.json b.json",
       {{"parser", "json_v2"},
        {"config", "p.toml"},
        {"samples", "a.json|b.json"},
        {"version", "-"},
        {"metric_name", "-"}}},
      {"telegraf-parse --parser csv --config p.toml --time yesterday s", {{"time", "yesterday"}}},
      {"vector-vrl --program p.vrl --table geo=geo.csv --table users=u.json e.json",
       {{"tables", "geo=geo.csv|users=u.json"}, {"events", "e.json"}}},
      {"vector-vrl --program p.vrl e1.json e2.json",
       {{"events", "e1.json|e2.json"}, {"tables", "-"}}},
      {"vector-vrl --version 0.40.0 --program p.vrl --table plain e.json",
       {{"version", "0.40.0"}, {"tables", "plain"}}},
      {"mib a.mib", {{"objects", "-"}, {"telegraf", "false"}, {"instance", "inputs.snmp"}}},
      {"mib --telegraf --object ifTable --object sysDescr --instance edge a.mib b.mib",
       {{"objects", "ifTable|sysDescr"},
        {"telegraf", "true"},
        {"instance", "edge"},
        {"files", "a.mib|b.mib"}}},
  });
}

// The values are named "tables" and "objects", but the options are the singular --table and
// --object, so the plural spellings are refused. --telegraf is a flag and takes no value, and
// --instance may be given once.
TEST(ToolLines, InvalidFormsAreRefused) {
  lines::expect_refused({
      {"telegraf-parse --parser json_v2 --config p.toml",
       "the following required arguments were not provided:\n  <SAMPLES>"},
      {"telegraf-parse --config p.toml s.json",
       "the following required arguments were not provided:\n  --parser <PARSER>"},
      {"vector-vrl e.json",
       "the following required arguments were not provided:\n  --program <PROGRAM>"},
      {"vector-vrl --program p.vrl --tables a=b e.json", "unexpected argument '--tables' found"},
      {"mib --objects ifTable a.mib", "unexpected argument '--objects' found"},
      {"mib --telegraf=yes a.mib",
       "unexpected value 'yes' for '--telegraf' found; no more were expected"},
      {"mib --instance a --instance b f",
       "the argument '--instance <KEY>' cannot be used multiple times"},
  });
}

// An import without options gets precedence 400 and prefix layers/imported, while hiera has the
// prefix layers/hiera. A negative precedence is written with "=", as in --precedence=-17, and an
// explicit 0 is kept rather than replaced by the default.
TEST(ImportLines, ValidFormsParse) {
  lines::expect_accepted({
      {"import vector ./conf.d",
       {{"path", "./conf.d"},
        {"owner", "admins"},
        {"selector", "-"},
        {"precedence", "400"},
        {"prefix", "layers/imported"}}},
      {"import alloy a.alloy", {{"path", "a.alloy"}, {"precedence", "400"}}},
      {"import filebeat fb.yml", {{"path", "fb.yml"}}},
      {"import winlogbeat wb.yml", {{"path", "wb.yml"}}},
      {"import logstash p.conf", {{"escapes", "false"}}},
      {"import logstash p.conf --escapes", {{"escapes", "true"}}},
      {"import telegraf conf --local /etc/telegraf --selector env=prod --precedence=-17 --prefix x "
       "--owner ops",
       {{"dir", "conf"},
        {"local", "/etc/telegraf"},
        {"selector", "env=prod"},
        {"precedence", "-17"},
        {"prefix", "x"},
        {"owner", "ops"}}},
      {"import telegraf conf", {{"local", "-"}, {"selector", "-"}, {"precedence", "400"}}},
      {"import vector v --precedence 0", {{"precedence", "0"}}},
      {"import hiera env --fact ::datacenter=dc --fact ::role=web",
       {{"facts", "::datacenter=dc|::role=web"}, {"prefix", "layers/hiera"}, {"owner", "admins"}}},
      {"import hiera env --fact nolabel", {{"facts", "nolabel"}}},
  });
}

// The precedence has to fit a signed 64-bit number: 9223372036854775808 is one more than the
// largest. An empty value and one with an exponent have messages of their own.
TEST(ImportLines, InvalidFormsAreRefused) {
  lines::expect_refused({
      {"import hiera env --precedence 3", "unexpected argument '--precedence' found"},
      {"import hiera env --selector a", "unexpected argument '--selector' found"},
      {"import vector", "the following required arguments were not provided:\n  <PATH>"},
      {"import vector v --precedence 9223372036854775808",
       "invalid value '9223372036854775808' for '--precedence <PRECEDENCE>': number too large to "
       "fit in target type"},
      {"import vector v --precedence 1e3",
       "invalid value '1e3' for '--precedence <PRECEDENCE>': invalid digit found in string"},
      {"import vector v --precedence=",
       "invalid value '' for '--precedence <PRECEDENCE>': cannot parse integer from empty string"},
      {"import yaml v", "unrecognized subcommand 'yaml'"},
  });
}

// A search without --kind looks at telegraf, while show takes the kind as its first positional
// argument.
TEST(CatalogLines, ValidFormsParse) {
  lines::expect_accepted({
      {"catalog search cpu", {{"query", "cpu"}, {"kind", "telegraf"}, {"version", "-"}}},
      {"catalog search cpu --kind alloy --version 1.2", {{"kind", "alloy"}, {"version", "1.2"}}},
      {"catalog show telegraf inputs.cpu",
       {{"kind", "telegraf"}, {"plugin", "inputs.cpu"}, {"version", "-"}}},
      {"catalog show vector sinks", {{"plugin", "sinks"}}},
  });
}

// Kinds are case-sensitive, and a near miss such as "Telegraf" also gets a tip. In "catalog show
// inputs.cpu" the lone word is read as the kind, so the bad kind is reported and not the absent
// plugin.
TEST(CatalogLines, InvalidFormsAreRefused) {
  lines::expect_refused({
      {"catalog search cpu --kind Telegraf", "invalid value 'Telegraf' for '--kind <KIND>'" +
                                                 kKinds +
                                                 "\n\n  tip: a similar value exists: 'telegraf'"},
      {"catalog show inputs.cpu", "invalid value 'inputs.cpu' for '<KIND>'" + kKinds},
      {"catalog show telegraf", "the following required arguments were not provided:\n  <PLUGIN>"},
      {"catalog search", "the following required arguments were not provided:\n  <QUERY>"},
      {"catalog list", "unrecognized subcommand 'list'"},
  });
}

}  // namespace
}  // namespace td::commands
