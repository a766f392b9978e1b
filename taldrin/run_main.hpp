#pragma once
// The asynchronous main: parses the command line, loads the configuration
// (not in connector mode), sets up logging and the TLS library, and runs
// the chosen subcommand.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

#include "taldrin/cli.hpp"
#include "taldrin/failure.hpp"
#include "taldrin/logging.hpp"

namespace td::taldrin {

// The exit status when the main ends without a failure: 0, or the status
// of a help, version or usage-error exit of the command line.
using MainResult = td::Result<int, Failure>;

// `args` are the arguments after the program name.
boost::asio::awaitable<MainResult> run_main(std::vector<std::string> args);

// The form of the log: JSON lines for `serve` when standard output is no
// terminal (a file, a pipe, a container's log), text lines in every other
// case (the one-shot commands print their results between the log's lines).
LogForm log_form_for(const Command& command, bool stdout_is_terminal);

}  // namespace td::taldrin
