#pragma once
// The bodies of `taldctl rollout`, `taldctl releases` and `taldctl pin`:
// management API calls and their tables, detail blocks and confirmations.

#include "td-commands/cmds/table.hpp"

namespace td::commands {

CommandResult<> run_rollout_command(const Matches& matches, CommandContext& ctx);
CommandResult<> run_releases_command(const Matches& matches, CommandContext& ctx);
CommandResult<> run_pin_command(const Matches& matches, CommandContext& ctx);

}  // namespace td::commands
