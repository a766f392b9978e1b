/*
 * Takes the arguments to one finished subcommand. run_main parses them and then ends with the
 * parser's own text and status, runs the connector without a configuration, or loads the
 * configuration and passes it to dispatch. Both running paths set up logging and then TLS before
 * the subcommand starts. Failures go back to the caller in the result and are not printed here.
 */
#include "taldrin/run_main.hpp"

#include <openssl/ssl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>

#include "taldrin/commands.hpp"
#include "taldrin/config.hpp"

namespace td::taldrin {

namespace {

void write_all(std::FILE* stream, const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Every TLS use in the process (listeners, outbound calls, the database
// connection) goes through OpenSSL's default provider; loading it again is
// harmless, so nothing is reported.
void install_tls_provider() { OPENSSL_init_ssl(0, nullptr); }

// A subcommand's success carries no status of its own, so it becomes 0; a failure is moved on
// unchanged.
MainResult finish(Outcome outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return 0;
}

boost::asio::awaitable<Outcome> run_connector(const Connector& connector) {
  // Whatever is not Enroll serves, so a further connector command needs a branch of its own here.
  if (const auto* enroll = std::get_if<Enroll>(&connector.command))
    co_return co_await run_connector_enroll(*enroll);
  co_return co_await run_connector_serve();
}

boost::asio::awaitable<Outcome> dispatch(const Config& config, const Command& command) {
  if (const auto* init = std::get_if<Init>(&command)) co_return co_await run_init(config, *init);
  if (const auto* serve = std::get_if<Serve>(&command))
    co_return co_await run_serve(config, *serve);
  if (const auto* db = std::get_if<Db>(&command)) co_return co_await run_db(config, db->command);
  // std::get throws for any catalog command but Import, so another one has to be told apart before
  // this.
  if (const auto* catalog = std::get_if<Catalog>(&command))
    co_return co_await run_catalog_import(config, std::get<Import>(catalog->command));
  if (const auto* secrets = std::get_if<Secrets>(&command))
    co_return co_await run_secrets(config, secrets->command);
  // run_main branches off the connector earlier, so this is reached only by a command that has no
  // branch above.
  internal_error("the connector reached the dispatch of configured commands");
}

}  // namespace

LogForm log_form_for(const Command& command, bool stdout_is_terminal) {
  return std::holds_alternative<Serve>(command) && !stdout_is_terminal ? LogForm::Json
                                                                       : LogForm::Text;
}

boost::asio::awaitable<MainResult> run_main(std::vector<std::string> args) {
  auto parsed = parse_cli(args, process_env);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    write_all(stdout, exit->out);
    write_all(stderr, exit->err);
    co_return exit->status;
  }
  // Refers into `parsed`, which lives in the coroutine's frame and so stays valid while the
  // subcommand is awaited.
  const Cli& cli = std::get<Cli>(parsed);

  if (const auto* connector = std::get_if<Connector>(&cli.command)) {
    init_logging(kConnectorDefaultFilter, log_form_for(cli.command, ::isatty(STDOUT_FILENO) == 1));
    install_tls_provider();
    co_return finish(co_await run_connector(*connector));
  }

  // Before logging: a configuration error is the only output.
  auto config = load_config(cli.config);
  if (!config) co_return std::unexpected(std::move(config.error()));

  init_logging(kServerDefaultFilter, log_form_for(cli.command, ::isatty(STDOUT_FILENO) == 1));
  install_tls_provider();
  co_return finish(co_await dispatch(*config, cli.command));
}

}  // namespace td::taldrin
