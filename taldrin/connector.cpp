#include <cstdio>
#include <string>
#include <string_view>

#include "taldrin/commands.hpp"
#include "td-connector/runtime.hpp"

namespace td::taldrin {

namespace {

void write_line(std::FILE* stream, std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

Failure connector_failure(connector::ConnectorError&& e) {
  return Failure(std::move(e.message), std::move(e.causes));
}

}  // namespace

boost::asio::awaitable<Outcome> run_connector_serve() {
  // The settings come first: a deployment that lacks a variable learns so
  // before anything starts.
  auto settings = connector::read_connector_settings();
  if (!settings) co_return std::unexpected(connector_failure(std::move(settings.error())));
  co_return std::unexpected(not_built_yet(Connector{ConnectorServe{}}));
}

// The only task of its process (an init container), so the enrollment's
// blocking requests and pauses hold up nothing else.
boost::asio::awaitable<Outcome> run_connector_enroll(const Enroll& args) {
  const connector::EnrollOutput output{
      .out = [](std::string_view line) { write_line(stdout, line); },
      .err = [](std::string_view line) { write_line(stderr, line); },
  };
  auto enrolled = connector::enroll_pod({.connector_url = args.connector_url,
                                         .token_file = args.token_file.string(),
                                         .out = args.out.string()},
                                        output);
  if (!enrolled) co_return std::unexpected(connector_failure(std::move(enrolled.error())));
  co_return Outcome{};
}

}  // namespace td::taldrin
