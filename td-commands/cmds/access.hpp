#pragma once
// The bodies of `taldctl role-binding`, `taldctl service-account` and
// `taldctl token`.

#include "td-commands/cmds/table.hpp"

namespace td::commands {

CommandResult<> run_role_binding_command(const Matches& matches, CommandContext& ctx);
CommandResult<> run_service_account_command(const Matches& matches, CommandContext& ctx);
CommandResult<> run_token_command(const Matches& matches, CommandContext& ctx);

}  // namespace td::commands
