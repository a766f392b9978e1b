/*
 * Turns one argument list into an exit status. client_main gathers the process's streams, working
 * directory and environment for run_client, which parses the words and then prints the parser's
 * own text, runs login or context itself, or passes the matches to run_library_command. Failed
 * steps come back as values and end as one "error: " line. The streams belong to ClientIo and move
 * into the CommandContext only after set-up has succeeded, so set-up failures can still be written
 * through it.
 */
#include "taldctl/entry.hpp"

#include <signal.h>
#include <unistd.h>

#include "taldctl/http_transport.hpp"
#include "taldctl/version.hpp"
#include "td-commands/cli.hpp"
#include "td-commands/runner.hpp"

namespace td::taldctl {

namespace fs = std::filesystem;
using namespace td::commands;

namespace {

void write_failure(OutputStream& stream, const CommandError& error) {
  (void)stream.write("error: " + error.text() + "\n");
}

// login_command gets a way to build a client instead of a finished one, because server, token and
// CA certificate are only given when the factory is called.
TransportFactory http_factory() {
  return
      [](const std::optional<std::string>& server, const std::optional<std::string>& token,
         const std::optional<fs::path>& ca_cert) -> CommandResult<std::shared_ptr<ApiTransport>> {
        auto client = build_api_client(server, token, ca_cert);
        if (!client) return std::unexpected(client.error());
        return std::shared_ptr<ApiTransport>(std::move(*client));
      };
}

}  // namespace

int run_library_command(const Matches& cli, ClientIo io, const ClientEnv& client_env) {
  auto global = read_global_options(cli);
  // A failed read counts as no context here; run_client has already ended with 2 in that case.
  const std::optional<std::string> name = global ? global->context : std::nullopt;
  auto config = load_client_config(client_env.config_path);
  if (!config) {
    write_failure(*io.error, config.error());
    return 1;
  }
  // Looked up under the same context name as the server and token. An unknown name is reported by
  // the next call, not this one.
  const auto ca_cert = resolve_ca_cert(*config, name, client_env.overrides);
  auto resolved = resolve_server_and_token(*config, name, client_env.overrides);
  if (!resolved) {
    write_failure(*io.error, resolved.error());
    return 1;
  }
  auto client = build_api_client(resolved->server, resolved->token, ca_cert);
  if (!client) {
    write_failure(*io.error, client.error());
    return 1;
  }
  CommandContext ctx;
  ctx.working_dir = io.working_dir;
  ctx.cache_dir = client_env.cache_dir;
  ctx.poll_interval = client_env.poll_interval;
  ctx.transport = std::move(*client);
  // From here on the streams in `io` are empty, so messages have to go through `ctx`.
  ctx.output = std::move(io.output);
  ctx.error = std::move(io.error);
  ctx.input = std::move(io.input);
  ctx.input_is_terminal = io.input_is_terminal;
  ctx.output_is_terminal = io.output_is_terminal;
  ctx.sleep = io.sleep;
  ctx.interrupts = io.interrupts;
  const int status = run_command(cli, ctx);
  (void)ctx.output->flush();
  return status;
}

int run_client(const std::vector<std::string>& args, ClientIo io, const ClientEnv& client_env,
               const EnvLookup& env) {
  // The program names the build's revision beside the release.
  CommandDecl tree = define_cli_command();
  tree.version = std::string(client_version());
  const CommandDecl root = finish_command(std::move(tree));
  std::vector<std::string> words{"taldctl"};
  words.insert(words.end(), args.begin(), args.end());
  auto outcome =
      parse_command_line(root, words, [&](const std::string& n) { return env(n.c_str()); });
  if (outcome.stop) {
    // Usage errors go to the error stream with 2, requested text such as --version to the output
    // with 0.
    if (outcome.stop->kind == ParseStop::Kind::usage) {
      (void)io.error->write(outcome.stop->text);
      return 2;
    }
    (void)io.output->write(outcome.stop->text);
    return 0;
  }
  const Matches& cli = *outcome.matches;
  auto global = read_global_options(cli);
  if (!global) {
    write_failure(*io.error, global.error());
    return 2;
  }
  CommandResult<> result;
  if (cli.sub_name == "login") {
    auto login = read_login_args(*cli.sub);
    result = login ? login_command(*login, io, client_env, http_factory())
                   : CommandResult<>(std::unexpected(login.error()));
  } else if (cli.sub_name == "context") {
    result = run_context_command(*cli.sub, io, client_env, global->json);
  } else {
    // The status is returned as it stands, without exit_code_for_error, and `io` is spent after
    // the move.
    return run_library_command(cli, std::move(io), client_env);
  }
  if (result) return 0;
  write_failure(*io.error, result.error());
  return exit_code_for_error(result.error());
}

int client_main(int argc, char** argv) {
  // A closed pipe fails the write instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  // With argc 0 both iterators are equal, giving no arguments instead of a range that starts past
  // its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ClientIo io;
  io.input_is_terminal = ::isatty(STDIN_FILENO) == 1;
  io.input = fd_input(STDIN_FILENO);
  io.output_is_terminal = ::isatty(STDOUT_FILENO) == 1;
  io.output = fd_output(STDOUT_FILENO);
  io.error = fd_output(STDERR_FILENO);
  io.interrupts = process_interrupts();
  std::error_code ec;
  io.working_dir = fs::current_path(ec);
  if (ec) io.working_dir = ".";
  const EnvLookup env = process_env();
  const ClientEnv client_env = read_client_env(env);
  return run_client(args, std::move(io), client_env, env);
}

}  // namespace td::taldctl
