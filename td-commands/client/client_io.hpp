#pragma once
// The process's side of a client run: its streams and terminal flags, and
// the commands the client program runs itself (login, context), which
// keep the configuration file and never go through the dispatcher.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "td-commands/config.hpp"
#include "td-commands/context.hpp"
#include "td-commands/error.hpp"
#include "td-commands/grammar.hpp"
#include "td-commands/streams.hpp"
#include "td-commands/transport.hpp"

namespace td::commands {

struct ClientIo {
  std::filesystem::path working_dir{"."};
  std::unique_ptr<InputStream> input;
  std::unique_ptr<OutputStream> output;
  std::unique_ptr<OutputStream> error;
  bool input_is_terminal = false;
  bool output_is_terminal = false;
  Sleeper sleep = real_sleeper();  // between retries of a request
  InterruptSource interrupts = no_interrupts();
};

// Builds the transport of one command from the resolved server, token and
// CA file (each may be absent).
using TransportFactory = std::function<CommandResult<std::shared_ptr<ApiTransport>>(
    const std::optional<std::string>& server, const std::optional<std::string>& token,
    const std::optional<std::filesystem::path>& ca_cert)>;

// Asks for a secret: on a terminal with the prompt on the error stream and
// echo off; otherwise the first line of the input. Trimmed either way.
CommandResult<std::string> prompt_secret(ClientIo& io, std::string_view prompt);

// `context list` (table or JSON) and `context use NAME`.
CommandResult<> run_context_command(const Matches& context_matches, ClientIo& io,
                                    const ClientEnv& env, bool json);

struct LoginArgs {
  std::string server;
  std::optional<std::string> name;
  std::optional<std::filesystem::path> ca_cert;
};
CommandResult<LoginArgs> read_login_args(const Matches& login_matches);

CommandResult<> login_command(const LoginArgs& args, ClientIo& io, const ClientEnv& env,
                              const TransportFactory& make_transport);

}  // namespace td::commands
