#pragma once
// The top-level commands in their order: each one's declaration and the
// body that runs it. `login` and `context` have no body here: only the
// client program runs them.

#include <functional>
#include <vector>

#include "td-commands/context.hpp"
#include "td-commands/error.hpp"
#include "td-commands/grammar.hpp"

namespace td::commands {

// Runs one top-level command with its parse result (the command's own
// matches; its subcommands below them).
using CommandBody = std::function<CommandResult<>(const Matches& matches, CommandContext& ctx)>;

struct TopLevelCommand {
  CommandDecl decl;
  CommandBody body;  // empty for the commands the client program runs itself
};

const std::vector<TopLevelCommand>& top_level_commands();

}  // namespace td::commands
