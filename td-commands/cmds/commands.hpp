#pragma once
// `commands`: the command registry as a table or as the JSON document.

#include "td-commands/cmds/table.hpp"

namespace td::commands {

CommandDecl commands_decl();
CommandResult<> run_commands_command(const Matches& matches, CommandContext& ctx);

}  // namespace td::commands
