#pragma once
// What the command families share: the value lists some arguments take,
// the small argument shapes that recur, and the body of a command whose
// server side is not there yet.

#include <cstdint>
#include <string>
#include <vector>

#include "td-commands/cmds/table.hpp"

namespace td::commands {

// The fixed value lists, in the order help and refusals show them.
const std::vector<std::string>& agent_kind_values();
const std::vector<std::string>& bootstrap_agent_values();
const std::vector<std::string>& bootstrap_format_values();
const std::vector<std::string>& review_decision_values();

ArgDecl path_positional(std::string id, std::string value_name, std::string help = "");
ArgDecl choice(ArgDecl arg, std::vector<std::string> values);
ArgDecl with_default(ArgDecl arg, std::string value);
ArgDecl required(ArgDecl arg);
ArgDecl with_kind(ArgDecl arg, ValueKind kind);
// An integer within [min, max].
ArgDecl ranged(ArgDecl arg, std::int64_t min, std::int64_t max);
CommandDecl with_args(CommandDecl command, std::vector<ArgDecl> args);

// The answer of a family's body to a path its grammar does not have.
CommandResult<> unrecognized_subcommand(const std::string& path);

}  // namespace td::commands
