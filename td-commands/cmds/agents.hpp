#pragma once
// The body of `taldctl agent`: the commands on one agent instance whose
// server side is there, each finding the instance through its host.

#include <string>
#include <string_view>

#include "td-commands/cmds/table.hpp"

namespace td::commands {

CommandResult<> run_agent_command(const Matches& matches, CommandContext& ctx);

// The local file name of a downloaded bundle: the last path component of
// the server's name, so that the server never chooses where a file goes.
std::string bundle_file_name(std::string_view server_name);

}  // namespace td::commands
