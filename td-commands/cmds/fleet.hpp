#pragma once
// The fleet commands: hosts, agents, software usage, rollouts, pins and
// secret values.

#include "td-commands/grammar.hpp"

namespace td::commands {

CommandDecl hosts_decl();
CommandDecl host_decl();
CommandDecl agents_decl();
CommandDecl agent_decl();
CommandDecl usage_decl();
CommandDecl rollout_decl();
CommandDecl pin_decl();
CommandDecl secret_decl();

}  // namespace td::commands
