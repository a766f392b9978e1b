#pragma once
// The spec workflow commands: validate, render, explain, impact and the
// change sets.

#include "td-commands/grammar.hpp"

namespace td::commands {

CommandDecl validate_decl();
CommandDecl render_decl();
CommandDecl explain_decl();
CommandDecl impact_decl();
CommandDecl changeset_decl();

}  // namespace td::commands
