/*
 * Carries out the user and team commands, first turning a typed member or team into its id where
 * the command acts on an existing one. The run functions branch on the subcommand name, a resolve
 * function yields the id or an error, and the request built from that id is sent and its outcome
 * printed. Every failure is returned at once as the unexpected side of CommandResult, so no later
 * request follows a failed one. ctx.json decides whether lists and team details are printed as the
 * server's JSON or as text.
 */
#include "td-commands/cmds/members.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-commands/api.hpp"
#include "td-commands/cmds/json_fields.hpp"
#include "td-commands/output.hpp"
#include "td-commands/shared.hpp"
#include "td-core/uuid.hpp"

namespace td::commands {

namespace json = boost::json;

// Because this is asked before any lookup, a member, team or record whose name is itself a UUID
// cannot be found by that name.
bool is_identifier_text(std::string_view text) {
  return core::parse_uuid_any_form(text).has_value();
}

// The server's q search only narrows the list; member_matches_name decides. A search for "ops" may
// return "ops-team", which is then dropped here.
CommandResult<std::string> resolve_tenant_member(CommandContext& ctx, std::string_view text) {
  if (is_identifier_text(text)) return std::string(text);
  auto list = api_list_all(
      ctx, build_path_with_query("/api/v1/users", {{"q", std::optional<std::string>(text)}}));
  if (!list) return std::unexpected(std::move(list.error()));
  // Points into *list, which therefore has to stay alive and unchanged until the id has been read.
  std::vector<const json::value*> found;
  if (const json::value* items = fields::member(*list, "items"); items && items->is_array())
    for (const auto& item : items->get_array())
      if (member_matches_name(item, text)) found.push_back(&item);
  // Two people may share a display name, such as "Ops" and "OPS" for the text "ops". Acting on the
  // first could change the wrong account, so this is a usage error and not a guess.
  if (found.size() > 1)
    return usage_error(fmt::format("{} matches several members; give the id", text));
  if (found.empty()) return command_error(fmt::format("no member {}", text));
  // A match without a text id counts as missing, since there is nothing to build a request path
  // from.
  auto id = fields::text(*found.front(), "id");
  if (!id) return command_error(fmt::format("no member {}", text));
  return std::move(*id);
}

// Fetches all teams and compares here, with letter case counting: "Platform" does not find
// "platform".
CommandResult<std::string> resolve_team(CommandContext& ctx, std::string_view text) {
  if (is_identifier_text(text)) return std::string(text);
  auto list = api_list_all(ctx, "/api/v1/teams");
  if (!list) return std::unexpected(std::move(list.error()));
  if (const json::value* items = fields::member(*list, "items"); items && items->is_array()) {
    for (const auto& item : items->get_array()) {
      // An absent or non-text slug reads as nullopt, which equals no text, so such an item is
      // passed over.
      if (fields::text(item, "slug") != text) continue;
      if (auto id = fields::text(item, "id")) return std::move(*id);
      // The first team with the slug settles the search. If it has no usable id, the loop ends and
      // the error below is returned.
      break;
    }
  }
  return command_error(fmt::format("no team {}", text));
}

// The caller chooses the list and the member to compare. Unlike resolve_tenant_member, this takes
// the first match and does not report further ones, so it suits keys that are unique within their
// list.
CommandResult<std::string> find_item_by_name(CommandContext& ctx, std::string_view list_path,
                                             std::string_view key, std::string_view text) {
  if (is_identifier_text(text)) return std::string(text);
  // Every page: a name that exists is never reported missing.
  auto list = api_list_all(ctx, list_path);
  if (!list) return std::unexpected(std::move(list.error()));
  if (const json::value* items = fields::member(*list, "items"); items && items->is_array()) {
    for (const auto& item : items->get_array()) {
      if (fields::text(item, key) != text) continue;
      if (auto id = fields::text(item, "id")) return std::move(*id);
      break;
    }
  }
  return command_error(fmt::format("no {} in {}", text, list_path));
}

namespace {

// The id goes in as it stands: an identifier typed in braces or with urn:uuid: keeps that form in
// the path.
std::string users_path(std::string_view id) { return "/api/v1/users/" + std::string(id); }
std::string team_path(std::string_view id) { return "/api/v1/teams/" + std::string(id); }

// JSON output is the whole list value, next_cursor included, while the table is made from items
// alone. A list without items hands null to the table printer.
CommandResult<> print_list(CommandContext& ctx, const json::value& list,
                           const std::vector<Column>& columns) {
  if (ctx.json) return print_json_value(ctx, list);
  return write_output_bytes(
      ctx, print_items_table(fields::or_null(fields::member(list, "items")), columns));
}

// Enabling and disabling are the same PATCH with a different flag: enable sends {"disabled":
// false}. The message repeats what was typed, not the id it resolved to.
CommandResult<> set_member_disabled(CommandContext& ctx, const std::string& user, bool disabled) {
  auto id = resolve_tenant_member(ctx, user);
  if (!id) return std::unexpected(std::move(id.error()));
  auto answer = api_patch_json(ctx, users_path(*id), json::object{{"disabled", disabled}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  return print_action_result(ctx, *answer,
                             fmt::format("{} {}", disabled ? "disabled" : "enabled", user));
}

// The detail lines, an empty line and the members table, written at once.
CommandResult<> print_team_detail(CommandContext& ctx, const json::value& team) {
  std::string text = render_detail_lines({{"team", format_field_cell(team, "slug")},
                                          {"name", format_field_cell(team, "display_name")},
                                          {"source", format_field_cell(team, "source")},
                                          {"external id", format_field_cell(team, "external_id")},
                                          {"id", format_field_cell(team, "id")}});
  text += "\n";
  // An answer without members passes null here, so the detail lines are still printed.
  text += print_items_table(
      fields::or_null(fields::member(team, "members")),
      {{"MEMBER", "display_name"}, {"SUBJECT", "subject"}, {"EMAIL", "email"}, {"ID", "id"}});
  return write_output_bytes(ctx, text);
}

// Takes the matches of "member", whose own sub holds the add or remove arguments. The caller has
// checked that sub is set, as it is dereferenced at once.
CommandResult<> run_team_member(const Matches& matches, CommandContext& ctx) {
  const Matches& args = *matches.sub;
  const std::string team = args.value("team").value_or("");
  const std::string user = args.value("user").value_or("");
  auto team_id = resolve_team(ctx, team);
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  auto user_id = resolve_tenant_member(ctx, user);
  if (!user_id) return std::unexpected(std::move(user_id.error()));
  const std::string path = team_path(*team_id) + "/members/" + *user_id;
  if (matches.sub_name == "add") {
    auto answer = api_put_json(ctx, path, json::object{});
    if (!answer) return std::unexpected(std::move(answer.error()));
    // No record is passed on, only the message; JSON mode then prints {"ok": true}, as the team
    // delete test shows.
    return print_action_result(ctx, nullptr, fmt::format("added {} to {}", user, team));
  }
  // Whatever is not "add" arrives here and removes the member, so a new subcommand needs its own
  // branch above.
  auto answer = api_delete(ctx, path);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return print_action_result(ctx, nullptr, fmt::format("removed {} from {}", user, team));
}

}  // namespace

CommandResult<> run_user_command(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  const Matches& args = *matches.sub;
  const std::string& action = matches.sub_name;
  if (action == "add") {
    const std::string username = args.value("username").value_or("");
    auto answer = api_post_json(ctx, "/api/v1/users", json::object{{"username", username}});
    if (!answer) return std::unexpected(std::move(answer.error()));
    return print_action_result(
        ctx, *answer, fmt::format("added {} ({})", username, format_field_cell(*answer, "id")));
  }
  // One call serves both names; the comparison yields true for disable and false for enable.
  if (action == "disable" || action == "enable")
    return set_member_disabled(ctx, args.value("user").value_or(""), action == "disable");
  // Reached by any action not handled above, which makes listing the default.
  auto list = api_list_all(ctx, "/api/v1/users");
  if (!list) return std::unexpected(std::move(list.error()));
  return print_list(ctx, *list,
                    {{"ID", "id"},
                     {"KIND", "kind"},
                     {"NAME", "display_name"},
                     {"SUBJECT", "subject"},
                     {"EMAIL", "email"},
                     {"TEAMS", "teams"},
                     {"DISABLED", "disabled"}});
}

CommandResult<> run_team_command(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  const Matches& args = *matches.sub;
  const std::string& action = matches.sub_name;
  if (action == "member") {
    if (!args.sub) return usage_error("a subcommand is required but one was not provided");
    return run_team_member(args, ctx);
  }
  if (action == "list") {
    auto list = api_list_all(ctx, "/api/v1/teams");
    if (!list) return std::unexpected(std::move(list.error()));
    return print_list(ctx, *list,
                      {{"SLUG", "slug"},
                       {"NAME", "display_name"},
                       {"SOURCE", "source"},
                       {"EXTERNAL ID", "external_id"},
                       {"ID", "id"}});
  }
  // Read as optionals because update must tell an option that was not given from one given as
  // empty text.
  const std::optional<std::string> display_name = args.value("display_name");
  const std::optional<std::string> external_id = args.value("external_id");
  if (action == "create") {
    const std::string slug = args.value("slug").value_or("");
    // The name falls back to the slug, and external_id is sent as null when not given: "team
    // create web" posts web, web and null.
    auto answer = api_post_json(ctx, "/api/v1/teams",
                                json::object{{"slug", slug},
                                             {"display_name", display_name.value_or(slug)},
                                             {"external_id", fields::text_or_null(external_id)}});
    if (!answer) return std::unexpected(std::move(answer.error()));
    return print_action_result(ctx, *answer, fmt::format("created team {}", slug));
  }
  // From here on the actions need an existing team and share one lookup. list, create and member
  // have to return before this point, since they have no such argument at this level.
  const std::string team = args.value("team").value_or("");
  auto id = resolve_team(ctx, team);
  if (!id) return std::unexpected(std::move(id.error()));
  if (action == "show") {
    auto answer = api_get_json(ctx, team_path(*id));
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (ctx.json) return print_json_value(ctx, *answer);
    return print_team_detail(ctx, *answer);
  }
  if (action == "update") {
    // Holds only the options given, so the others are not mentioned to the server. With none
    // given, {} is still sent.
    json::object body;
    if (display_name) body["display_name"] = *display_name;
    // An empty text clears the external identifier.
    if (external_id)
      body["external_id"] = external_id->empty() ? json::value() : json::value(*external_id);
    auto answer = api_patch_json(ctx, team_path(*id), body);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return print_action_result(ctx, *answer, fmt::format("updated team {}", team));
  }
  // The fall-through case deletes the team. A new action must be handled above this line, or it
  // would end in a delete.
  auto answer = api_delete(ctx, team_path(*id));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return print_action_result(ctx, nullptr, fmt::format("deleted team {}", team));
}

}  // namespace td::commands
