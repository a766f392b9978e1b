#pragma once
// The working-copy commands: spec pull, status, diff, log, restore, rebase.

#include "td-commands/grammar.hpp"

namespace td::commands {

CommandDecl spec_decl();
CommandDecl status_decl();
CommandDecl diff_decl();
CommandDecl log_decl();
CommandDecl restore_decl();
CommandDecl rebase_decl();

}  // namespace td::commands
