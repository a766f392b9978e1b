#include "td-commands/cmds/table.hpp"

#include "td-commands/cmds/admin.hpp"
#include "td-commands/cmds/change_sets.hpp"
#include "td-commands/cmds/commands.hpp"
#include "td-commands/cmds/connection_runs.hpp"
#include "td-commands/cmds/connections.hpp"
#include "td-commands/cmds/fleet.hpp"
#include "td-commands/cmds/platform.hpp"
#include "td-commands/cmds/preview.hpp"
#include "td-commands/cmds/rollouts.hpp"
#include "td-commands/cmds/shapes.hpp"
#include "td-commands/cmds/testing.hpp"
#include "td-commands/cmds/tools.hpp"
#include "td-commands/cmds/workcopy.hpp"
#include "td-commands/cmds/working_copy.hpp"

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
  // Commands whose server side is not there yet parse, then refuse to run.
  const auto later = [&table](CommandDecl decl) {
    CommandBody body = not_available_yet(decl.name);
    table.push_back({std::move(decl), std::move(body)});
  };
  table.push_back({login_decl(), {}});
  table.push_back({context_decl(), {}});
  table.push_back({commands_decl(), run_commands_command});
  table.push_back({spec_decl(), run_spec_command});
  table.push_back({status_decl(), run_status_command});
  table.push_back({diff_decl(), run_diff_command});
  table.push_back({log_decl(), run_log_command});
  table.push_back({restore_decl(), run_restore_command});
  table.push_back({rebase_decl(), run_rebase_command});
  later(validate_decl());
  later(render_decl());
  later(explain_decl());
  later(impact_decl());
  table.push_back({changeset_decl(), run_changeset_command});
  later(hosts_decl());
  later(host_decl());
  later(agents_decl());
  later(agent_decl());
  later(command("placements", "Placements with their picks and shortfall"));
  table.push_back({inventory_decl(), run_inventory_command});
  later(targets_decl());
  table.push_back(
      {command("releases", "The release pointer per agent kind"), run_releases_command});
  table.push_back({rollout_decl(), run_rollout_command});
  table.push_back({pin_decl(), run_pin_command});
  later(secret_decl());
  later(test_decl());
  later(suite_decl());
  later(monitor_decl());
  later(environment_decl());
  later(runner_decl());
  later(usage_decl());
  later(telegraf_parse_decl());
  later(vector_vrl_decl());
  later(mib_decl());
  later(import_decl());
  later(catalog_decl());
  later(user_decl());
  later(team_decl());
  later(role_binding_decl());
  table.push_back({connection_decl(), run_connection_command});
  later(connector_decl());
  later(service_account_decl());
  later(token_decl());
  later(mcp_grant_decl());
  later(enrollment_token_decl());
  later(trust_anchor_decl());
  later(zone_decl());
  later(audit_decl());
  later(assistant_decl());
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
