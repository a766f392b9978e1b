/*
 * Carries out the connector subcommands: it fetches JSON from the API and prints it either
 * unchanged, when ctx.json is set, or as tables and detail lines. run_connector_command picks the
 * branch by subcommand name; show and forget first pass through resolve_connector, which turns a
 * name into an id. The text forms work on copies of parts of the answer, in which nested values
 * are replaced by flat ones, because a table column reads one member of a row. The first failed
 * request ends the command and its error is passed on.
 */
#include "td-commands/cmds/connectors.hpp"

#include <cstdint>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-commands/api.hpp"
#include "td-commands/cmds/json_fields.hpp"
#include "td-commands/cmds/shapes.hpp"
#include "td-commands/output.hpp"

namespace td::commands {

namespace json = boost::json;

namespace {

// Returns a copy, which workloads_table relies on to edit rows while the answer stays const. An
// answer without items gives null, so callers that walk the rows test is_array first.
json::value items_of(const json::value& answer) {
  return fields::or_null(fields::member(answer, "items"));
}

CommandResult<> list(CommandContext& ctx) {
  auto answer = api_get_json(ctx, "/api/v1/connectors");
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (ctx.json) return print_json_value(ctx, *answer);
  return write_output_bytes(ctx, print_items_table(items_of(*answer), {{"NAME", "name"},
                                                                       {"ONLINE", "online"},
                                                                       {"VERSION", "version"},
                                                                       {"ASSURANCE", "assurance"},
                                                                       {"INSTANCES", "instances"},
                                                                       {"LAST SEEN", "last_seen_at"}}));
}

std::string connector_detail(const json::value& answer) {
  std::string text = render_detail_lines({{"name", format_field_cell(answer, "name")},
                                          {"id", format_field_cell(answer, "id")},
                                          {"online", format_field_cell(answer, "online")},
                                          {"version", format_field_cell(answer, "version")},
                                          {"platform", format_field_cell(answer, "platform")},
                                          {"assurance", format_field_cell(answer, "assurance")},
                                          {"last seen", format_field_cell(answer, "last_seen_at")}});
  json::value workloads = fields::or_null(fields::member(answer, "workloads"));
  if (workloads.is_array())
    for (auto& workload : workloads.get_array()) {
      // get_object needs a value that is an object, so other elements are left as they are.
      if (!workload.is_object()) continue;
      const json::value* pods = fields::member(workload, "pods");
      // Replaces the pod list by its length for the PODS column: three pods give 3, and a missing
      // or non-array member gives 0. The right side is evaluated before operator[] runs, so pods
      // is still valid when its size is read, even though the assignment then overwrites that
      // list.
      workload.get_object()["pods"] =
          pods && pods->is_array() ? static_cast<std::int64_t>(pods->get_array().size()) : 0;
    }
  text += "\nworkloads:\n";
  text += print_items_table(workloads, {{"NAME", "name"},
                                        {"MANAGED", "managed"},
                                        {"REPLICAS", "replicas"},
                                        {"READY", "ready_replicas"},
                                        {"PODS", "pods"}});
  // Unlike workloads and instances, this section is left out, heading included, when there is
  // nothing to list.
  if (const json::value* conditions = fields::member(answer, "conditions");
      conditions && conditions->is_array() && !conditions->get_array().empty()) {
    text += "\nconditions:\n";
    text += print_items_table(*conditions, {{"TYPE", "type"}, {"MESSAGE", "message"}});
  }
  text += "\ninstances:\n";
  text += print_items_table(fields::or_null(fields::member(answer, "instance_list")),
                            {{"HOST", "host"},
                             {"WORKLOAD", "workload"},
                             {"HEALTH", "health"},
                             {"SYNC", "sync"},
                             {"VERSION", "version"},
                             {"FLAGS", "flags"}});
  return text;
}

// Takes a null status for a workload that has none; a missing or non-integer count also becomes 0,
// so the READY column can always be formatted.
std::int64_t count_or_zero(const json::value* status, std::string_view key) {
  return fields::integer(status ? fields::member(*status, key) : nullptr).value_or(0);
}

std::string workloads_table(const json::value& answer) {
  json::value items = items_of(answer);
  if (items.is_array())
    for (auto& item : items.get_array()) {
      if (!item.is_object()) continue;
      // These pointers reach into the item that is changed below. Adding a key can move the item's
      // members, so status is read in full before the first new key goes in, and reason is looked
      // up afresh afterwards. spec stays usable because it lies in the storage of the nested
      // desired object.
      const json::value* status = fields::member(item, "status");
      const json::value* desired = fields::member(item, "desired");
      const json::value* spec = desired ? fields::member(*desired, "spec") : nullptr;
      json::object& row = item.get_object();
      // Ready count first, then the total: 2 of 3 gives 2/3, and an item without a status gives
      // 0/0.
      row["ready"] = fmt::format("{}/{}", count_or_zero(status, "ready_replicas"),
                                 count_or_zero(status, "replicas"));
      // Shows the version asked for in desired.spec; it replaces a version member the item may
      // already have.
      row["version"] = fields::or_null(spec ? fields::member(*spec, "version") : nullptr);
      if (const json::value* reason = fields::member(item, "reason"); !reason || reason->is_null())
        row["reason"] = "";
    }
  return print_items_table(items, {{"NAME", "name"},
                                   {"STATE", "state"},
                                   {"REASON", "reason"},
                                   {"VERSION", "version"},
                                   {"APPLIED", "applied"},
                                   {"READY", "ready"},
                                   {"REMOVED", "removed"}});
}

}  // namespace

// Text without a slash is taken as an id and returned without a request or a check that it exists.
// Text with a slash is compared with the names in the connector list, exactly and with case, and
// costs one extra request.
CommandResult<std::string> resolve_connector(CommandContext& ctx, std::string_view connector) {
  if (connector.find('/') == std::string_view::npos) return std::string(connector);
  auto answer = api_get_json(ctx, "/api/v1/connectors");
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (const json::value* items = fields::member(*answer, "items"); items && items->is_array())
    for (const auto& item : items->get_array()) {
      const json::value* name = fields::member(item, "name");
      if (!name || !name->is_string() || name->get_string() != connector) continue;
      if (auto id = fields::text(item, "id")) return *id;
      // The first connector with this name decides: if it has no text id, the search ends in the
      // error below and later entries are not tried.
      break;
    }
  return usage_error(fmt::format("no connector {}", connector));
}

CommandResult<> run_connector_command(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  const std::string& name = matches.sub_name;
  if (name == "list") return list(ctx);
  if (name == "workloads") {
    auto answer = api_get_json(ctx, "/api/v1/workloads");
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (ctx.json) return print_json_value(ctx, *answer);
    return write_output_bytes(ctx, workloads_table(*answer));
  }
  if (name == "show" || name == "forget") {
    const std::string connector = matches.sub->value("connector").value_or("");
    auto id = resolve_connector(ctx, connector);
    if (!id) return std::unexpected(std::move(id.error()));
    const std::string path = "/api/v1/connectors/" + encode_query_value(*id);
    if (name == "forget") {
      auto forgot = api_delete(ctx, path);
      if (!forgot) return std::unexpected(std::move(forgot.error()));
      if (ctx.json) return print_json_value(ctx, json::object{{"ok", true}});
      // Prints the connector as the user typed it, not the id it was resolved to.
      return write_output_line(ctx, fmt::format("forgot {}", connector));
    }
    auto answer = api_get_json(ctx, path);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (ctx.json) return print_json_value(ctx, *answer);
    return write_output_bytes(ctx, connector_detail(*answer));
  }
  // Reached only by a subcommand that has no branch above, so a name added to connector_decl needs
  // one here too.
  return unrecognized_subcommand("connector " + matches.path());
}

}  // namespace td::commands
