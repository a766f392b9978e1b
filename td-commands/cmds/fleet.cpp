/*
 * Builds the declarations that command lines are parsed against: names, arguments, defaults,
 * ranges and conflicts, with nothing executed here. The small helpers take an ArgDecl by value,
 * change one rule and return it, so they can be nested around option() or positional(); rules
 * without a helper are set on a named local first. The first text given to an argument is its id,
 * by which the parsed value is looked up, so renaming one also affects the code that reads it.
 * Names in capitals and help texts are what the user sees.
 */
#include "td-commands/cmds/fleet.hpp"

#include <cstdint>
#include <limits>

#include "td-commands/cmds/shapes.hpp"

namespace td::commands {

namespace {

// Upper end, inclusive, of the tap options without a tighter limit. The 64-bit type lets the range
// check see values on both sides: -1 and 4294967296 are both out of range, not wrapped into it.
constexpr std::int64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Built on the first call and then shared by reference. Both pipeline commands choose from this
// list but with different defaults, "errors" for the ranking and "received" for the single agent,
// so both of those must stay in it.
const std::vector<std::string>& measure_values() {
  static const std::vector<std::string> values = {
      "received", "sent", "discarded", "errors", "buffer_events", "buffer_bytes", "utilization"};
  return values;
}

// Lets the option's value start with a hyphen. Without this, the value in `--sort -last_seen_at`
// would be read as another option.
ArgDecl hyphen_value(ArgDecl arg) {
  arg.allow_hyphen_values = true;
  return arg;
}

ArgDecl host_arg() { return positional("host", "HOST", ""); }

// The host an agent runs on, and its kind where the host runs several.
std::vector<ArgDecl> agent_ref(std::vector<ArgDecl> more = {}) {
  // HOST comes first, so positionals passed in `more` follow it: in `agent action web-1 settings
  // log_level=debug`, web-1 is the host and settings the action. --kind is optional, and its
  // absence is left for the code that reads the matches.
  std::vector<ArgDecl> args = {
      host_arg(), choice(option("kind", "KIND", "Agent kind (default: the host's only agent)"),
                         agent_kind_values())};
  for (auto& a : more) args.push_back(std::move(a));
  return args;
}

// Used for the agent commands that address one instance by host and kind. A command built without
// it, such as enroll or the diagnostics ones, refuses --kind as an unexpected argument.
CommandDecl on_agent(std::string name, std::string about, std::vector<ArgDecl> more = {}) {
  return with_args(command(std::move(name), std::move(about)), agent_ref(std::move(more)));
}

// Arguments given the same group name exclude each other, but none of them is required. `agent
// config web-1` parses with all three flags false, while --desired together with --applied is
// refused.
ArgDecl in_group(ArgDecl arg, std::string group) {
  arg.group = std::move(group);
  return arg;
}

// The ids are those of the declarations, not the option spellings. The rule works in one
// direction, so a pair that must come together, like cert and key, needs it on both sides.
ArgDecl needs(ArgDecl arg, std::vector<std::string> ids) {
  arg.requires_ids = std::move(ids);
  return arg;
}

// --token and --agent-url can also come from environment variables. A variable satisfies the
// required token, and a value on the command line wins over it.
CommandDecl enroll_decl() {
  ArgDecl token = required(option("token", "TOKEN", "Enrollment token (tdn_…)"));
  token.env = "TALDRIN_ENROLLMENT_TOKEN";
  // Help prints the current value of an option's variable. The token is a credential, so its value
  // is left blank there and only the variable's name is shown.
  token.hide_env_value = true;
  ArgDecl agent_url = option("agent_url", "AGENT_URL",
                             "Agent listener URL (default: the server's, port 8444 for 8443)");
  agent_url.env = "TALDCTL_AGENT_URL";
  // --cert alone is refused for want of --key, and the other way round; --reuse needs --out, since
  // that file is what it keeps. Options meant for some agents only are parsed for all of them,
  // with the limits stated in the help. --format and --hostname have no parser default, so the
  // code that reads them can tell when they were left out.
  return with_args(
      command("enroll", "Enroll this machine and write the env file"),
      {choice(positional("agent", "AGENT", ""), bootstrap_agent_values()), token,
       needs(path_option("cert", "CERT", "Client certificate (PEM) for mTLS"), {"key"}),
       needs(path_option("key", "KEY", "Client key (PEM) for mTLS"), {"cert"}),
       path_option("out", "OUT",
                   "Env file (or launchd plist with --format plist) to write (default: stdout); "
                   "vector, alloy: the bootstrap only; logstash: the environment block only"),
       choice(option("format", "FORMAT",
                     "telegraf: output format (default: plist when --out ends with .plist, "
                     "otherwise env)"),
              bootstrap_format_values()),
       option("telegraf_bin", "TELEGRAF_BIN",
              "telegraf (plist): path to the telegraf binary (default: /opt/homebrew/bin/telegraf "
              "on Apple Silicon macOS, /usr/local/bin/telegraf otherwise)"),
       needs(flag("reuse",
                  "Keep the --out file while the server accepts its token, enrolling only when it "
                  "is missing or refused (telegraf, vector, logstash, alloy), so a pod or a "
                  "configuration run can repeat the command"),
             {"out"}),
       with_default(path_option("root", "ROOT",
                                "vector, alloy: the root the bootstrap, /etc/default/vector "
                                "(alloy), the systemd drop-in and the identity files are written "
                                "under; logstash: the root of logstash.yml, the unit's environment "
                                "file and the identity and CA files"),
                    "/"),
       option("ca_cert", "CA_CERT",
              "vector, logstash, alloy: CA certificates on this host for the agent listener's "
              "certificate (logstash: copied to /etc/logstash/taldrin/ca.pem)"),
       flag("beyla",
            "alloy: grant the capabilities beyla.ebpf needs (Linux), and label the instance "
            "alloy.beyla=true"),
       option("hostname", "HOSTNAME", "Host name to enroll as (default: this machine's)"),
       agent_url});
}

}  // namespace

// --kind and --sort are plain options here, so the parser accepts any text for them. Only --sort
// needs the hyphen rule, for descending order.
CommandDecl hosts_decl() {
  return with_args(
      command("hosts", "Hosts with their labels; also the way to test a selector"),
      {option("selector", "SELECTOR",
              "Selector in the short form, e.g. 'stage in (prod),!decommissioned'"),
       option("kind", "KIND", "Host kind (server, client, pod)"),
       hyphen_value(option("sort", "SORT",
                           "Order: name, kind, owner or last_seen_at; a leading '-' descends"))});
}

CommandDecl host_decl() {
  // An owner team, or --none to clear it: exactly one of the two, so a
  // forgotten option never clears the owner of every matching host.
  ArgDecl team = required(option("team", "TEAM", "Team slug"));
  ArgDecl none = flag("none", "Clear the owner");
  // The conflict also lifts the requirement on --team: `--none` alone is accepted, both together
  // are refused, and giving neither reports --team as missing.
  none.conflicts_with = {"team"};
  // The final true on the label list demands at least one entry, so `host label web-1` is refused.
  // KEY=VALUE and KEY- both arrive as plain text, and telling setting from removing is left to
  // later code.
  return group(
      "host", "One host",
      {with_args(command("show", "Labels by source, agents, matching layers"), {host_arg()}),
       with_args(command("label", "Set (KEY=VALUE) or remove (KEY-) manual labels"),
                 {host_arg(), positional_list("labels", "LABELS", "", true)}),
       with_args(command("forget", "Forget the host and revoke its agents' credentials"),
                 {host_arg()}),
       with_args(command("owner",
                         "Set or clear the owner team of the hosts a selector matches (an "
                         "admin's assignment)"),
                 {required(option("selector", "SELECTOR", "")), team, none}),
       with_args(
           command("set-availability", "Set a host's availability (always_on or intermittent)"),
           {host_arg(), choice(positional("availability", "AVAILABILITY", ""),
                               {"always_on", "intermittent"})})});
}

// `agents` is a command of its own, listing instances, and also the parent of summary and
// pipelines. The two uses have separate options, even where the names are the same.
CommandDecl agents_decl() {
  // At least one key is required. With the comma delimiter set below, `--by health,version`
  // arrives as two values.
  ArgDecl by = required(list_option("by", "by", "BY", ""));
  by.delimiter = ',';
  CommandDecl summary = with_args(
      command("summary", "Counts grouped by health, sync, version, revisions or label keys"),
      {by, option("selector", "SELECTOR", ""),
       choice(option("kind", "KIND", ""), agent_kind_values())});
  // Ranges include both ends, so 5 and 1440 minutes pass while 4 and 1441 do not. --kind lists its
  // three kinds here instead of using agent_kind_values(), so alloy is refused although it is an
  // agent kind.
  CommandDecl pipelines = with_args(
      command("pipelines",
              "Vector, Telegraf and Logstash agents ranked by a component measure over a window"),
      {with_default(choice(option("measure", "MEASURE", ""), measure_values()), "errors"),
       with_default(ranged(option("minutes", "MINUTES", ""), 5, 1440), "60"),
       choice(option("kind", "KIND", ""), {"vector", "telegraf", "logstash"}),
       option("selector", "SELECTOR", ""),
       with_default(ranged(option("limit", "LIMIT", ""), 1, 100), "20")});
  // Commas and repeats combine: `--kind vector,telegraf --kind alloy` gives three values. Each
  // piece is checked by itself, so in `vector,beats` only beats is reported. --health, --sync and
  // --version are plain options, and their comma lists arrive as one string.
  ArgDecl kinds = list_option("kind", "kind", "KIND",
                              "One or more kinds, comma-separated (as --health, --sync and "
                              "--version)");
  kinds.possible_values = agent_kind_values();
  kinds.delimiter = ',';
  CommandDecl agents = with_args(
      command("agents", "Agent instances"),
      {option("selector", "SELECTOR", ""), kinds, option("health", "HEALTH", ""),
       option("sync", "SYNC", ""),
       option("sync_reason", "SYNC_REASON",
              "Reasons of out_of_sync (reload_failed, watcher_stalled, ambiguous_address, "
              "restart_required, upgrade_failed)"),
       option("version", "VERSION", ""),
       hyphen_value(option("sort", "SORT",
                           "Order: external_id, host_name, kind, health, sync, version, "
                           "applied_revision or last_seen_at; a leading '-' descends"))});
  agents.subcommands = {summary, pipelines};
  // Options of the listing cannot precede a subcommand. Without this, `agents --health x summary
  // --by sync` would be accepted although summary has no --health; with it, summary is refused as
  // unexpected.
  agents.args_conflict_with_subcommands = true;
  return agents;
}

CommandDecl agent_decl() {
  // These commands concern the Elastic Agent alone, so they take HOST without --kind. Being a
  // group, diagnostics adds one more level: `agent diagnostics list web-1`.
  CommandDecl diagnostics = group(
      "diagnostics", "Elastic Agent diagnostics bundles",
      {with_args(
           command("request", "Ask the Elastic Agent on HOST for a bundle (REQUEST_DIAGNOSTICS)"),
           {host_arg(), flag("cpu", "Add a CPU profile")}),
       with_args(command("list", "Requests and bundles of the Elastic Agent on HOST"),
                 {host_arg()}),
       with_args(command("download",
                         "Download a ready bundle (secret-admin; recorded as a secret delivery)"),
                 {host_arg(), positional("action", "ACTION", "The request's action id"),
                  path_option("out", "OUT", "Output file (default: the bundle's name)")})});
  // In tap, the ids differ from the spellings: --of is read as "outputs" and --into as "inputs".
  // --max-events has a range but no default, so leaving it out differs from any number given. The
  // pipeline window stops at 60 minutes here, against 1440 in the ranking of many agents.
  return group(
      "agent", "One agent instance",
      {on_agent("show", "Health, sync and reason, desired/served/applied, flags, identity"),
       on_agent("config", "A rendered config of the agent",
                {in_group(flag("desired", ""), "which"), in_group(flag("served", ""), "which"),
                 in_group(flag("applied", ""), "which")}),
       on_agent(
           "pipeline",
           "Configuration graph of a Vector, Telegraf, Logstash or Elastic Agent instance "
           "and its runtime history",
           {with_default(choice(option("which", "WHICH", ""), {"applied", "served", "desired"}),
                         "applied"),
            with_default(choice(option("measure", "MEASURE", ""), measure_values()), "received"),
            with_default(ranged(option("minutes", "MINUTES", ""), 5, 60), "15")}),
       on_agent("live",
                "The components a pod enrolled through a connector runs, with counters, from its "
                "API"),
       on_agent(
           "tap",
           "Sample the events of a Vector, Logstash or Telegraf agent (or a pod enrolled "
           "through a connector), redacted; prints them as JSON lines",
           {list_option("outputs", "of", "OUTPUTS",
                        "Sample the output of this component (a Vector named output, "
                        "route.keep; a Logstash input or filter; a Telegraf input); globs "
                        "allowed (repeatable)"),
            list_option("inputs", "into", "INPUTS",
                        "Sample what flows into this component instead (Logstash: an output; "
                        "repeatable)"),
            with_default(ranged(option("limit", "LIMIT", "Events per interval (and pod)"), 1, 100),
                         "5"),
            with_default(ranged(option("interval_ms", "INTERVAL_MS", ""), 100, 10000), "500"),
            with_default(ranged(option("seconds", "SECONDS",
                                       "Duration; at most tap.maxSeconds of the kind's Settings"),
                                0, kU32Max),
                         "10"),
            ranged(option("max_events", "MAX_EVENTS", "Events kept; at most tap.maxEvents"), 0,
                   kU32Max)}),
       on_agent("restart", "Restart the pod of an agent enrolled through a connector"),
       on_agent("logs", "Heartbeat logs, or component and unit state for Elastic Agent",
                {option("level", "LEVEL", "")}),
       on_agent("events", "Status transitions"),
       on_agent("approve", "Approve a pending enrollment, optionally setting manual labels",
                {positional_list("labels", "LABELS", "KEY=VALUE manual labels", false)}),
       on_agent("quarantine",
                "Keep the agent on the config last served to it: no newer config, no secret values",
                {required(option("reason", "REASON", ""))}),
       on_agent("release", "Resume config and secret delivery"),
       on_agent("action", "Queue an action (Elastic Agent), e.g. settings log_level=debug",
                {positional("action", "ACTION", "settings, or upgrade (a retry, without data)"),
                 positional_list("data", "DATA", "KEY=VALUE data", false)}),
       diagnostics, on_agent("revoke-credential", "Force re-enrollment"),
       on_agent("forget", "Forget the instance"), enroll_decl()});
}

// show declares its own positional under the id "host" because it also takes an agent id, which
// the help of the shared host argument would not say.
CommandDecl usage_decl() {
  return group("usage", "Software usage observation",
               {command("list", "Hosts that collect software usage, with their last collection"),
                with_args(command("show",
                                  "What a host is configured to collect, and how collection is "
                                  "going"),
                          {positional("host", "HOST", "Host name or agent id")})});
}

CommandDecl rollout_decl() {
  // For commands that change a rollout. --reason is optional to the parser in each of them,
  // start-stage included, so the code that runs them must deal with its absence.
  const auto act = [](std::string name, std::string about) {
    return with_args(command(std::move(name), std::move(about)),
                     {positional("ro", "RO", ""), option("reason", "REASON", "")});
  };
  // For commands that only look at or wait for a rollout, so there is no --reason to give.
  const auto on_rollout = [](std::string name, std::string about) {
    return with_args(command(std::move(name), std::move(about)), {positional("ro", "RO", "")});
  };
  // --to is a signed integer, and without it the value is simply absent, with the latest revision
  // chosen later. The agent kind is required, as `rollout start` alone does not say what to roll
  // out.
  return group(
      "rollout", "Rollouts",
      {with_args(command("list", "Rollouts"), {option("state", "STATE", "")}),
       on_rollout("show", "Stages with agents and guardrail values"),
       with_args(command("start", "Start a rollout (default: to the latest revision)"),
                 {choice(positional("kind", "KIND", ""), agent_kind_values()),
                  integer_option("to", "TO", ""), option("policy", "POLICY", "")}),
       act("pause", "Pause a rollout"), act("resume", "Resume a paused or halted rollout"),
       act("advance", "Advance to the next stage"), act("abort", "Abort a rollout"),
       act("approve", "Approve the next stage of a rollout whose policy asks for an approval"),
       act("start-stage", "Start the next stage now, outside its windows (--reason required)"),
       on_rollout("wait",
                  "Wait until the rollout completes (exit 0), halts or is aborted (exit 3)")});
}

CommandDecl pin_decl() {
  ArgDecl selector = option("selector", "SELECTOR", "");
  // Declaring the conflict on one side is enough to refuse the pair in either order. Neither
  // option is required by the parser: `pin create --revision 7 --reason r` is a valid line.
  selector.conflicts_with = {"agent"};
  ArgDecl kinds = list_option("kind", "kind", "KIND", "");
  // No delimiter is set, unlike in agents: several kinds are given by repeating --kind, and
  // `alloy,vector` is checked as one value and refused.
  kinds.possible_values = agent_kind_values();
  return group("pin", "Pins",
               {command("list", "Pins, including scheduled ones"),
                with_args(command("create", "Pin agents to a revision"),
                          {required(integer_option("revision", "REVISION", "")), selector, kinds,
                           option("agent", "AGENT", "Pin one agent (host name)"),
                           required(option("reason", "REASON", "")),
                           option("from", "FROM", "Start time (RFC 3339)"),
                           option("until", "UNTIL", "End time (RFC 3339)")}),
                with_args(command("delete", "Remove a pin; its agents follow the release again"),
                          {positional("id", "ID", "")})});
}

CommandDecl secret_decl() {
  ArgDecl message = option("message", "MESSAGE", "");
  // -m and --message are one option, so giving both counts as using it twice and is refused.
  message.short_name = 'm';
  const auto named = [](std::string name, std::string about) {
    return with_args(command(std::move(name), std::move(about)), {positional("name", "NAME", "")});
  };
  // No command takes the secret value as an argument; set has only --from-file, with stdin as the
  // other source, which keeps values out of the command line. The version to disable must be an
  // integer, so 3 is accepted and v3 is not.
  return group(
      "secret", "Secret values",
      {with_args(command("list", "Secrets with owner, current version and use; never values"),
                 {option("owner", "OWNER", ""),
                  flag("unset", "Only referenced secrets without a value")}),
       named("show", "Versions and the agents that reference it"),
       with_args(
           command("set", "Write a new version, read from stdin or a file"),
           {positional("name", "NAME", ""), path_option("from_file", "FROM_FILE", ""), message,
            option("change_set", "CS",
                   "Stage the first value of a Secret this change set adds; its merge "
                   "writes it")}),
       with_args(command("disable", "Disable a version; agents fall back to the previous one"),
                 {positional("name", "NAME", ""),
                  with_kind(positional("version", "VERSION", ""), ValueKind::integer)}),
       named("deliveries", "Delivery audit")});
}

}  // namespace td::commands
