#pragma once
// The bodies of `taldctl targets` (the reads of sets, versions, diffs and
// runs), `taldctl monitor` and `taldctl environment`.

#include "td-commands/cmds/table.hpp"

namespace td::commands {

// list, show, versions, diff and runs of `taldctl targets`.
CommandResult<> run_target_set_reads(const Matches& matches, CommandContext& ctx);
CommandResult<> run_monitor_command(const Matches& matches, CommandContext& ctx);
CommandResult<> run_environment_command(const Matches& matches, CommandContext& ctx);

}  // namespace td::commands
