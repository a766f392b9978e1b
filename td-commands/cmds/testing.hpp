#pragma once
// Tests, explorations, suites, monitors, environments and test runners.

#include "td-commands/cmds/table.hpp"
#include "td-commands/grammar.hpp"

namespace td::commands {

CommandDecl test_decl();
// list, show, runs, run-show and history; the others refuse as not available.
CommandResult<> run_test_command(const Matches& matches, CommandContext& ctx);
CommandDecl suite_decl();
CommandDecl monitor_decl();
CommandDecl environment_decl();
CommandDecl runner_decl();

}  // namespace td::commands
