/*
 * Turns parsed access-control command lines into HTTP API calls and prints the answers. Each run
 * function refuses a missing subcommand and then branches on its name; a name it does not test for
 * falls through to the listing. Where a command accepts a name, a lookup turns it into an
 * identifier first, and then a single request makes the change. An error from a lookup or a
 * request is returned at once, so the requests after it are not sent. Output goes through
 * print_list for listings, print_action_result for changes and print_created_token for a new
 * token.
 */
#include "td-commands/cmds/access.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-commands/api.hpp"
#include "td-commands/args.hpp"
#include "td-commands/cmds/json_fields.hpp"
#include "td-commands/cmds/members.hpp"
#include "td-commands/output.hpp"
#include "td-core/selector.hpp"
#include "td-core/uuid.hpp"

namespace td::commands {

namespace json = boost::json;

namespace {

constexpr std::string_view SERVICE_ACCOUNTS = "/api/v1/service-accounts";
constexpr std::string_view ZONES = "/api/v1/network-zones";

// JSON mode prints the whole answer as it came, while the table reads nothing but its "items"
// member and shows the given columns. Each column pairs a heading with the name of the field it is
// filled from.
CommandResult<> print_list(CommandContext& ctx, const json::value& list,
                           const std::vector<Column>& columns) {
  if (ctx.json) return print_json_value(ctx, list);
  return write_output_bytes(
      ctx, print_items_table(fields::or_null(fields::member(list, "items")), columns));
}

// The flag only changes the query string: picking the bindings that are due is left to the server,
// and the same columns serve both listings.
CommandResult<> list_role_bindings(const Matches& args, CommandContext& ctx) {
  auto list = api_get_json(
      ctx, args.flag("due") ? "/api/v1/role-bindings?due=true" : "/api/v1/role-bindings");
  if (!list) return std::unexpected(std::move(list.error()));
  return print_list(ctx, *list,
                    {{"ID", "id"},
                     {"SUBJECT", "subject_kind"},
                     {"SUBJECT ID", "subject_id"},
                     {"ROLE", "role"},
                     {"SCOPE", "scope"},
                     {"EXPIRES", "expires_at"},
                     {"EXPIRED", "expired"},
                     {"REVIEW DUE", "review_due"},
                     {"REVIEWED", "reviewed_at"}});
}

// Checks run in a fixed order: one subject, then its lookup, then one scope, then the POST. A
// wrong scope is therefore reported only after the subject was found, and the tests rely on that
// order.
CommandResult<> create_role_binding(const Matches& args, CommandContext& ctx) {
  const std::optional<std::string> user = args.value("user");
  const std::optional<std::string> team = args.value("team");
  // The two are equal when both options are given or neither is, so this one test refuses both
  // mistakes before a request is made.
  if (user.has_value() == team.has_value()) return usage_error("give --user or --team");
  auto subject = user ? resolve_tenant_member(ctx, *user) : resolve_team(ctx, *team);
  if (!subject) return std::unexpected(std::move(subject.error()));

  const bool tenant = args.flag("tenant");
  const std::optional<std::string> owner = args.value("owner");
  const std::optional<std::string> selector = args.value("selector");
  // Counts the scope options given, which must come to exactly one: none gives 0, and --tenant
  // with --owner gives 2, and both are refused. The branches below depend on this, since the last
  // one reads the selector without testing it.
  if (int(tenant) + int(owner.has_value()) + int(selector.has_value()) != 1)
    return usage_error("give one of --tenant, --owner TEAM or --selector S");
  json::object scope;
  if (tenant) {
    scope["tenant"] = true;
  } else if (owner) {
    scope["owner"] = *owner;
  } else {
    // The selector is parsed here and sent in its JSON form, so a malformed one is refused before
    // the POST.
    auto parsed = parse_selector_arg(*selector);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    scope["selector"] = core::selector_to_json(*parsed);
  }
  // The kind is chosen by the same test on user that chose the resolver above, so it agrees with
  // the identifier beside it. The two dates are sent as null when their options are absent.
  json::object body{{"subject_kind", user ? "user" : "team"},
                    {"subject_id", *subject},
                    {"role", args.value("role").value_or("")},
                    {"scope", std::move(scope)},
                    {"expires_at", fields::text_or_null(args.value("expires"))},
                    {"review_due", fields::text_or_null(args.value("review_due"))}};
  auto answer = api_post_json(ctx, "/api/v1/role-bindings", body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return print_action_result(
      ctx, *answer, fmt::format("created role binding {}", format_field_cell(*answer, "id")));
}

// The body carries review_due every time, as null without --next. The expires_at member is
// different: leaving it out keeps the expiry, while sending it as null removes it, so the two must
// not be merged into one default.
CommandResult<> review_role_binding(const Matches& args, CommandContext& ctx) {
  const std::string id = args.value("id").value_or("");
  json::object body{{"review_due", fields::text_or_null(args.value("next"))}};
  // Without either option the expiry stays as it is.
  if (args.flag("no_expiry"))
    body["expires_at"] = nullptr;
  else if (auto expires = args.value("expires"))
    body["expires_at"] = *expires;
  // The identifier is encoded because it is one segment of the path: b/1 is sent as b%2F1 and
  // cannot split the path in two.
  auto answer =
      api_post_json(ctx, "/api/v1/role-bindings/" + encode_query_value(id) + "/review", body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return print_action_result(ctx, *answer, fmt::format("reviewed role binding {}", id));
}

}  // namespace

// Create and review have their own functions, delete is handled in place, and the remaining
// subcommand is the listing.
CommandResult<> run_role_binding_command(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  const Matches& args = *matches.sub;
  const std::string& action = matches.sub_name;
  if (action == "create") return create_role_binding(args, ctx);
  if (action == "review") return review_role_binding(args, ctx);
  if (action == "delete") {
    const std::string id = args.value("id").value_or("");
    auto answer = api_delete(ctx, "/api/v1/role-bindings/" + encode_query_value(id));
    if (!answer) return std::unexpected(std::move(answer.error()));
    // A delete has no answer worth showing, so null is passed; JSON mode then prints {"ok": true},
    // as the tests expect.
    return print_action_result(ctx, nullptr, fmt::format("deleted role binding {}", id));
  }
  return list_role_bindings(args, ctx);
}

// Create posts the name with its optional fields as null when not given. Delete accepts a name or
// an identifier, and the listing is what remains.
CommandResult<> run_service_account_command(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  const Matches& args = *matches.sub;
  const std::string& action = matches.sub_name;
  if (action == "create") {
    const std::string name = args.value("name").value_or("");
    auto answer =
        api_post_json(ctx, std::string(SERVICE_ACCOUNTS),
                      json::object{{"name", name},
                                   {"description", fields::text_or_null(args.value("description"))},
                                   {"owner", fields::text_or_null(args.value("owner"))}});
    if (!answer) return std::unexpected(std::move(answer.error()));
    return print_action_result(
        ctx, *answer,
        fmt::format("created service account {} ({})", name, format_field_cell(*answer, "id")));
  }
  if (action == "delete") {
    const std::string account = args.value("account").value_or("");
    // Gives the identifier for the typed account. Text that is already a UUID is used without
    // listing the accounts, and a name that is not found ends the command before the DELETE.
    auto id = find_item_by_name(ctx, SERVICE_ACCOUNTS, "name", account);
    if (!id) return std::unexpected(std::move(id.error()));
    auto answer = api_delete(ctx, fmt::format("{}/{}", SERVICE_ACCOUNTS, *id));
    if (!answer) return std::unexpected(std::move(answer.error()));
    return print_action_result(ctx, nullptr, fmt::format("deleted service account {}", account));
  }
  auto list = api_get_json(ctx, std::string(SERVICE_ACCOUNTS));
  if (!list) return std::unexpected(std::move(list.error()));
  return print_list(
      ctx, *list, {{"ID", "id"}, {"NAME", "name"}, {"OWNER", "owner"}, {"CREATED", "created_at"}});
}

namespace {

// The secret text alone on the output stream, its notice on the error
// stream, so that a redirected output holds nothing but the token.
CommandResult<> print_created_token(CommandContext& ctx, const json::value& answer) {
  // In JSON mode the token stays inside the printed answer and no notice is written, so the error
  // stream stays empty.
  if (ctx.json) return print_json_value(ctx, answer);
  // The token goes out first; if that write fails, the error is returned and the notice to store
  // the token is not shown.
  if (auto written = write_output_line(ctx, fields::text(answer, "token").value_or("")); !written)
    return written;
  write_error_line(
      ctx, fmt::format("token {} ({}): shown once, store it now", format_field_cell(answer, "name"),
                       format_field_cell(answer, "id")));
  return {};
}

// The service account is looked up before the token is posted, so an unknown account creates
// nothing. Without that option service_account_id is sent as null.
CommandResult<> create_token(const Matches& args, CommandContext& ctx) {
  json::value account = nullptr;
  if (auto name = args.value("service_account")) {
    auto id = find_item_by_name(ctx, SERVICE_ACCOUNTS, "name", *name);
    if (!id) return std::unexpected(std::move(id.error()));
    account = *id;
  }
  json::object body{{"name", args.value("name").value_or("")},
                    {"service_account_id", std::move(account)},
                    {"expires_at", fields::text_or_null(args.value("expires"))}};
  // The roles member is left out altogether when no role is given, instead of being sent as an
  // empty list. Given roles keep the order in which args.all returns them.
  if (const auto roles = args.all("roles"); !roles.empty()) {
    json::array list;
    for (const auto& role : roles) list.emplace_back(role);
    body["roles"] = std::move(list);
  }
  auto answer = api_post_json(ctx, "/api/v1/tokens", body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return print_created_token(ctx, *answer);
}

// The token that `token revoke` names: an identifier in any of its text
// forms (sent in the hyphenated one), or the one token of that name that
// is not revoked yet. Names need not be unique, so a name that several
// tokens share is refused rather than guessed.
CommandResult<std::string> find_token_to_revoke(CommandContext& ctx, const std::string& text) {
  // An identifier is answered without reading the list, so whether such a token exists is left for
  // the DELETE to find out.
  if (auto id = core::parse_uuid_any_form(text)) return id->to_string();
  auto list = api_get_json(ctx, "/api/v1/tokens");
  if (!list) return std::unexpected(std::move(list.error()));
  std::vector<std::string> found;
  if (const json::value* items = fields::member(*list, "items"); items && items->is_array()) {
    for (const auto& item : items->get_array()) {
      // An item without a text name holds no value here, which compares as different from the
      // typed text, so it is skipped.
      if (fields::text(item, "name") != text) continue;
      const json::value* revoked = fields::member(item, "revoked");
      // Only a revoked member that is the boolean true rules a token out; if it is missing or of
      // another type, the token still counts as a candidate.
      if (revoked && revoked->is_bool() && revoked->get_bool()) continue;
      if (auto id = fields::text(item, "id")) found.push_back(std::move(*id));
    }
  }
  // One match is the answer. None is a command error, with exit status 1 in the tests, and several
  // are a usage error, with status 2, because the user can settle it by giving an identifier.
  if (found.size() == 1) return std::move(found.front());
  if (found.empty())
    return command_error(fmt::format(
        "no token named {} that is not revoked; give the id from `taldctl token list`", text));
  return usage_error(fmt::format(
      "{} tokens are named {}; give the id of one from `taldctl token list`", found.size(), text));
}

}  // namespace

// Create and revoke are picked by name, and the rest lists the tokens. Revoking takes two steps,
// since the typed text may be a name that must first be resolved.
CommandResult<> run_token_command(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  const Matches& args = *matches.sub;
  const std::string& action = matches.sub_name;
  if (action == "create") return create_token(args, ctx);
  if (action == "revoke") {
    // Kept apart from the resolved identifier: for a token named ci the path holds the identifier
    // found, while the message says "revoked token ci".
    const std::string typed = args.value("id").value_or("");
    auto id = find_token_to_revoke(ctx, typed);
    if (!id) return std::unexpected(std::move(id.error()));
    auto answer = api_delete(ctx, "/api/v1/tokens/" + encode_query_value(*id));
    if (!answer) return std::unexpected(std::move(answer.error()));
    return print_action_result(ctx, nullptr, fmt::format("revoked token {}", typed));
  }
  auto list = api_get_json(ctx, "/api/v1/tokens");
  if (!list) return std::unexpected(std::move(list.error()));
  return print_list(ctx, *list,
                    {{"ID", "id"},
                     {"NAME", "name"},
                     {"PREFIX", "prefix"},
                     {"OWNER", "owner"},
                     {"ROLES", "roles"},
                     {"EXPIRES", "expires_at"},
                     {"LAST USED", "last_used_at"},
                     {"REVOKED", "revoked"}});
}

// Unlike tokens, a grant is not looked up by name: the typed text goes into the path, encoded as
// one segment, and the server decides whether it exists.
CommandResult<> run_mcp_grant_command(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  const Matches& args = *matches.sub;
  if (matches.sub_name == "revoke") {
    const std::string grant = args.value("grant").value_or("");
    auto answer = api_delete(ctx, "/api/v1/mcp/grants/" + encode_query_value(grant));
    if (!answer) return std::unexpected(std::move(answer.error()));
    // The server's answer to the DELETE is dropped on purpose of the null here; users see the
    // message or, in JSON mode, {"ok": true}.
    return print_action_result(ctx, nullptr, fmt::format("revoked MCP grant {}", grant));
  }
  auto list = api_get_json(ctx, "/api/v1/mcp/grants");
  if (!list) return std::unexpected(std::move(list.error()));
  return print_list(ctx, *list,
                    {{"ID", "id"},
                     {"CLIENT", "client_name"},
                     {"USER", "user"},
                     {"ROLES", "roles"},
                     {"CONNECTED", "created_at"},
                     {"LAST USED", "last_used_at"},
                     {"EXPIRES", "expires_at"}});
}

// Create sends a CIDR with its labels, delete accepts a CIDR or an identifier, and the listing is
// what remains.
CommandResult<> run_zone_command(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  const Matches& args = *matches.sub;
  const std::string& action = matches.sub_name;
  if (action == "create") {
    // The labels are split into pairs before the request, so one malformed pair, such as env
    // without an equals sign, means that no zone is created.
    auto pairs = parse_key_value_pairs(args.all("labels"));
    if (!pairs) return std::unexpected(std::move(pairs.error()));
    json::object labels;
    for (const auto& [key, value] : *pairs) labels[key] = value;
    auto answer = api_post_json(
        ctx, std::string(ZONES),
        json::object{{"cidr", args.value("cidr").value_or("")}, {"labels", std::move(labels)}});
    if (!answer) return std::unexpected(std::move(answer.error()));
    // The CIDR and the identifier in the message come from the answer, so they show what the
    // server stored and not what was typed.
    return print_action_result(
        ctx, *answer,
        fmt::format("created zone {} ({})", format_field_cell(*answer, "cidr"),
                    format_field_cell(*answer, "id")));
  }
  if (action == "delete") {
    // A CIDR names the zone written exactly so; the identifier goes as found.
    auto id = find_item_by_name(ctx, ZONES, "cidr", args.value("id").value_or(""));
    if (!id) return std::unexpected(std::move(id.error()));
    auto answer = api_delete(ctx, fmt::format("{}/{}", ZONES, *id));
    if (!answer) return std::unexpected(std::move(answer.error()));
    return print_action_result(ctx, nullptr, fmt::format("deleted zone {}", *id));
  }
  auto list = api_get_json(ctx, std::string(ZONES));
  if (!list) return std::unexpected(std::move(list.error()));
  return print_list(ctx, *list, {{"ID", "id"}, {"CIDR", "cidr"}, {"LABELS", "labels"}});
}

}  // namespace td::commands
