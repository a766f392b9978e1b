#include "td-commands/cmds/table.hpp"

#include "td-commands/cmds/commands.hpp"
#include "td-commands/cmds/platform.hpp"

namespace td::commands {

namespace {

CommandDecl login_decl() {
  CommandDecl c = command("login", "Store a context (server and API token) and make it current");
  ArgDecl server =
      option("server", "SERVER", "Tenant (or platform) URL, e.g. https://acme.taldrin.example.com");
  server.required = true;
  ArgDecl ca_cert = option("ca_cert", "FILE",
                           "CA certificates (PEM) to trust for the server, kept with the context "
                           "(a private CA)");
  c.args = {server, option("name", "NAME", "Context name (default: the server's host name)"),
            ca_cert};
  return c;
}

CommandDecl context_decl() {
  CommandDecl use = command("use", "Make a context current");
  use.args = {positional("name", "NAME", "")};
  return group("context", "List or switch contexts", {command("list", "List contexts"), use});
}

std::vector<TopLevelCommand> build_table() {
  std::vector<TopLevelCommand> table;
  table.push_back({login_decl(), {}});
  table.push_back({context_decl(), {}});
  table.push_back({commands_decl(), run_commands_command});
  table.push_back({tenant_decl(), run_tenant_command});
  table.push_back({platform_decl(), run_platform_command});
  return table;
}

}  // namespace

const std::vector<TopLevelCommand>& top_level_commands() {
  static const std::vector<TopLevelCommand> table = build_table();
  return table;
}

}  // namespace td::commands
