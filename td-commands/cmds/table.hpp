#pragma once
// The top-level commands in their order: each one's declaration and the
// body that runs it. `login` and `context` have no body here: only the
// client program runs them.
//
// A command whose server side is missing refuses to run with "'taldctl …'
// is not available yet" and never pretends to have done its work. Which
// commands refuse is not decided here by hand: `pending_commands` names
// each with the routes of the management API it needs and the server does
// not serve yet, and an end-to-end test runs every command against the
// real server and fails as soon as one of those routes answers, or as soon
// as a command refuses without naming one.

#include <functional>
#include <string_view>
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

// A route of the management API: its method and its path template, the
// parameters in braces ("/api/v1/hosts/{host}").
struct ApiRoute {
  std::string_view method;
  std::string_view path;
};

// A command that refuses to run: its path below the program ("agent
// show") and the routes it needs that are not served yet. Only a command
// that works locally may name none.
struct PendingCommand {
  std::string_view path;
  std::vector<ApiRoute> routes;
};

const std::vector<PendingCommand>& pending_commands();
const PendingCommand* find_pending_command(std::string_view path);

}  // namespace td::commands
