/*
 * Runs a parsed command line: run_command() merges the global options into the context,
 * dispatch_command() finds the top-level command by name and calls its body, and a failure from
 * either step ends in report_command_error() and an exit status.
 */
#include "td-commands/runner.hpp"

#include "td-commands/cli.hpp"
#include "td-commands/cmds/table.hpp"
#include "td-commands/output.hpp"

namespace td::commands {

// An API error prints its own line and diagnostics, without context wrapped around it; other
// errors print their full text. A hint comes last for both kinds.
void report_command_error(CommandContext& ctx, const CommandError& error) {
  if (error.api) {
    if (ctx.json) (void)print_json_value(ctx, error.api->body);
    write_error_line(ctx, "error: " + error_line_text(error));
    for (const auto& diagnostic : error.api->diagnostics)
      write_error_line(ctx, "  " + format_spec_diagnostic(diagnostic));
    if (!error.api->diagnostics_unread.empty())
      write_error_line(ctx,
                       "  the answer's diagnostics could not be read: " + error.api->diagnostics_unread);
  } else {
    write_error_line(ctx, "error: " + error.text());
  }
  if (!error.hint.empty()) write_error_line(ctx, error.hint);
}

int run_command(const Matches& cli, CommandContext& ctx) {
  auto global = read_global_options(cli);
  CommandResult<> result;
  // Unreadable global options skip the dispatch, so no body runs and the context keeps the flags
  // it came with.
  if (!global) {
    result = std::unexpected(global.error());
  } else {
    // A flag the context's creator set stays set.
    ctx.json = ctx.json || global->json;
    ctx.no_wait = ctx.no_wait || global->no_wait;
    result = dispatch_command(cli, ctx);
  }
  if (result) return ctx.exit_status;
  report_command_error(ctx, result.error());
  return exit_code_for_error(result.error());
}

CommandResult<> dispatch_command(const Matches& cli, CommandContext& ctx) {
  if (!cli.sub) return usage_error("a subcommand is required but one was not provided");
  for (const auto& top : top_level_commands()) {
    if (top.decl.name != cli.sub_name) continue;
    // An entry without a body is known to the grammar but cannot be run from here.
    if (!top.body) return command_error("login and context are commands of taldctl itself");
    return top.body(*cli.sub, ctx);
  }
  return usage_error("the subcommand '" + cli.sub_name + "' wasn't recognized");
}

}  // namespace td::commands
