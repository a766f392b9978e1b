#pragma once
// The body of `taldctl assistant`: the tenant's language-model providers,
// read and replaced as one document guarded by its entity tag.

#include "td-commands/cmds/table.hpp"

namespace td::commands {

CommandResult<> run_assistant_command(const Matches& matches, CommandContext& ctx);

}  // namespace td::commands
