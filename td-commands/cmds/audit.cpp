/*
 * Lists audit events and manages audit sinks over the HTTP API. run_audit_command sends "sink" to
 * run_sink and any other subcommand to list_events. Events are gathered by api_list_all and
 * printed by print_audit_events, which is kept outside the unnamed namespace so that other
 * commands can use the same table. Each sink action makes one request, and an error from the API
 * or the file is returned before anything is printed.
 */
#include "td-commands/cmds/audit.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-commands/api.hpp"
#include "td-commands/args.hpp"
#include "td-commands/cmds/json_fields.hpp"
#include "td-commands/output.hpp"

namespace td::commands {

namespace json = boost::json;

// The ACTOR column is the recorded id, the value `audit events --actor`
// filters on.
CommandResult<> print_audit_events(CommandContext& ctx, const json::value& list) {
  if (ctx.json) return print_json_value(ctx, list);
  return write_output_bytes(ctx, print_items_table(fields::or_null(fields::member(list, "items")),
                                                   {{"SEQ", "seq"},
                                                    {"TIME", "ts"},
                                                    {"ACTOR", "actor_id"},
                                                    {"ACTION", "action"},
                                                    {"OBJECT", "object_kind"},
                                                    {"ID", "object_id"},
                                                    {"DETAILS", "details"}}));
}

namespace {

constexpr std::string_view SINKS = "/api/v1/audit/sinks";

CommandResult<> list_events(const Matches& args, CommandContext& ctx) {
  // Both stay unset without --object, which leaves them out of the query. Set but empty is
  // different: "--object /" sends object_kind= and object_id= with no value.
  std::optional<std::string> kind, id;
  if (auto object = args.value("object")) {
    // Only the first slash divides the value, so secret/a/b gives kind "secret" and id "a/b".
    // Without a slash the command ends before any request.
    const auto slash = object->find('/');
    if (slash == std::string::npos) return usage_error("--object is KIND/ID");
    kind = object->substr(0, slash);
    id = object->substr(slash + 1);
  }
  const std::string path =
      build_path_with_query("/api/v1/audit/events", {{"object_kind", kind},
                                                     {"object_id", id},
                                                     {"actor_id", args.value("actor")},
                                                     {"since", args.value("since")},
                                                     {"action", args.value("action")}});
  // Follows the cursor from page to page, so the printed list holds the items of every page and
  // not just the first.
  auto list = api_list_all(ctx, path);
  if (!list) return std::unexpected(std::move(list.error()));
  return print_audit_events(ctx, *list);
}

// The id is encoded so that it stays one path segment: s/1 becomes /api/v1/audit/sinks/s%2F1.
// Without this its slash would address a different path.
std::string sink_path(std::string_view id) {
  return fmt::format("{}/{}", SINKS, encode_query_value(id));
}

// Create, update and delete are matched by name; whatever remains is treated as the list.
CommandResult<> run_sink(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  const Matches& args = *matches.sub;
  const std::string& action = matches.sub_name;
  // Read once for all the actions. Create and list take no id and do not use it.
  const std::string id = args.value("id").value_or("");
  if (action == "create" || action == "update") {
    // The file is sent as it is; the server judges its members.
    auto body = read_json_file_arg(ctx.working_dir / args.value("file").value_or(""));
    if (!body) return std::unexpected(std::move(body.error()));
    // Create reports the id found in the answer, since the server assigns it. Update and delete
    // report the id as the user typed it.
    if (action == "create") {
      auto answer = api_post_json(ctx, std::string(SINKS), *body);
      if (!answer) return std::unexpected(std::move(answer.error()));
      return print_action_result(
          ctx, *answer, fmt::format("created audit sink {}", format_field_cell(*answer, "id")));
    }
    auto answer = api_patch_json(ctx, sink_path(id), *body);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return print_action_result(ctx, *answer, fmt::format("updated audit sink {}", id));
  }
  if (action == "delete") {
    auto answer = api_delete(ctx, sink_path(id));
    if (!answer) return std::unexpected(std::move(answer.error()));
    // There is no record to show after a delete, so null is passed; with JSON output this prints
    // {"ok": true}.
    return print_action_result(ctx, nullptr, fmt::format("deleted audit sink {}", id));
  }
  // The sinks come from a single GET, with no paging as there is for events.
  auto list = api_get_json(ctx, std::string(SINKS));
  if (!list) return std::unexpected(std::move(list.error()));
  if (ctx.json) return print_json_value(ctx, *list);
  return write_output_bytes(ctx, print_items_table(fields::or_null(fields::member(*list, "items")),
                                                   {{"ID", "id"},
                                                    {"KIND", "kind"},
                                                    {"CONFIG", "config"},
                                                    {"CURSOR", "cursor_seq"},
                                                    {"LAG", "lag"},
                                                    {"LAST ERROR", "last_error"}}));
}

}  // namespace

CommandResult<> run_audit_command(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  // run_sink checks for its own nested subcommand, so only the first level is checked here.
  if (matches.sub_name == "sink") return run_sink(*matches.sub, ctx);
  return list_events(*matches.sub, ctx);
}

}  // namespace td::commands
