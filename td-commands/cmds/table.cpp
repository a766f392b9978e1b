/*
 * Builds the one list of top-level commands, pairing the declaration that describes a command's
 * arguments with the function that runs it. The declarations and bodies come from the command
 * headers, apart from login, context and two argument-free commands declared here. The list is
 * built once, on first use, and shared with callers as a constant reference. Its order is the
 * order in which the root help lists the commands.
 */
#include "td-commands/cmds/table.hpp"

#include <string>

#include "td-commands/cmds/access.hpp"
#include "td-commands/cmds/admin.hpp"
#include "td-commands/cmds/admission.hpp"
#include "td-commands/cmds/agents.hpp"
#include "td-commands/cmds/assistant.hpp"
#include "td-commands/cmds/audit.hpp"
#include "td-commands/cmds/catalog.hpp"
#include "td-commands/cmds/change_sets.hpp"
#include "td-commands/cmds/commands.hpp"
#include "td-commands/cmds/connection_runs.hpp"
#include "td-commands/cmds/connections.hpp"
#include "td-commands/cmds/connectors.hpp"
#include "td-commands/cmds/fleet.hpp"
#include "td-commands/cmds/fleet_views.hpp"
#include "td-commands/cmds/hosts.hpp"
#include "td-commands/cmds/import_cmd.hpp"
#include "td-commands/cmds/members.hpp"
#include "td-commands/cmds/mib_cmd.hpp"
#include "td-commands/cmds/monitors.hpp"
#include "td-commands/cmds/platform.hpp"
#include "td-commands/cmds/preview.hpp"
#include "td-commands/cmds/rollouts.hpp"
#include "td-commands/cmds/secrets.hpp"
#include "td-commands/cmds/shapes.hpp"
#include "td-commands/cmds/suites.hpp"
#include "td-commands/cmds/testing.hpp"
#include "td-commands/cmds/tools.hpp"
#include "td-commands/cmds/wasm_tools.hpp"
#include "td-commands/cmds/workcopy.hpp"
#include "td-commands/cmds/working_copy.hpp"

namespace td::commands {

namespace {

// Just the server is marked required; the fallback for the name, the server's host name, stands in
// its help text and is not set as a default value here.
CommandDecl login_decl() {
  CommandDecl c = command("login", "Store a context (server and API token) and make it current");
  ArgDecl server =
      option("server", "SERVER", "Tenant (or platform) URL, e.g. https://acme.taldrin.example.com");
  server.required = true;
  ArgDecl ca_cert = path_option("ca_cert", "FILE",
                                "CA certificates (PEM) to trust for the server, kept with the "
                                "context (a private CA)");
  c.args = {server, option("name", "NAME", "Context name (default: the server's host name)"),
            ca_cert};
  return c;
}

CommandDecl context_decl() {
  CommandDecl use = command("use", "Make a context current");
  use.args = {positional("name", "NAME", "")};
  return group("context", "List or switch contexts", {command("list", "List contexts"), use});
}

// Adds the commands one by one in display order. Moving a line moves the command in the root help,
// and the table's test compares the whole list of names in order.
std::vector<TopLevelCommand> build_table() {
  std::vector<TopLevelCommand> table;
  // Takes both parts by value and moves them in, since declarations hold nested arguments and
  // subcommands that need not be copied again.
  const auto add = [&table](CommandDecl decl, CommandBody body) {
    table.push_back({std::move(decl), std::move(body)});
  };
  // These two keep an empty body. Calling an empty std::function throws std::bad_function_call, so
  // whoever runs a command from the table must check the body first.
  table.push_back({login_decl(), {}});
  table.push_back({context_decl(), {}});
  add(commands_decl(), run_commands_command);
  add(spec_decl(), run_spec_command);
  add(status_decl(), run_status_command);
  add(diff_decl(), run_diff_command);
  add(log_decl(), run_log_command);
  add(restore_decl(), run_restore_command);
  add(rebase_decl(), run_rebase_command);
  add(validate_decl(), run_validate_command);
  add(render_decl(), run_render_command);
  add(explain_decl(), run_explain_command);
  add(impact_decl(), run_impact_command);
  add(changeset_decl(), run_changeset_command);
  add(hosts_decl(), run_fleet_list_command);
  add(host_decl(), run_host_command);
  add(agents_decl(), run_agents_command);
  add(agent_decl(), run_agent_command);
  // Declared in place because it has neither arguments nor subcommands, just a name and a help
  // text; releases below is the same.
  add(command("placements", "Placements with their picks and shortfall"), run_placements_command);
  add(inventory_decl(), run_inventory_command);
  add(targets_decl(), run_targets_command);
  add(command("releases", "The release pointer per agent kind"), run_releases_command);
  add(rollout_decl(), run_rollout_command);
  add(pin_decl(), run_pin_command);
  add(secret_decl(), run_secret_command);
  add(test_decl(), run_test_command);
  add(suite_decl(), run_suite_command);
  add(monitor_decl(), run_monitor_command);
  add(environment_decl(), run_environment_command);
  add(runner_decl(), run_runner_command);
  add(usage_decl(), run_usage_command);
  add(telegraf_parse_decl(), run_telegraf_parse_command);
  add(vector_vrl_decl(), run_vector_vrl_command);
  add(mib_decl(), run_mib_command);
  add(import_decl(), run_import_command);
  add(catalog_decl(), run_catalog_command);
  add(user_decl(), run_user_command);
  add(team_decl(), run_team_command);
  add(role_binding_decl(), run_role_binding_command);
  add(connection_decl(), run_connection_command);
  add(connector_decl(), run_connector_command);
  add(service_account_decl(), run_service_account_command);
  add(token_decl(), run_token_command);
  add(mcp_grant_decl(), run_mcp_grant_command);
  add(enrollment_token_decl(), run_enrollment_token_command);
  add(trust_anchor_decl(), run_trust_anchor_command);
  add(zone_decl(), run_zone_command);
  add(audit_decl(), run_audit_command);
  add(assistant_decl(), run_assistant_command);
  add(tenant_decl(), run_tenant_command);
  add(platform_decl(), run_platform_command);
  return table;
}

}  // namespace

// A function-local static is initialised on the first call, and concurrent first calls wait for
// that one initialisation. The reference stays valid until static objects are destroyed at program
// exit.
const std::vector<TopLevelCommand>& top_level_commands() {
  static const std::vector<TopLevelCommand> table = build_table();
  return table;
}

}  // namespace td::commands
