#pragma once
// The bodies of `taldctl role-binding`, `taldctl service-account` and
// `taldctl token`, `taldctl mcp-grant` and `taldctl zone`.

#include "td-commands/cmds/table.hpp"

namespace td::commands {

CommandResult<> run_role_binding_command(const Matches& matches, CommandContext& ctx);
CommandResult<> run_service_account_command(const Matches& matches, CommandContext& ctx);
CommandResult<> run_token_command(const Matches& matches, CommandContext& ctx);
CommandResult<> run_mcp_grant_command(const Matches& matches, CommandContext& ctx);
CommandResult<> run_zone_command(const Matches& matches, CommandContext& ctx);

}  // namespace td::commands
