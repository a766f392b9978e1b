#pragma once
// Tests, explorations, suites, monitors, environments and test runners.

#include "td-commands/grammar.hpp"

namespace td::commands {

CommandDecl test_decl();
CommandDecl suite_decl();
CommandDecl monitor_decl();
CommandDecl environment_decl();
CommandDecl runner_decl();

}  // namespace td::commands
