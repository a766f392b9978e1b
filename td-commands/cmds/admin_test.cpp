/*
 * Pins the administration grammar from the outside, by parsing whole command lines and comparing
 * the outcome. An accepted line is paired with the expected values by argument id, a refused one
 * with the text of its error. In the expected values "-" stands for an argument not given, flags
 * read true or false, and the values of a repeatable argument are joined with "|". No command is
 * run, so these cases show what the grammar lets through, not what a handler accepts later.
 */
#include "td-commands/cmds/admin.hpp"

#include "testing/command_lines.hpp"

namespace td::commands {
namespace {

using lines::Accepted;
using lines::Refused;

// "team update ops" passes with neither option given: the grammar does not insist that an update
// changes something.
TEST(MemberAndTeamLines, ValidFormsParse) {
  lines::expect_accepted({
      {"user add alice", {{"username", "alice"}}},
      {"user disable bob", {{"user", "bob"}}},
      {"team create ops --display-name Operations",
       {{"slug", "ops"}, {"display_name", "Operations"}, {"external_id", "-"}}},
      {"team update ops", {{"team", "ops"}, {"display_name", "-"}, {"external_id", "-"}}},
      {"team member add ops alice", {{"team", "ops"}, {"user", "alice"}}},
      {"team member remove ops alice", {{"team", "ops"}, {"user", "alice"}}},
  });
}

// The last case fixes the order of the subcommands in team_decl as well, since the message lists
// them in that order. The help entry at its end is not declared there; the grammar adds it. A new
// team subcommand therefore changes this text.
TEST(MemberAndTeamLines, InvalidFormsAreRefused) {
  lines::expect_refused({
      {"user add", "the following required arguments were not provided:\n  <USERNAME>"},
      {"user list all", "unexpected argument 'all' found"},
      {"team list x", "unexpected argument 'x' found"},
      {"team member list", "unrecognized subcommand 'list'"},
      {"team member add ops", "the following required arguments were not provided:\n  <USER>"},
      {"team --output json",
       "'taldctl team' requires a subcommand but one was not provided\n  [subcommands: list, "
       "show, create, update, delete, member, help]"},
  });
}

// Giving --user lifts the requirement on --team, and the other way round, which is why one of them
// reads "-" in an accepted line. A create with no scope passes too. The last review case leaves
// out the id it was given: a case may name just the values it is about.
TEST(RoleBindingLines, ValidFormsParse) {
  lines::expect_accepted({
      {"role-binding list", {{"due", "false"}}},
      {"role-binding list --due", {{"due", "true"}}},
      {"role-binding create --user alice --role viewer --tenant",
       {{"user", "alice"},
        {"team", "-"},
        {"role", "viewer"},
        {"tenant", "true"},
        {"owner", "-"},
        {"selector", "-"},
        {"expires", "-"},
        {"review_due", "-"}}},
      {"role-binding create --team ops --role operator --owner ops --expires 2030-01-01T00:00:00Z",
       {{"team", "ops"},
        {"tenant", "false"},
        {"owner", "ops"},
        {"expires", "2030-01-01T00:00:00Z"}}},
      {"role-binding create --user alice --role anything", {{"role", "anything"}}},
      {"role-binding review 42 --no-expiry --next 2030-06-01T00:00:00Z",
       {{"id", "42"}, {"next", "2030-06-01T00:00:00Z"}, {"expires", "-"}, {"no_expiry", "true"}}},
      {"role-binding review 42", {{"next", "-"}, {"expires", "-"}, {"no_expiry", "false"}}},
  });
}

// A conflict message begins with the argument that comes later on the line, which is why the two
// expiry cases, with their options swapped, expect swapped texts. With no subject both --user and
// --team are reported missing; with --user given, a missing --role is reported alone. "--due=yes"
// is refused because a flag takes no value.
TEST(RoleBindingLines, InvalidFormsAreRefused) {
  lines::expect_refused({
      {"role-binding create --role viewer --tenant",
       "the following required arguments were not provided:\n  --user <USER>\n  --team <TEAM>"},
      {"role-binding create --user alice --team ops --role viewer",
       "the argument '--team <TEAM>' cannot be used with '--user <USER>'"},
      {"role-binding create --user alice --role viewer --owner ops --selector env=prod",
       "the argument '--selector <SELECTOR>' cannot be used with '--owner <OWNER>'"},
      {"role-binding create --user alice --role viewer --tenant --owner ops",
       "the argument '--owner <OWNER>' cannot be used with '--tenant'"},
      {"role-binding create --user alice",
       "the following required arguments were not provided:\n  --role <ROLE>"},
      {"role-binding review 42 --expires 2030-01-01T00:00:00Z --no-expiry",
       "the argument '--no-expiry' cannot be used with '--expires <EXPIRES>'"},
      {"role-binding review 42 --no-expiry --expires 2030-01-01T00:00:00Z",
       "the argument '--expires <EXPIRES>' cannot be used with '--no-expiry'"},
      {"role-binding list --due=yes",
       "unexpected value 'yes' for '--due' found; no more were expected"},
      {"role-binding delete", "the following required arguments were not provided:\n  <ID>"},
  });
}

// Options may stand before or after the positional: "--role viewer deploy --role author" still
// gives the name deploy and both roles in the order typed. "--expires soon" passes because the
// grammar treats the time as plain text. For max_uses the cases cover 0 and 9223372036854775807,
// the largest signed 64-bit value.
TEST(AccountAndTokenLines, ValidFormsParse) {
  lines::expect_accepted({
      {"service-account create ci-bot", {{"name", "ci-bot"}, {"description", "-"}, {"owner", "-"}}},
      {"token create --role viewer deploy --role author",
       {{"name", "deploy"}, {"roles", "viewer|author"}, {"service_account", "-"}}},
      {"token create deploy", {{"roles", "-"}}},
      {"token create deploy --role viewer,author --expires soon",
       {{"roles", "viewer,author"}, {"expires", "soon"}}},
      {"mcp-grant revoke g1", {{"grant", "g1"}}},
      {"enrollment-token create edge --kind telegraf",
       {{"name", "edge"},
        {"kind", "telegraf"},
        {"labels", "-"},
        {"requires_approval", "false"},
        {"max_uses", "-"},
        {"host_availability", "-"}}},
      {"enrollment-token create --label env=prod edge --kind taldrin-agent --label site=fra1",
       {{"labels", "env=prod|site=fra1"}, {"kind", "taldrin-agent"}}},
      {"enrollment-token create e --kind vector --host-availability always_on --host-kind any "
       "--requires-approval --max-uses 9223372036854775807",
       {{"host_availability", "always_on"},
        {"host_kind", "any"},
        {"requires_approval", "true"},
        {"max_uses", "9223372036854775807"}}},
      {"enrollment-token create e --kind vector --max-uses 0", {{"max_uses", "0"}}},
      {"trust-anchor create corp --ca-cert ca.pem",
       {{"name", "corp"}, {"ca_cert", "ca.pem"}, {"crl_url", "-"}, {"host_mapping", "-"}}},
  });
}

// The list of possible kinds is compared word for word and in order, so a change to
// agent_kind_values has to be made here as well. The near misses "elastic" and "always-on" also
// pin the tip that names the closest value. A fraction and a word fail as max_uses with the same
// message.
TEST(AccountAndTokenLines, InvalidFormsAreRefused) {
  lines::expect_refused({
      {"token revoke a b", "unexpected argument 'b' found"},
      {"mcp-grant create x", "unrecognized subcommand 'create'"},
      {"enrollment-token create edge",
       "the following required arguments were not provided:\n  --kind <KIND>"},
      {"enrollment-token create e --kind elastic",
       "invalid value 'elastic' for '--kind <KIND>'\n  [possible values: telegraf, elastic-agent, "
       "taldrin-agent, vector, logstash, alloy]\n\n  tip: a similar value exists: 'elastic-agent'"},
      {"enrollment-token create e --kind vector --host-availability always-on",
       "invalid value 'always-on' for '--host-availability <HOST_AVAILABILITY>'\n  [possible "
       "values: always_on, intermittent]\n\n  tip: a similar value exists: 'always_on'"},
      {"enrollment-token create e --kind vector --max-uses 1.5",
       "invalid value '1.5' for '--max-uses <MAX_USES>': invalid digit found in string"},
      {"enrollment-token create e --kind vector --max-uses ten",
       "invalid value 'ten' for '--max-uses <MAX_USES>': invalid digit found in string"},
      {"enrollment-token delete x", "unrecognized subcommand 'delete'"},
      {"trust-anchor create corp",
       "the following required arguments were not provided:\n  --ca-cert <CA_CERT>"},
      {"trust-anchor revoke x", "unrecognized subcommand 'revoke'"},
  });
}

// Both revocations take a name as well as an id, and their help says so.
TEST(AccountAndTokenLines, RevokeHelpSaysANameIsTaken) {
  // Each expected text ends right after the "Options:" heading, so the options listed below it can
  // change without breaking the test.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"token revoke",
       "Revoke a token\n\nUsage: taldctl token revoke [OPTIONS] <ID>\n\n"
       "Arguments:\n  <ID>  A token's id or name\n\nOptions:\n"},
      {"enrollment-token revoke",
       "Revoke an enrollment token\n\nUsage: taldctl enrollment-token revoke [OPTIONS] <ID>\n\n"
       "Arguments:\n  <ID>  An enrollment token's id or name\n\nOptions:\n"},
  };
  for (const auto& [line, start] : cases) {
    // Puts the command line into a failure message; without it a failure in this loop would not
    // say which of the two lines it belongs to.
    SCOPED_TRACE(line);
    // Help comes back as a stop of the parse, with the page in its text. The missing <ID> does not
    // get in the way: --help is answered before required arguments are demanded.
    auto outcome = lines::parse_line(line + " --help");
    // Has to be an ASSERT, as the next line reads through stop, which must not be empty.
    ASSERT_TRUE(outcome.stop);
    EXPECT_TRUE(outcome.stop->text.starts_with(start)) << outcome.stop->text;
  }
}

// Only the options that have a help text show one.
TEST(AccountAndTokenLines, EnrollmentTokenCreateHelpTexts) {
  // Neither the name nor --kind is given, though both are required; asking for help takes
  // precedence over that refusal.
  auto outcome = lines::parse_line("enrollment-token create --help");
  ASSERT_TRUE(outcome.stop);
  // Refers into outcome, which therefore has to stay alive for the checks below.
  const std::string& help = outcome.stop->text;
  // The line break straight after the value name is the point of the check: a help text for
  // --expires would stand between them or on the next line's place, and the search would fail.
  EXPECT_NE(help.find("      --expires <EXPIRES>\n"), std::string::npos) << help;
  EXPECT_NE(help.find("      --max-uses <MAX_USES>\n"), std::string::npos) << help;
  // The opposite case, an option with a help text. Just the text and its line end are searched
  // for, so the column it starts in is free to move.
  EXPECT_NE(help.find("Owner team of the hosts it enrolls\n"), std::string::npos) << help;
}

// "everything" as a CIDR and "nolabel" as a label both parse, which shows that the grammar checks
// how many values there are and not their form. Several labels are gathered in order, as in
// "site=ams|env=prod".
TEST(ZoneAuditAssistantLines, ValidFormsParse) {
  lines::expect_accepted({
      {"zone create 10.20.0.0/16 site=ams env=prod",
       {{"cidr", "10.20.0.0/16"}, {"labels", "site=ams|env=prod"}}},
      {"zone create everything nolabel", {{"cidr", "everything"}, {"labels", "nolabel"}}},
      {"audit events", {{"object", "-"}, {"actor", "-"}, {"since", "-"}, {"action", "-"}}},
      {"audit events --object change_set/42 --since 2024-01-01T00:00:00Z",
       {{"object", "change_set/42"}, {"since", "2024-01-01T00:00:00Z"}}},
      {"audit sink update s1 sink.json", {{"id", "s1"}, {"file", "sink.json"}}},
      {"assistant providers set p.json", {{"file", "p.json"}}},
  });
}

// A zone without labels is refused, while a second value for delete or any value for list counts
// as unexpected. Subcommand names must match exactly: "sinks" is not taken for "sink".
TEST(ZoneAuditAssistantLines, InvalidFormsAreRefused) {
  lines::expect_refused({
      {"zone create 10.0.0.0/8", "the following required arguments were not provided:\n  <LABELS>"},
      {"zone delete a b", "unexpected argument 'b' found"},
      {"zone list x", "unexpected argument 'x' found"},
      {"audit sinks list", "unrecognized subcommand 'sinks'"},
      {"audit sink create", "the following required arguments were not provided:\n  <FILE>"},
      {"assistant providers put f", "unrecognized subcommand 'put'"},
  });
}

}  // namespace
}  // namespace td::commands
