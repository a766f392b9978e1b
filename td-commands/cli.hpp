#pragma once
// The root command of the client and the global options every command
// line accepts. The top-level commands come from the command table
// (td-commands/cmds/table.hpp), so that one declaration gives the parser,
// the help, the registry and the dispatch.

#include <optional>
#include <string>
#include <string_view>

#include "td-commands/error.hpp"
#include "td-commands/grammar.hpp"

namespace td::commands {

inline constexpr std::string_view kClientVersion = "1.0.0-rc.9";

struct Global {
  bool json = false;  // --output json
  bool no_wait = false;
  std::optional<std::string> context;
};

// The root command "taldctl" with the global options and every top-level
// command, not yet finished for parsing.
CommandDecl define_cli_command();

CommandResult<Global> read_global_options(const Matches& root);

}  // namespace td::commands
