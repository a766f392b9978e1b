/*
 * Turns a program's tree of command declarations into a flat registry and a JSON document
 * describing it. The tree is first completed by finish_command, then walked depth first into path
 * and declaration pairs, and each pair becomes a CommandSpec. The effect of a command is not part
 * of its declaration: it is looked up by full path in a fixed table, and a listed command without
 * a row there aborts the process. The effect also decides, together with a few excluded paths,
 * whether a command belongs to the assistant's smaller registry. The JSON helpers at the end of
 * this path only copy finished specs and make no choices about which commands appear.
 */
#include "td-commands/registry.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <boost/json.hpp>

namespace td::commands {

namespace json = boost::json;

// Maps full command paths, words joined by single blanks, to their effect. A parent and its child
// need separate rows, as "agents" and "agents summary" have. Adding or renaming a command in the
// tree means changing its row here as well, or building the registry aborts.
const std::vector<std::pair<std::string_view, CommandEffect>>& effects_table() {
  // Built once on first use and kept until the program ends, so the returned reference stays valid
  // and the string views point at literals. Rows are grouped by effect for reading only; lookup
  // does not depend on their order as long as a path appears once.
  static const std::vector<std::pair<std::string_view, CommandEffect>> table = {
      {"context list", CommandEffect::local_read},
      {"commands", CommandEffect::local_read},
      {"status", CommandEffect::local_read},
      {"diff", CommandEffect::local_read},
      {"telegraf-parse", CommandEffect::local_read},
      {"vector-vrl", CommandEffect::local_read},
      {"mib", CommandEffect::local_read},
      {"context use", CommandEffect::local_stage},
      {"restore", CommandEffect::local_stage},
      {"rebase", CommandEffect::local_stage},
      {"test import-chrome", CommandEffect::local_stage},
      {"import telegraf", CommandEffect::local_stage},
      {"import vector", CommandEffect::local_stage},
      {"import logstash", CommandEffect::local_stage},
      {"import alloy", CommandEffect::local_stage},
      {"import hiera", CommandEffect::local_stage},
      {"import filebeat", CommandEffect::local_stage},
      {"import winlogbeat", CommandEffect::local_stage},
      {"login", CommandEffect::remote_read},
      {"spec pull", CommandEffect::remote_read},
      {"log", CommandEffect::remote_read},
      {"validate", CommandEffect::remote_read},
      {"render", CommandEffect::remote_read},
      {"explain", CommandEffect::remote_read},
      {"impact", CommandEffect::remote_read},
      {"changeset list", CommandEffect::remote_read},
      {"changeset show", CommandEffect::remote_read},
      {"hosts", CommandEffect::remote_read},
      {"host show", CommandEffect::remote_read},
      {"agents", CommandEffect::remote_read},
      {"agents summary", CommandEffect::remote_read},
      {"agents pipelines", CommandEffect::remote_read},
      {"agent show", CommandEffect::remote_read},
      {"agent config", CommandEffect::remote_read},
      {"agent pipeline", CommandEffect::remote_read},
      {"agent live", CommandEffect::remote_read},
      {"agent logs", CommandEffect::remote_read},
      {"agent events", CommandEffect::remote_read},
      {"agent diagnostics list", CommandEffect::remote_read},
      {"connector list", CommandEffect::remote_read},
      {"connector show", CommandEffect::remote_read},
      {"connector workloads", CommandEffect::remote_read},
      {"placements", CommandEffect::remote_read},
      {"releases", CommandEffect::remote_read},
      {"rollout list", CommandEffect::remote_read},
      {"rollout show", CommandEffect::remote_read},
      {"rollout wait", CommandEffect::remote_read},
      {"pin list", CommandEffect::remote_read},
      {"secret list", CommandEffect::remote_read},
      {"secret show", CommandEffect::remote_read},
      {"secret deliveries", CommandEffect::remote_read},
      {"test list", CommandEffect::remote_read},
      {"test show", CommandEffect::remote_read},
      {"test runs", CommandEffect::remote_read},
      {"test run-show", CommandEffect::remote_read},
      {"test history", CommandEffect::remote_read},
      {"test explore list", CommandEffect::remote_read},
      {"test explore runners", CommandEffect::remote_read},
      {"suite list", CommandEffect::remote_read},
      {"suite show", CommandEffect::remote_read},
      {"suite runs", CommandEffect::remote_read},
      {"suite run-show", CommandEffect::remote_read},
      {"monitor list", CommandEffect::remote_read},
      {"monitor show", CommandEffect::remote_read},
      {"environment list", CommandEffect::remote_read},
      {"environment show", CommandEffect::remote_read},
      {"runner list", CommandEffect::remote_read},
      {"runner show", CommandEffect::remote_read},
      {"usage list", CommandEffect::remote_read},
      {"usage show", CommandEffect::remote_read},
      {"catalog search", CommandEffect::remote_read},
      {"catalog show", CommandEffect::remote_read},
      {"user list", CommandEffect::remote_read},
      {"team list", CommandEffect::remote_read},
      {"team show", CommandEffect::remote_read},
      {"connection list", CommandEffect::remote_read},
      {"connection show", CommandEffect::remote_read},
      {"connection runs", CommandEffect::remote_read},
      {"connection cloud-setup", CommandEffect::remote_read},
      {"inventory records", CommandEffect::remote_read},
      {"targets list", CommandEffect::remote_read},
      {"targets show", CommandEffect::remote_read},
      {"targets versions", CommandEffect::remote_read},
      {"targets diff", CommandEffect::remote_read},
      {"targets runs", CommandEffect::remote_read},
      {"role-binding list", CommandEffect::remote_read},
      {"service-account list", CommandEffect::remote_read},
      {"token list", CommandEffect::remote_read},
      {"mcp-grant list", CommandEffect::remote_read},
      {"enrollment-token list", CommandEffect::remote_read},
      {"trust-anchor list", CommandEffect::remote_read},
      {"zone list", CommandEffect::remote_read},
      {"audit events", CommandEffect::remote_read},
      {"audit sink list", CommandEffect::remote_read},
      {"assistant providers get", CommandEffect::remote_read},
      {"tenant show", CommandEffect::remote_read},
      {"platform tenant list", CommandEffect::remote_read},
      {"platform tenant show", CommandEffect::remote_read},
      {"platform audit", CommandEffect::remote_read},
      {"changeset submit", CommandEffect::remote_stage},
      {"changeset validate", CommandEffect::remote_stage},
      {"changeset revert", CommandEffect::remote_stage},
      {"agent tap", CommandEffect::remote_run},
      {"test try", CommandEffect::remote_run},
      {"test explore start", CommandEffect::remote_run},
      {"test explore do", CommandEffect::remote_run},
      {"test explore snapshot", CommandEffect::remote_run},
      {"test explore stop", CommandEffect::remote_run},
      {"suite run", CommandEffect::remote_run},
      {"suite cancel", CommandEffect::remote_run},
      {"monitor run", CommandEffect::remote_run},
      {"changeset review", CommandEffect::remote_write},
      {"changeset merge", CommandEffect::remote_write},
      {"changeset close", CommandEffect::remote_write},
      {"host label", CommandEffect::remote_write},
      {"host owner", CommandEffect::remote_write},
      {"host set-availability", CommandEffect::remote_write},
      {"host forget", CommandEffect::remote_write},
      {"agent restart", CommandEffect::remote_write},
      {"agent approve", CommandEffect::remote_write},
      {"agent quarantine", CommandEffect::remote_write},
      {"agent release", CommandEffect::remote_write},
      {"agent action", CommandEffect::remote_write},
      {"agent diagnostics request", CommandEffect::remote_write},
      {"agent diagnostics download", CommandEffect::remote_write},
      {"agent revoke-credential", CommandEffect::remote_write},
      {"agent forget", CommandEffect::remote_write},
      {"connector forget", CommandEffect::remote_write},
      {"agent enroll", CommandEffect::remote_write},
      {"rollout start", CommandEffect::remote_write},
      {"rollout pause", CommandEffect::remote_write},
      {"rollout resume", CommandEffect::remote_write},
      {"rollout advance", CommandEffect::remote_write},
      {"rollout abort", CommandEffect::remote_write},
      {"rollout approve", CommandEffect::remote_write},
      {"rollout start-stage", CommandEffect::remote_write},
      {"pin create", CommandEffect::remote_write},
      {"pin delete", CommandEffect::remote_write},
      {"secret set", CommandEffect::remote_write},
      {"secret disable", CommandEffect::remote_write},
      {"test explore pair", CommandEffect::remote_write},
      {"runner drain", CommandEffect::remote_write},
      {"runner resume", CommandEffect::remote_write},
      {"user add", CommandEffect::remote_write},
      {"user disable", CommandEffect::remote_write},
      {"user enable", CommandEffect::remote_write},
      {"team create", CommandEffect::remote_write},
      {"team update", CommandEffect::remote_write},
      {"team delete", CommandEffect::remote_write},
      {"team member add", CommandEffect::remote_write},
      {"team member remove", CommandEffect::remote_write},
      {"connection create", CommandEffect::remote_write},
      {"connection update", CommandEffect::remote_write},
      {"connection delete", CommandEffect::remote_write},
      {"connection run", CommandEffect::remote_write},
      {"connection apply", CommandEffect::remote_write},
      {"connection discard", CommandEffect::remote_write},
      {"connection cloud-discover", CommandEffect::remote_write},
      {"connection cloud-manage", CommandEffect::remote_write},
      {"connection cloud-export", CommandEffect::remote_write},
      {"inventory push", CommandEffect::remote_write},
      {"targets push", CommandEffect::remote_write},
      {"role-binding create", CommandEffect::remote_write},
      {"role-binding review", CommandEffect::remote_write},
      {"role-binding delete", CommandEffect::remote_write},
      {"service-account create", CommandEffect::remote_write},
      {"service-account delete", CommandEffect::remote_write},
      {"token create", CommandEffect::remote_write},
      {"token revoke", CommandEffect::remote_write},
      {"mcp-grant revoke", CommandEffect::remote_write},
      {"enrollment-token create", CommandEffect::remote_write},
      {"enrollment-token revoke", CommandEffect::remote_write},
      {"trust-anchor create", CommandEffect::remote_write},
      {"trust-anchor delete", CommandEffect::remote_write},
      {"zone create", CommandEffect::remote_write},
      {"zone delete", CommandEffect::remote_write},
      {"audit sink create", CommandEffect::remote_write},
      {"audit sink update", CommandEffect::remote_write},
      {"audit sink delete", CommandEffect::remote_write},
      {"assistant providers set", CommandEffect::remote_write},
      {"platform tenant update", CommandEffect::remote_write},
      {"platform tenant delete", CommandEffect::remote_write},
      {"platform catalog import", CommandEffect::remote_write},
  };
  return table;
}

// Compares whole paths, so a bare prefix such as "agent" finds nothing although "agent show" has a
// row. The scan is linear and the first match wins; an unknown path gives an empty optional and
// leaves the reaction to the caller.
std::optional<CommandEffect> effect_of(std::string_view path) {
  for (const auto& [name, effect] : effects_table())
    if (name == path) return effect;
  return std::nullopt;
}

namespace {

// Appends the commands below `command` to `out`, each parent ahead of its children and siblings in
// declaration order. The command passed in is not added itself, which keeps the root out of the
// list. Each entry holds a copy of its declaration, so the result does not depend on the tree
// staying alive.
void walk_command_tree(const std::string& prefix, const CommandDecl& command,
                       std::vector<std::pair<std::string, CommandDecl>>& out) {
  for (const auto& sub : command.subcommands) {
    // Skips a help command together with everything below it, at each level, so help needs no row
    // in the effects table.
    if (sub.name == "help") continue;
    // The empty prefix marks the top level and avoids a leading blank, which would make each
    // lookup fail: "rollout" under the root stays "rollout", and "list" below it becomes "rollout
    // list".
    const std::string path = prefix.empty() ? sub.name : prefix + " " + sub.name;
    // A command whose only child is help counts as having no real subcommands, so it is still
    // listed even when it is marked as requiring one.
    const bool has_real_subs = std::any_of(sub.subcommands.begin(), sub.subcommands.end(),
                                           [](const CommandDecl& c) { return c.name != "help"; });
    // A pure group, which cannot run without a subcommand, is left out and needs no effect. A
    // command that has subcommands but also runs alone is listed beside them and needs its own
    // row.
    if (!(has_real_subs && sub.subcommand_required)) out.emplace_back(path, sub);
    // Runs for omitted groups too, since their children are the commands that can be run.
    walk_command_tree(path, sub, out);
  }
}

// Writes one argument as JSON. The keys long, short, values and default appear only when there is
// something to put in them, so a reader must treat a missing key as "none"; the other keys are
// present each time.
json::object arg_spec_json(const ArgSpec& a) {
  json::object o;
  o["name"] = a.name;
  if (a.long_name) o["long"] = *a.long_name;
  // Wrapped in a string because Boost.JSON would store a bare character as a number: 'o' would
  // come out as 111 instead of "o".
  if (a.short_name) o["short"] = std::string(1, *a.short_name);
  o["positional"] = a.positional;
  o["required"] = a.required;
  o["takes_value"] = a.takes_value;
  o["multiple"] = a.multiple;
  if (!a.values.empty()) {
    json::array values;
    for (const auto& v : a.values) values.emplace_back(v);
    o["values"] = std::move(values);
  }
  if (a.default_value) o["default"] = *a.default_value;
  o["help"] = a.help;
  return o;
}

// Writes one command as JSON with a fixed set of keys. Unlike the values of an argument, args is
// written even when empty, so a reader can loop over it without a check.
json::object command_spec_json(const CommandSpec& c) {
  json::object o;
  o["name"] = c.name;
  o["effect"] = std::string(core::enum_text(c.effect));
  o["about"] = c.about;
  o["usage"] = c.usage;
  json::array args;
  for (const auto& a : c.args) args.push_back(arg_spec_json(a));
  o["args"] = std::move(args);
  o["assistant"] = c.assistant;
  return o;
}

}  // namespace

// Starts the walk with an empty prefix, so paths leave out the program's own name. The tree is
// taken as it is given, without completing it; build_command_registry passes one that
// finish_command has already handled. A root without subcommands gives an empty list.
std::vector<std::pair<std::string, CommandDecl>> collect_command_entries(const CommandDecl& root) {
  std::vector<std::pair<std::string, CommandDecl>> out;
  walk_command_tree("", root, out);
  return out;
}

// Reduces a declaration to what the registry shows, or returns nothing for arguments that are
// hidden or only print help or the version. Both the per-command lists and the global list go
// through here, so they leave out the same kinds.
std::optional<ArgSpec> arg_spec_from_arg(const ArgDecl& arg) {
  if (arg.hidden || arg.action == ArgAction::help || arg.action == ArgAction::version)
    return std::nullopt;
  ArgSpec spec;
  spec.name = arg.id;
  spec.long_name = arg.long_name;
  spec.short_name = arg.short_name;
  spec.positional = arg.positional();
  spec.required = arg.required;
  spec.takes_value = arg.takes_value();
  // True if the option may be repeated, or if one use accepts two or more values. An argument with
  // max_values 1 and an action other than append stays single.
  spec.multiple = arg.action == ArgAction::append || arg.max_values >= 2;
  // A plain switch takes no value, so any possible values declared on it are kept out of the
  // registry.
  if (spec.takes_value) spec.values = arg.possible_values;
  // Only the first default is carried over; an argument with defaults "a" and "b" is shown with
  // "a".
  if (!arg.defaults.empty()) spec.default_value = arg.defaults.front();
  spec.help = arg.help;
  return spec;
}

// Builds the registry entry for one path. The path must have a row in the effects table: a missing
// one is treated as a programming error and ends the process, not as something a caller can
// handle.
CommandSpec command_spec_from_entry(const std::string& path, const CommandDecl& command,
                                    const std::string& program) {
  auto effect = effect_of(path);
  if (!effect) {
    // Names the path before aborting, since abort by itself would not tell which row is missing.
    std::fprintf(stderr, "command %s has no effect in EFFECTS\n", path.c_str());
    std::abort();
  }
  CommandSpec spec;
  spec.name = path;
  spec.effect = *effect;
  spec.about = command.about;
  // The usage line needs the whole call, so program and path are joined: a program named "x" with
  // path "rollout list" is rendered as "x rollout list".
  spec.usage = render_usage(command, program + " " + path);
  for (const auto& arg : command.args) {
    // Global arguments apply to all commands, so registry_document lists them once at the top
    // instead of repeating them in each entry.
    if (arg.global) continue;
    if (auto a = arg_spec_from_arg(arg)) spec.args.push_back(std::move(*a));
  }
  // Commands that write remotely are kept from the assistant, and four more are excluded by path
  // although their effects would let them through. So "status" is offered, "rollout pause" is not
  // because of its effect, and "login" is not despite being remote_read. A remote_run command such
  // as "suite run" is offered, so the effect given to a new row also decides its exposure here.
  spec.assistant = *effect != CommandEffect::remote_write && path != "login" &&
                   path != "commands" && path != "context list" && path != "context use";
  return spec;
}

// Completes the tree before walking it, so that paths, arguments and the program name in usage
// lines come from the same finished declaration. Entries keep the order of the walk.
std::vector<CommandSpec> build_command_registry(const CommandDecl& root) {
  const CommandDecl finished = finish_command(root);
  std::vector<CommandSpec> specs;
  for (const auto& [path, command] : collect_command_entries(finished))
    specs.push_back(command_spec_from_entry(path, command, finished.name));
  return specs;
}

// Filters the full registry afterwards rather than during the walk, so commands the assistant does
// not get must have an effect too. The remaining entries keep their order.
std::vector<CommandSpec> build_assistant_registry(const CommandDecl& root) {
  auto specs = build_command_registry(root);
  std::erase_if(specs, [](const CommandSpec& s) { return !s.assistant; });
  return specs;
}

// Puts the program name, version, global arguments and commands into one JSON object. The tree is
// finished here for the version and the global arguments; the registry builders receive the
// original root and finish it themselves.
json::value registry_document(const CommandDecl& root, bool assistant) {
  const CommandDecl finished = finish_command(root);
  json::object doc;
  doc["program"] = assistant ? "td" : "taldctl";
  // A program without a version gets an empty string, so the key is present either way.
  doc["version"] = finished.version.value_or("");
  json::array globals;
  // Takes the global arguments from the root only. Hidden, help and version arguments drop out
  // because arg_spec_from_arg returns nothing for them.
  for (const auto& arg : finished.args)
    if (arg.global)
      if (auto a = arg_spec_from_arg(arg)) globals.push_back(arg_spec_json(*a));
  doc["global_args"] = std::move(globals);
  json::array commands;
  // Both branches return a vector by value, and the range-for keeps that temporary alive until the
  // loop ends, so referring to its elements is valid.
  for (const auto& spec : assistant ? build_assistant_registry(root) : build_command_registry(root))
    commands.push_back(command_spec_json(spec));
  doc["commands"] = std::move(commands);
  return doc;
}

}  // namespace td::commands
