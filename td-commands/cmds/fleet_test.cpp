/*
 * Runs whole command lines through the parser and compares the outcome with the fleet
 * declarations, without running any command. Accepted rows pair a line with the argument ids and
 * values expected; refused rows pair it with the error text. In the expected values "-" stands for
 * an argument that was not given, "|" joins the entries of a list, and flags read true or false.
 * The error texts include option names, value names and choices in their declared order, so
 * changes to those show up here.
 */
#include "td-commands/cmds/fleet.hpp"

#include "testing/command_lines.hpp"

namespace td::commands {
namespace {

using lines::Accepted;
using lines::Refused;

// Shared by the refusals of `agents --kind` and `pin create --kind`. The order counts as well as
// the names: adding or moving an agent kind means changing this text too.
const std::string kKinds =
    "[possible values: telegraf, elastic-agent, taldrin-agent, vector, logstash, alloy]";

// A row names only the arguments it is about: the `host owner` rows check team and none but not
// the selector. They also show that --none alone satisfies the required --team.
TEST(HostLines, ValidFormsParse) {
  lines::expect_accepted({
      {"hosts", {{"selector", "-"}, {"kind", "-"}, {"sort", "-"}}},
      {"hosts --sort -last_seen_at", {{"sort", "-last_seen_at"}}},
      {"host label web-1 env=prod stage-", {{"host", "web-1"}, {"labels", "env=prod|stage-"}}},
      {"host owner --selector env=prod --none", {{"team", "-"}, {"none", "true"}}},
      {"host owner --selector env=prod --team ops", {{"team", "ops"}, {"none", "false"}}},
      {"host set-availability web-1 intermittent", {{"availability", "intermittent"}}},
      {"usage show web-1", {{"host", "web-1"}}},
  });
}

// Choices are case-sensitive: Always_On is refused, with always_on offered as a tip. Giving
// neither --team nor --none is an error, so an owner cannot be cleared by omission.
TEST(HostLines, InvalidFormsAreRefused) {
  lines::expect_refused({
      {"host label web-1", "the following required arguments were not provided:\n  <LABELS>"},
      {"host owner --selector a --team ops --none",
       "the argument '--none' cannot be used with '--team <TEAM>'"},
      {"host owner --selector a", "the following required arguments were not provided:\n  --team <TEAM>"},
      {"host set-availability web-1 Always_On",
       "invalid value 'Always_On' for '<AVAILABILITY>'\n  [possible values: always_on, "
       "intermittent]\n\n  tip: a similar value exists: 'always_on'"},
      {"usage list x", "unexpected argument 'x' found"},
      {"usage show", "the following required arguments were not provided:\n  <HOST>"},
  });
}

// Shows which comma lists the parser splits: --kind and --by become separate entries, while
// --health stays one string. `--sort nonsense` parses, so a bad sort key has to be caught after
// parsing. The bare `agents pipelines` row fixes the defaults.
TEST(AgentsLines, ValidFormsParse) {
  lines::expect_accepted({
      {"agents", {{"kind", "-"}, {"health", "-"}, {"sort", "-"}}},
      {"agents --kind vector,telegraf --kind alloy", {{"kind", "vector|telegraf|alloy"}}},
      {"agents --sort -last_seen_at", {{"sort", "-last_seen_at"}}},
      {"agents --sort nonsense", {{"sort", "nonsense"}}},
      {"agents --health unhealthy,degraded", {{"health", "unhealthy,degraded"}}},
      {"agents summary --by health,version", {{"by", "health|version"}}},
      {"agents summary --by sync --selector env=prod --kind vector",
       {{"selector", "env=prod"}, {"kind", "vector"}}},
      {"agents summary --by sync --output json", {{"by", "sync"}}},
      {"agents pipelines",
       {{"measure", "errors"},
        {"minutes", "60"},
        {"limit", "20"},
        {"kind", "-"},
        {"selector", "-"}}},
      {"agents pipelines --minutes 5 --limit 100 --kind logstash",
       {{"minutes", "5"}, {"limit", "100"}, {"kind", "logstash"}}},
  });
}

// Takes the numbers just outside each range, 4 and 1441 for minutes, 0 and 101 for the limit; the
// accepted rows above use 5 and 100, which lie on the edge. The last rows put an option on the
// wrong side of the subcommand, and even --output must come after summary.
TEST(AgentsLines, InvalidFormsAreRefused) {
  lines::expect_refused({
      {"agents summary", "the following required arguments were not provided:\n  --by <BY>"},
      {"agents --kind vector,beats", "invalid value 'beats' for '--kind <KIND>'\n  " + kKinds},
      {"agents pipelines --minutes 4",
       "invalid value '4' for '--minutes <MINUTES>': 4 is not in 5..=1440"},
      {"agents pipelines --minutes 1441",
       "invalid value '1441' for '--minutes <MINUTES>': 1441 is not in 5..=1440"},
      {"agents pipelines --limit 0",
       "invalid value '0' for '--limit <LIMIT>': 0 is not in 1..=100"},
      {"agents pipelines --limit 101",
       "invalid value '101' for '--limit <LIMIT>': 101 is not in 1..=100"},
      {"agents pipelines --kind alloy",
       "invalid value 'alloy' for '--kind <KIND>'\n  [possible values: vector, telegraf, logstash]"},
      // The listing's options and the subcommands exclude each other.
      {"agents --health x summary --by sync", "unexpected argument 'summary' found"},
      {"agents summary --by sync --health x", "unexpected argument '--health' found"},
      {"agents --output json summary --by sync", "unexpected argument 'summary' found"},
  });
}

// A missing --kind stays absent and is not filled in by the parser. The same goes for `agent
// config`, where all three flags may be false, so later code must choose. `--seconds 0` is the
// lowest value allowed, not a sign that the option is missing.
TEST(AgentLines, ValidFormsParse) {
  lines::expect_accepted({
      {"agent show web-1", {{"host", "web-1"}, {"kind", "-"}}},
      {"agent show web-1 --kind telegraf", {{"kind", "telegraf"}}},
      {"agent config web-1", {{"desired", "false"}, {"served", "false"}, {"applied", "false"}}},
      {"agent config web-1 --served", {{"served", "true"}}},
      {"agent pipeline web-1", {{"which", "applied"}, {"measure", "received"}, {"minutes", "15"}}},
      {"agent tap web-1",
       {{"outputs", "-"},
        {"inputs", "-"},
        {"limit", "5"},
        {"interval_ms", "500"},
        {"seconds", "10"},
        {"max_events", "-"}}},
      {"agent tap web-1 --of a --of b --seconds 0", {{"outputs", "a|b"}, {"seconds", "0"}}},
      {"agent approve web-1 env=prod team=edge", {{"labels", "env=prod|team=edge"}}},
      {"agent approve web-1", {{"labels", "-"}}},
      {"agent action web-1 settings log_level=debug",
       {{"action", "settings"}, {"data", "log_level=debug"}}},
      {"agent quarantine web-1 --reason leak", {{"reason", "leak"}}},
      {"agent diagnostics download web-1 a1", {{"host", "web-1"}, {"action", "a1"}, {"out", "-"}}},
      {"agent diagnostics request web-1 --cpu", {{"cpu", "true"}}},
  });
}

// --max-events=-1 is written with '=' so that -1 reaches the option as its value and is refused by
// the range; after a space, the hyphen could be read as the start of an option.
TEST(AgentLines, InvalidFormsAreRefused) {
  lines::expect_refused({
      {"agent config web-1 --desired --applied",
       "the argument '--applied' cannot be used with '--desired'"},
      {"agent pipeline web-1 --minutes 61",
       "invalid value '61' for '--minutes <MINUTES>': 61 is not in 5..=60"},
      {"agent pipeline web-1 --which latest",
       "invalid value 'latest' for '--which <WHICH>'\n  [possible values: applied, served, desired]"},
      {"agent tap web-1 --interval-ms 99",
       "invalid value '99' for '--interval-ms <INTERVAL_MS>': 99 is not in 100..=10000"},
      {"agent tap web-1 --max-events=-1",
       "invalid value '-1' for '--max-events <MAX_EVENTS>': -1 is not in 0..=4294967295"},
      {"agent action web-1", "the following required arguments were not provided:\n  <ACTION>"},
      {"agent quarantine web-1",
       "the following required arguments were not provided:\n  --reason <REASON>"},
      {"agent diagnostics list web-1 --kind vector", "unexpected argument '--kind' found"},
  });
}

// The variables are passed to parse_line as its second argument, so each case states the
// environment it relies on.
TEST(EnrollLines, TokenFromTheLineOrTheEnvironment) {
  auto from_env =
      lines::parse_line("agent enroll telegraf", {{"TALDRIN_ENROLLMENT_TOKEN", "tdn_x"}});
  // ASSERT ends the test here if parsing failed; the next line dereferences matches, which would
  // then be empty.
  ASSERT_TRUE(from_env.matches);
  // The token belongs to the innermost command, enroll, so it is read from the leaf and not from
  // the top of the line.
  EXPECT_EQ(from_env.matches->leaf().value("token"), "tdn_x");
  // Both sources are set to different values to show which wins: tdn_y from the line, not tdn_x
  // from the variable.
  auto given = lines::parse_line("agent enroll telegraf --token tdn_y",
                                 {{"TALDRIN_ENROLLMENT_TOKEN", "tdn_x"}});
  ASSERT_TRUE(given.matches);
  EXPECT_EQ(given.matches->leaf().value("token"), "tdn_y");
  // The token has to be on the line here, since it is required and this environment holds only the
  // URL.
  auto url =
      lines::parse_line("agent enroll vector --token t", {{"TALDCTL_AGENT_URL", "https://a"}});
  ASSERT_TRUE(url.matches);
  EXPECT_EQ(url.matches->leaf().value("agent_url"), "https://a");
}

// Sets a hidden variable and two visible ones at once, so the same help text shows both
// treatments.
TEST(EnrollLines, HelpShowsTheVariablesValuesButNeverTheToken) {
  auto outcome =
      lines::parse_line("agent enroll --help", {{"TALDRIN_ENROLLMENT_TOKEN", "tdn_secret"},
                                                {"TALDCTL_AGENT_URL", "https://a"},
                                                {"TALDCTL_CONTEXT", "prod"}});
  // --help ends parsing with a stop that carries the text, not with matches, and does so although
  // the required agent is missing from the line.
  ASSERT_TRUE(outcome.stop);
  const std::string& help = outcome.stop->text;
  // Nothing between '=' and ']' is the hidden form: the variable is still named. The help text is
  // printed on failure, as a bare npos comparison would tell little.
  EXPECT_NE(help.find("[env: TALDRIN_ENROLLMENT_TOKEN=]"), std::string::npos) << help;
  // Searches the whole text, so the token may not turn up in any other part of the help either.
  EXPECT_EQ(help.find("tdn_secret"), std::string::npos);
  EXPECT_NE(help.find("[env: TALDCTL_AGENT_URL=https://a]"), std::string::npos);
  // This variable is not declared by enroll itself, which shows that the help of a subcommand also
  // covers options from outside it.
  EXPECT_NE(help.find("[env: TALDCTL_CONTEXT=prod]"), std::string::npos);
}

// Only --root has a parser default among these. The default format described in the help depends
// on --out, so the parser reports --format as absent and leaves the choice to later code.
TEST(EnrollLines, ValidFormsParse) {
  lines::expect_accepted({
      {"agent enroll alloy --token t",
       {{"agent", "alloy"},
        {"root", "/"},
        {"reuse", "false"},
        {"beyla", "false"},
        {"out", "-"},
        {"format", "-"},
        {"cert", "-"},
        {"hostname", "-"}}},
      {"agent enroll vector --token t --cert c.pem --key k.pem",
       {{"cert", "c.pem"}, {"key", "k.pem"}}},
      {"agent enroll taldrin-agent --token t --out f --reuse", {{"reuse", "true"}}},
  });
}

// Covers the one-sided uses: --cert without --key, and --reuse without --out. elastic-agent is an
// agent kind but not one that can be enrolled here, and --kind is unknown because the agent is
// already the positional argument.
TEST(EnrollLines, InvalidFormsAreRefused) {
  lines::expect_refused({
      {"agent enroll telegraf",
       "the following required arguments were not provided:\n  --token <TOKEN>"},
      {"agent enroll vector --token t --cert c.pem",
       "the following required arguments were not provided:\n  --key <KEY>"},
      {"agent enroll telegraf --token t --reuse",
       "the following required arguments were not provided:\n  --out <OUT>"},
      {"agent enroll telegraf --token t --format yaml",
       "invalid value 'yaml' for '--format <FORMAT>'\n  [possible values: env, plist]"},
      {"agent enroll elastic-agent --token t",
       "invalid value 'elastic-agent' for '<AGENT>'\n  [possible values: telegraf, vector, "
       "logstash, alloy, taldrin-agent]\n\n  tip: a similar value exists: 'taldrin-agent'"},
      {"agent enroll telegraf --token t --kind telegraf", "unexpected argument '--kind' found"},
  });
}

// Integers are checked but kept as typed, so +12 keeps its sign. The negative number uses '=' to
// be taken as a value. The start-stage row fixes that the parser accepts it without --reason, and
// the pin rows that neither --selector nor --agent is needed.
TEST(RolloutPinSecretLines, ValidFormsParse) {
  lines::expect_accepted({
      {"rollout start alloy", {{"kind", "alloy"}, {"to", "-"}, {"policy", "-"}}},
      {"rollout start alloy --to +12", {{"to", "+12"}}},
      {"rollout start alloy --to=-4", {{"to", "-4"}}},
      {"rollout start-stage 12", {{"ro", "12"}, {"reason", "-"}}},
      {"rollout list --state running", {{"state", "running"}}},
      {"pin create --revision 7 --reason r",
       {{"revision", "7"},
        {"selector", "-"},
        {"agent", "-"},
        {"kind", "-"},
        {"from", "-"},
        {"until", "-"}}},
      {"pin create --revision 7 --reason r --kind alloy --kind vector", {{"kind", "alloy|vector"}}},
      {"secret list", {{"owner", "-"}, {"unset", "false"}}},
      {"secret list --unset --owner ops", {{"owner", "ops"}, {"unset", "true"}}},
      {"secret set ALERT_HOOK", {{"from_file", "-"}, {"message", "-"}, {"change_set", "-"}}},
      {"secret set ALERT_HOOK --from-file ./v.txt --change-set 42 -m rotated",
       {{"from_file", "./v.txt"}, {"change_set", "42"}, {"message", "rotated"}}},
      {"secret disable ALERT_HOOK 3", {{"version", "3"}}},
  });
}

// The comma form of --kind that `agents` accepts is refused for pins, where the whole text counts
// as one value. Single-valued options may not be repeated, whether spelled the same way twice or
// once short and once long. In the selector conflict, the message names --agent first although the
// rule is declared on the selector.
TEST(RolloutPinSecretLines, InvalidFormsAreRefused) {
  lines::expect_refused({
      {"rollout start", "the following required arguments were not provided:\n  <KIND>"},
      {"rollout start alloy --to 12x",
       "invalid value '12x' for '--to <TO>': invalid digit found in string"},
      {"rollout start alloy --to 1 --to 2",
       "the argument '--to <TO>' cannot be used multiple times"},
      {"pin create --revision 7 --reason r --kind alloy,vector",
       "invalid value 'alloy,vector' for '--kind <KIND>'\n  " + kKinds +
           "\n\n  tip: a similar value exists: 'alloy'"},
      {"pin create --revision 7 --reason r --selector env=prod --agent web-1",
       "the argument '--agent <AGENT>' cannot be used with '--selector <SELECTOR>'"},
      {"pin create --reason r",
       "the following required arguments were not provided:\n  --revision <REVISION>"},
      {"pin create --revision 7",
       "the following required arguments were not provided:\n  --reason <REASON>"},
      {"pin delete", "the following required arguments were not provided:\n  <ID>"},
      {"secret disable ALERT_HOOK",
       "the following required arguments were not provided:\n  <VERSION>"},
      {"secret disable ALERT_HOOK v3",
       "invalid value 'v3' for '<VERSION>': invalid digit found in string"},
      {"secret set ALERT_HOOK -m one --message two",
       "the argument '--message <MESSAGE>' cannot be used multiple times"},
  });
}

}  // namespace
}  // namespace td::commands
