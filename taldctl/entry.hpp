#pragma once
// The client program's entry: parse one command line, run the command
// (login and context here, every other command through the command
// library) and give the exit status.

#include <string>
#include <vector>

#include "td-commands/client/client_io.hpp"
#include "td-commands/config.hpp"

namespace td::taldctl {

// `args` are the process arguments after the program name; `env` is read
// for the environment fallbacks of options (TALDCTL_CONTEXT).
int run_client(const std::vector<std::string>& args, commands::ClientIo io,
               const commands::ClientEnv& client_env, const commands::EnvLookup& env);

// Loads the configuration, resolves the context, builds the transport and
// runs the command; 1 when any of the set-up steps fails.
int run_library_command(const commands::Matches& cli, commands::ClientIo io,
                        const commands::ClientEnv& client_env);

// The process entry: real streams, environment and arguments.
int client_main(int argc, char** argv);

}  // namespace td::taldctl
