#pragma once
// The body of `taldctl agent`: the commands on one agent instance whose
// server side is there, each finding the instance through its host.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "td-commands/cmds/table.hpp"

namespace td::commands {

CommandResult<> run_agent_command(const Matches& matches, CommandContext& ctx);

// The local file name of a downloaded bundle: the last path component of
// the server's name, so that the server never chooses where a file goes.
std::string bundle_file_name(std::string_view server_name);

// The live view in table form: state, version and error, then the
// components with their event counters and what each output sent.
std::string print_agent_live(const boost::json::value& answer);

// The pipeline view in table form: the artifact, history and latest
// sample, the components of the topology, then its edges.
std::string print_agent_pipeline(const boost::json::value& answer);

}  // namespace td::commands
