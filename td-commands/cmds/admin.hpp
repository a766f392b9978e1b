#pragma once
// The administration families: members, teams, role bindings, service
// accounts, tokens, MCP grants, enrollment tokens, trust anchors, network
// zones, audit and the assistant's providers.

#include "td-commands/grammar.hpp"

namespace td::commands {

CommandDecl user_decl();
CommandDecl team_decl();
CommandDecl role_binding_decl();
CommandDecl service_account_decl();
CommandDecl token_decl();
CommandDecl mcp_grant_decl();
CommandDecl enrollment_token_decl();
CommandDecl trust_anchor_decl();
CommandDecl zone_decl();
CommandDecl audit_decl();
CommandDecl assistant_decl();

}  // namespace td::commands
