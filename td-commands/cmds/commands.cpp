/*
 * Walks the declared command tree and prints its commands, as a JSON document or as a three-column
 * table; --assistant is passed on to the document and picks the other registry for the table.
 */
#include "td-commands/cmds/commands.hpp"

#include "td-commands/cli.hpp"
#include "td-commands/output.hpp"
#include "td-commands/registry.hpp"

namespace td::commands {

CommandDecl commands_decl() {
  CommandDecl c = command("commands", "Print the command registry (names, arguments, effects)");
  c.args = {flag("json", "Print the registry as JSON (for the browser assistant)"),
            flag("assistant", "Only the commands the assistant's shell offers")};
  return c;
}

CommandResult<> run_commands_command(const Matches& matches, CommandContext& ctx) {
  const bool assistant = matches.flag("assistant");
  // The registry is derived from a root declared afresh here, because matches describes the parsed
  // line and not the tree of possible commands.
  const CommandDecl root = define_cli_command();
  // Only --json chooses the document; the global --output does not.
  if (matches.flag("json")) return print_json_value(ctx, registry_document(root, assistant));
  std::vector<TableRow> rows;
  for (const auto& spec : assistant ? build_assistant_registry(root) : build_command_registry(root))
    rows.push_back({spec.name, std::string(core::enum_text(spec.effect)), spec.about});
  return write_output_bytes(ctx, render_table({"COMMAND", "EFFECT", "PURPOSE"}, rows));
}

}  // namespace td::commands
