/*
 * Declares the command lines of four groups as trees of CommandDecl; no request is made and no
 * value is read here. Each public function builds its tree afresh and returns it by value. An
 * argument's first string is the id under which its value is looked up after parsing, as
 * run_connector_command does with "connector", and its upper-case string is what error messages
 * show. Ids and subcommand names are therefore shared with the code that runs the commands and
 * must change together with it.
 */
#include "td-commands/cmds/connections.hpp"

#include <cstdint>
#include <limits>

#include "td-commands/cmds/shapes.hpp"

namespace td::commands {

namespace {

ArgDecl connection_arg() { return positional("connection", "CONNECTION", ""); }

// Puts the connection name in front of the other arguments, and positionals are filled in that
// order: apply web r1 gives connection web and run r1. more is taken by value so that its elements
// can be moved out.
CommandDecl on_connection(std::string name, std::string about, std::vector<ArgDecl> more = {}) {
  std::vector<ArgDecl> args = {connection_arg()};
  for (auto& a : more) args.push_back(std::move(a));
  return with_args(command(std::move(name), std::move(about)), std::move(args));
}

// Takes an option or a positional alike and narrows the finished declaration. Both limits are
// inclusive: 2147483647 parses and 2147483648 is refused. Zero and negative numbers pass, so a
// parsed version need not be one that exists.
ArgDecl int32(ArgDecl arg) {
  arg.kind = ValueKind::integer;
  arg.min = std::numeric_limits<std::int32_t>::min();
  arg.max = std::numeric_limits<std::int32_t>::max();
  return arg;
}

ArgDecl dry_run() { return flag("dry_run", "Print the effect; write nothing"); }

}  // namespace

CommandDecl connection_decl() {
  // list_option takes the plural id first and the singular option name second: --measurement cpu
  // --measurement mem collects both values under measurements. min_assurance has a default, so it
  // reads as low when the option is left out, whereas change_set then has no value.
  CommandDecl export_step = on_connection(
      "cloud-export",
      "Draft the next step of sending a Layer's data to the stack: its writer Secret, then its "
      "Route",
      {positional("layer_path", "LAYER_PATH", ""),
       choice(positional("signal", "SIGNAL", ""), {"metrics", "logs"}),
       option("change_set", "CHANGE_SET", "Add to this draft change set instead of a new one"),
       list_option("measurements", "measurement", "MEASUREMENTS",
                   "Telegraf: export only this measurement (repeatable)"),
       list_option("inputs", "input", "INPUTS",
                   "Vector: a component output the sink reads (repeatable)"),
       list_option("labels", "label", "LABELS",
                   "Vector logs: a static stream label KEY=VALUE (repeatable)"),
       with_default(choice(option("min_assurance", "MIN_ASSURANCE", ""), {"low", "high"}), "low")});
  // create and cloud-discover use with_args directly because they take just a file; a new
  // connection's name stands in its JSON. Apart from list, the other subcommands start with the
  // connection name.
  return group(
      "connection", "Connections to outside systems that write labels",
      {command("list", "Connections with their last and held runs"),
       on_connection("show", "One connection"),
       with_args(command("create",
                         "Create a connection from a JSON file (name, kind, config, credential, "
                         "label_keys, limits)"),
                 {path_positional("file", "FILE")}),
       on_connection(
           "update",
           "Update a connection from a JSON file (config, credential, label_keys, limits, enabled)",
           {path_positional("file", "FILE")}),
       on_connection("delete", "Delete a connection with the labels it wrote"),
       on_connection("runs", "Runs, newest first"),
       on_connection("run", "Run a pulled connection now (directory: a team sync) and wait for it"),
       on_connection("apply", "Apply a held run", {positional("run", "RUN", "")}),
       on_connection("discard", "Discard a held run", {positional("run", "RUN", "")}),
       on_connection(
           "cloud-setup",
           "Inspect a linked Grafana Cloud stack and the provider resources it owns (tenant admin)"),
       with_args(command("cloud-discover",
                         "Preview discovered endpoints with a management CAP JSON request (use - "
                         "for stdin)"),
                 {positional("file", "FILE", "")}),
       on_connection(
           "cloud-manage", "Check, renew or disconnect the connection's management credential",
           {choice(positional("action", "ACTION", ""), {"check", "renew", "disconnect"})}),
       export_step});
}

// The connector argument is plain text to the parser. Whether it is a cluster/namespace pair or an
// id is decided later, when resolve_connector looks for a slash.
CommandDecl connector_decl() {
  return group(
      "connector", "Kubernetes connectors and the Workloads they run",
      {command("list", "Connectors with their state"),
       with_args(
           command("show",
                   "A connector (`<cluster>/<namespace>` or id): workloads, pods, conditions, "
                   "instances"),
           {positional("connector", "CONNECTOR", "")}),
       with_args(command("forget", "Forget a connector with the instances it enrolled"),
                 {positional("connector", "CONNECTOR", "")}),
       command("workloads", "Workload objects and what their connectors applied")});
}

CommandDecl inventory_decl() {
  return group(
      "inventory", "Inventory records pushed to an inventory connection",
      {on_connection("push", "Replace an inventory connection's records from a CSV or JSON file",
                     {path_positional("file", "FILE"), dry_run()}),
       on_connection("records", "The connection's records and whether their hosts report",
                     {flag("missing", "Only records whose host never reported")})});
}

CommandDecl targets_decl() {
  // Same scheme as on_connection, but the first positional has the id name, so code that runs
  // these commands must look up name and not connection.
  const auto on_set = [](std::string name, std::string about, std::vector<ArgDecl> more = {}) {
    std::vector<ArgDecl> args = {positional("name", "NAME", "")};
    for (auto& a : more) args.push_back(std::move(a));
    return with_args(command(std::move(name), std::move(about)), std::move(args));
  };
  // version is an option for show and a required positional for diff under the same id, so only
  // show can find it unset.
  return group(
      "targets", "Target sets: their targets, versions and pushes",
      {command("list",
               "Target sets with their source, current version and the uses that read them"),
       on_set("show", "A set's targets, of its current version or of one version",
              {int32(option("version", "VERSION", "A kept version instead of the current one")),
               option("q", "Q",
                      "Only targets whose key, address, name or an attribute contains this")}),
       on_set("versions", "The kept versions of a set"),
       on_set("diff", "Targets added, removed and changed between two versions",
              {int32(positional("version", "VERSION", "")),
               int32(option("against", "AGAINST", "The earlier version; default the one before"))}),
       on_set("runs", "A set's runs"),
       on_set("push", "Replace a pushed set's targets from a CSV or JSON file",
              {path_positional("file", "FILE"), dry_run()})});
}

}  // namespace td::commands
