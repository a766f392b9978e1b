#pragma once
// `taldctl mib`: the objects of local MIB files with their numeric OIDs, or
// the inputs.snmp options that poll chosen ones.

#include "td-commands/cmds/table.hpp"

namespace td::commands {

CommandResult<> run_mib_command(const Matches& matches, CommandContext& ctx);

}  // namespace td::commands
