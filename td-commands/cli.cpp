/*
 * Declares the root command with its global options, and reads those options back from the parsed
 * matches. The argument names tie the two functions together: "output", "no_wait" and "context"
 * have to be spelled alike in both, or the lookup finds nothing.
 */
#include "td-commands/cli.hpp"

#include "td-commands/cmds/table.hpp"

namespace td::commands {

CommandDecl define_cli_command() {
  CommandDecl root = command("taldctl", "Command-line client of the Taldrin management API");
  root.version = std::string(kClientVersion);
  root.subcommand_required = true;
  root.help_when_empty = true;

  ArgDecl output =
      option("output", "OUTPUT", "Output format: tables for people, or the API response unchanged");
  output.short_name = 'o';
  output.possible_values = {"table", "json"};
  output.defaults = {"table"};
  output.global = true;
  ArgDecl no_wait =
      flag("no_wait", "Print the operation id instead of waiting for long operations");
  no_wait.global = true;
  ArgDecl context = option("context", "CONTEXT", "Context to use instead of the current one");
  context.env = "TALDCTL_CONTEXT";
  context.global = true;
  root.args = {output, no_wait, context};

  // The subcommands are copies of the table's declarations, so changes to the root do not reach
  // the table.
  for (const auto& top : top_level_commands()) root.subcommands.push_back(top.decl);
  return root;
}

CommandResult<Global> read_global_options(const Matches& root) {
  Global global;
  auto output = root.value("output");
  // The option declares the default "table", so a value is expected here; the check keeps an empty
  // optional from being dereferenced.
  if (!output) return usage_error("the following required argument was not provided: output");
  global.json = *output == "json";
  auto no_wait = root.value("no_wait");
  if (!no_wait) return usage_error("the following required argument was not provided: no_wait");
  // A flag's value arrives as text, and anything but "true" counts as unset.
  global.no_wait = *no_wait == "true";
  global.context = root.value("context");
  return global;
}

}  // namespace td::commands
