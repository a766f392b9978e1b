/*
 * Declares the command-line grammar of the administration commands as plain data: the public
 * functions return CommandDecl trees of groups, subcommands and arguments. Nothing is run or sent
 * from here, and the functions share no state, so the order of calls does not matter. What ties a
 * tree to the code that runs the command is the argument id: a handler asks its Matches for the
 * same string, such as "expires", so an id changed here has to change there too.
 */
#include "td-commands/cmds/admin.hpp"

#include "td-commands/cmds/shapes.hpp"

namespace td::commands {

namespace {

// Builds a subcommand with a single positional. The value name is what a refusal shows: "user add"
// without an argument reports <USERNAME> as missing, while "user add alice" stores alice under the
// id username.
CommandDecl one(std::string name, std::string about, std::string id, std::string value_name,
                std::string help = "") {
  return with_args(command(std::move(name), std::move(about)),
                   {positional(std::move(id), std::move(value_name), std::move(help))});
}

// Changes and returns its own copy of the argument, so it can wrap a declaration in place inside a
// list. Arguments with the same group exclude each other; the group alone does not demand that one
// of them is given.
ArgDecl in_group(ArgDecl arg, std::string group) {
  arg.group = std::move(group);
  return arg;
}

}  // namespace

// The id is username for add but user for disable and enable, so code that reads the matches has
// to ask by subcommand.
CommandDecl user_decl() {
  return group("user", "Tenant members",
               {command("list", "Tenant members"),
                one("add", "Add a local user as a member", "username", "USERNAME"),
                one("disable", "Disable a member", "user", "USER"),
                one("enable", "Enable a member", "user", "USER")});
}

CommandDecl team_decl() {
  // Gives create and update the same two options; they differ in the id of the positional, slug
  // for create and team for update.
  const auto named = [](std::string name, std::string about, std::string id,
                        std::string value_name) {
    return with_args(
        command(std::move(name), std::move(about)),
        {positional(std::move(id), std::move(value_name), ""),
         option("display_name", "DISPLAY_NAME", ""), option("external_id", "EXTERNAL_ID", "")});
  };
  // Positionals are filled in the order declared: "team member add ops alice" gives team ops and
  // user alice, and leaving out the second is refused.
  const auto member = [](std::string name, std::string about) {
    return with_args(command(std::move(name), std::move(about)),
                     {positional("team", "TEAM", ""), positional("user", "USER", "")});
  };
  // The order of this list is also the order in which the refusal of a bare "team" names the
  // subcommands.
  return group("team", "Teams",
               {command("list", "Teams"), one("show", "A team with its members", "team", "TEAM"),
                named("create", "Create a team", "slug", "SLUG"),
                named("update", "Update a team", "team", "TEAM"),
                one("delete", "Delete a team", "team", "TEAM"),
                group("member", "Team members",
                      {member("add", "Add a member"), member("remove", "Remove a member")})});
}

// Members of the subject group are also required, members of the scope group are not. So "--user
// alice --role viewer" passes with no scope at all, while "--tenant --owner ops" is refused as a
// conflict.
CommandDecl role_binding_decl() {
  // Exactly one subject: each is required unless the other excludes it.
  CommandDecl create = with_args(
      command("create", "Bind a role"),
      {in_group(required(option("user", "USER", "")), "subject"),
       in_group(required(option("team", "TEAM", "")), "subject"),
       required(option("role", "ROLE", "")), in_group(flag("tenant", ""), "scope"),
       in_group(option("owner", "OWNER", ""), "scope"),
       in_group(option("selector", "SELECTOR", ""), "scope"),
       option("expires", "EXPIRES", "Expiry (RFC 3339)"),
       option("review_due", "REVIEW_DUE", "When the binding is due for review (RFC 3339)")});
  // Held in a variable because the conflict is set as a field before the argument joins the list
  // below.
  ArgDecl expires = option("expires", "EXPIRES", "A new expiry (RFC 3339)");
  // Names the other argument by its id, not by its spelling --no-expiry. Declared on one side, it
  // still holds for both orders on the line; a review with neither argument passes.
  expires.conflicts_with = {"no_expiry"};
  CommandDecl review = with_args(
      command("review", "Record a review of a role binding"),
      {positional("id", "ID", ""),
       option("next", "NEXT", "The next review (RFC 3339); without it, no further review"), expires,
       flag("no_expiry", "Remove the expiry")});
  return group("role-binding", "Role bindings",
               {with_args(command("list", "Role bindings"),
                          {flag("due", "Only bindings to review: due or expired")}),
                create, review, one("delete", "Delete a role binding", "id", "ID")});
}

CommandDecl service_account_decl() {
  return group("service-account", "Service accounts",
               {command("list", "Service accounts"),
                with_args(command("create", "Create a service account"),
                          {positional("name", "NAME", ""), option("description", "DESCRIPTION", ""),
                           option("owner", "OWNER", "")}),
                one("delete", "Delete a service account", "account", "ACCOUNT")});
}

// The repeatable option has two names: the id roles for the handler and --role on the line.
// "--role viewer --role author" gives two values, while "--role viewer,author" stays one, as
// commas are not split.
CommandDecl token_decl() {
  return group("token", "API tokens",
               {command("list", "API tokens"),
                with_args(command("create", "Create a token; prints it once"),
                          {positional("name", "NAME", ""),
                           option("service_account", "SERVICE_ACCOUNT",
                                  "Owner service account (default: yourself)"),
                           list_option("roles", "role", "ROLES", ""),
                           option("expires", "EXPIRES", "Expiry (RFC 3339)")}),
                one("revoke", "Revoke a token", "id", "ID", "A token's id or name")});
}

CommandDecl mcp_grant_decl() {
  return group(
      "mcp-grant", "MCP clients connected as a user (docs/mcp.md)",
      {command("list", "MCP clients connected as a user: your own; an admin's: every user's"),
       one("revoke", "Revoke an MCP client's grant: its tokens stop working", "grant", "GRANT")});
}

// max_uses is checked as an integer by the grammar, and create_token relies on that when it
// converts the text. mode and host_kind take free text, and expires is left for create_token to
// check as a time. The host_availability values are spelled with an underscore, so "always-on" is
// refused.
CommandDecl enrollment_token_decl() {
  CommandDecl create = with_args(
      command("create", "Create an enrollment token; prints it and install snippets once"),
      {positional("name", "NAME", ""),
       required(choice(option("kind", "KIND", ""), agent_kind_values())),
       list_option("labels", "label", "LABELS", "KEY=VALUE enrollment labels"),
       option("host_kind", "HOST_KIND", ""),
       choice(option("host_availability", "HOST_AVAILABILITY",
                     "Availability of hosts created by this token (always_on, intermittent)"),
              {"always_on", "intermittent"}),
       option("owner", "OWNER", "Owner team of the hosts it enrolls"),
       option("mode", "MODE",
              "enroll, class (Telegraf) or connector (Vector: enrolls a Kubernetes connector)"),
       flag("requires_approval", ""), integer_option("max_uses", "MAX_USES", ""),
       option("expires", "EXPIRES", "")});
  return group("enrollment-token", "Enrollment tokens",
               {command("list", "Enrollment tokens"), create,
                one("revoke", "Revoke an enrollment token", "id", "ID",
                    "An enrollment token's id or name")});
}

// The option --ca-cert has to be given on create; the handler reads the file it names and sends
// the contents, not the path.
CommandDecl trust_anchor_decl() {
  return group(
      "trust-anchor", "Trust anchors",
      {command("list", "Trust anchors"),
       with_args(command("create", "Add a trust anchor"),
                 {positional("name", "NAME", ""),
                  required(path_option("ca_cert", "CA_CERT", "CA certificate(s), PEM")),
                  option("crl_url", "CRL_URL", ""), option("host_mapping", "HOST_MAPPING", "")}),
       one("delete", "Delete a trust anchor", "id", "ID")});
}

CommandDecl zone_decl() {
  return group(
      "zone", "Network zones",
      {command("list", "Network zones"),
       with_args(command("create", "Create a zone: CIDR KEY=VALUE…"),
                 {positional("cidr", "CIDR", ""), positional_list("labels", "LABELS", "", true)}),
       one("delete", "Delete a zone", "id", "ID")});
}

CommandDecl audit_decl() {
  CommandDecl events =
      with_args(command("events", "Audit events"),
                {option("object", "OBJECT", "KIND/ID"), option("actor", "ACTOR", ""),
                 option("since", "SINCE", "RFC 3339"), option("action", "ACTION", "")});
  // update takes the id first and the file second, so "audit sink update s1 sink.json" gives id s1
  // and file sink.json.
  CommandDecl sink =
      group("sink", "Audit sinks",
            {command("list", "Audit sinks"),
             with_args(command("create",
                               "Create a sink from a JSON file (kind, config, credential, "
                               "start_after_seq)"),
                       {path_positional("file", "FILE")}),
             with_args(command("update", "Update a sink from a JSON file"),
                       {positional("id", "ID", ""), path_positional("file", "FILE")}),
             one("delete", "Delete a sink", "id", "ID")});
  return group("audit", "Audit chain and export", {events, sink});
}

CommandDecl assistant_decl() {
  CommandDecl providers = group(
      "providers", "LLM providers",
      {command("get", "The providers"),
       with_args(command("set", R"(Replace the provider list from a JSON file ({"items": [...]}))"),
                 {path_positional("file", "FILE")})});
  return group("assistant", "Assistant settings", {providers});
}

}  // namespace td::commands
