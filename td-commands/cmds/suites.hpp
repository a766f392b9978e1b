#pragma once
// The body of `taldctl suite`: the Suites of the head revision with the
// tests they resolve to, read from the spec files the server serves.

#include "td-commands/cmds/table.hpp"

namespace td::commands {

CommandResult<> run_suite_command(const Matches& matches, CommandContext& ctx);

}  // namespace td::commands
