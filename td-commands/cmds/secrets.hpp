#pragma once
// The body of `taldctl secret`: the tenant's secrets, their versions and
// deliveries. A value travels only from here to the server: read from
// standard input or a file, sent once, never printed.

#include <string>
#include <string_view>

#include "td-commands/cmds/table.hpp"

namespace td::commands {

CommandResult<> run_secret_command(const Matches& matches, CommandContext& ctx);

// The text without one final line end ("\r\n" or "\n").
std::string_view strip_line_end(std::string_view text);

}  // namespace td::commands
