#pragma once
// The entry points of the subcommands, as the asynchronous main calls them.
// Each runs on the program's runtime and returns the command's outcome
// unchanged to the main, which reports a failure and sets the exit status.

#include <boost/asio/awaitable.hpp>

#include "taldrin/cli.hpp"
#include "taldrin/config.hpp"
#include "taldrin/failure.hpp"

namespace td::taldrin {

boost::asio::awaitable<Outcome> run_init(const Config& config, const Init& args);
boost::asio::awaitable<Outcome> run_serve(const Config& config, const Serve& args);
boost::asio::awaitable<Outcome> run_db(const Config& config, const DbCommand& command);
boost::asio::awaitable<Outcome> run_catalog_import(const Config& config, const Import& args);
boost::asio::awaitable<Outcome> run_secrets(const Config& config, const SecretsCommand& command);

// Connector mode reads no configuration file.
boost::asio::awaitable<Outcome> run_connector_serve();
boost::asio::awaitable<Outcome> run_connector_enroll(const Enroll& args);

}  // namespace td::taldrin
