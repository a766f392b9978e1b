#pragma once
// Running one parsed command line inside a prepared context: the global
// options applied, the top-level command dispatched to its body, and a
// failure reported on the context's error stream with its exit status.
// The client program enters here after setting up its transport; the
// server's in-process runner enters here with its own context.

#include "td-commands/context.hpp"
#include "td-commands/error.hpp"
#include "td-commands/grammar.hpp"

namespace td::commands {

// The exit status: the body's own (0 unless it set one), or exit_code_for_error of the failure,
// which is printed first ("error: ...", and for an API error its diagnostics, with JSON output
// preceded by the problem body on the output stream).
int run_command(const Matches& cli, CommandContext& ctx);

CommandResult<> dispatch_command(const Matches& cli, CommandContext& ctx);

void report_command_error(CommandContext& ctx, const CommandError& error);

}  // namespace td::commands
