#pragma once
// The local tools (a Telegraf parser, a VRL program, MIB files), the
// imports of existing agent configs and the catalog.

#include "td-commands/grammar.hpp"

namespace td::commands {

CommandDecl telegraf_parse_decl();
CommandDecl vector_vrl_decl();
CommandDecl mib_decl();
CommandDecl import_decl();
CommandDecl catalog_decl();

}  // namespace td::commands
