#pragma once
// Connections to outside systems, Kubernetes connectors, inventory
// records and target sets.

#include "td-commands/grammar.hpp"

namespace td::commands {

CommandDecl connection_decl();
CommandDecl connector_decl();
CommandDecl inventory_decl();
CommandDecl targets_decl();

}  // namespace td::commands
