#pragma once
// `tenant show` and the platform administration of tenants.

#include "td-commands/cmds/table.hpp"

namespace td::commands {

CommandDecl tenant_decl();
CommandResult<> run_tenant_command(const Matches& matches, CommandContext& ctx);

CommandDecl platform_decl();
CommandResult<> run_platform_command(const Matches& matches, CommandContext& ctx);

// The id of the tenant a slug or id names.
CommandResult<std::string> resolve_platform_tenant(CommandContext& ctx, const std::string& text);

}  // namespace td::commands
