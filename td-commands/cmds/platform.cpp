/*
 * Declares the tenant and platform command trees and carries them out through the API: usage
 * against limits, the administration of tenants, the import of catalog bundles and the audit
 * events. A command about one tenant first turns the typed text into an id and then builds its
 * path or filter from that id, so a slug costs a listing before the real request. An error in
 * either step ends the command and is handed back to the caller. An import may also wait for a
 * server operation and judge its final state.
 */
#include "td-commands/cmds/platform.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <set>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-commands/api.hpp"
#include "td-commands/args.hpp"
#include "td-commands/cmds/audit.hpp"
#include "td-commands/cmds/shapes.hpp"
#include "td-commands/output.hpp"
#include "td-commands/shared.hpp"
#include "td-commands/wait.hpp"
#include "td-core/json_write.hpp"
#include "td-core/uuid.hpp"

namespace td::commands {

namespace json = boost::json;

CommandDecl tenant_decl() {
  return group("tenant", "The tenant", {command("show", "Limits and usage")});
}

// The handlers fetch arguments by the names given here, "tenant", "file" and "action", so a rename
// must be made in both places. For audit the tenant is an option and may be absent; for show,
// update and delete it is positional.
CommandDecl platform_decl() {
  const auto on_tenant = [](std::string name, std::string about) {
    return with_args(command(std::move(name), std::move(about)),
                     {positional("tenant", "TENANT", "")});
  };
  CommandDecl update = on_tenant("update", "Update a tenant (JSON patch body from a file)");
  // Appended after the tenant that on_tenant puts first, so the line reads "update TENANT FILE".
  update.args.push_back(path_positional("file", "FILE"));
  return group("platform", "Platform administration (platform admins)",
               {group("tenant", "Tenants",
                      {command("list", "Tenants"), on_tenant("show", "A tenant"), update,
                       on_tenant("delete", "Delete a tenant")}),
                group("catalog", "Catalog bundles",
                      {with_args(command("import", "Import a signed catalog bundle"),
                                 {path_positional("file", "FILE")})}),
                with_args(command("audit", "Platform audit events"),
                          {option("tenant", "TENANT", ""), option("action", "ACTION", "")})});
}

namespace {

// Returns a null pointer both for a missing key and for a record that is not an object, so a
// caller can tell an absent member from a JSON null. The pointer refers into record and is valid
// only as long as that is.
const json::value* member(const json::value& record, std::string_view key) {
  const auto* object = record.if_object();
  return object ? object->if_contains(key) : nullptr;
}

// Prints one line for each key found in usage or in limits, as used / allowed. Usage {"runs":3}
// with limits {"runs":10,"seats":5} gives "3 / 10" for runs and "- / 5" for seats.
CommandResult<> print_tenant_quota(CommandContext& ctx, const json::value& tenant) {
  std::vector<std::pair<std::string, std::string>> lines;
  lines.emplace_back("tenant", fmt::format("{} ({})", format_field_cell(tenant, "slug"),
                                           format_field_cell(tenant, "display_name")));
  lines.emplace_back("state", format_field_cell(tenant, "state"));
  const json::value* usage = member(tenant, "usage");
  const json::value* limits = member(tenant, "limits");
  std::vector<std::string> keys;
  // The set only tells whether a key was seen before; keys holds the order of first appearance,
  // usage before limits, and that is the order of the lines.
  std::set<std::string> listed;
  for (const json::value* side : {usage, limits})
    if (side && side->is_object())
      for (const auto& m : side->get_object())
        if (listed.insert(std::string(m.key())).second) keys.emplace_back(m.key());
  for (const auto& key : keys) {
    const auto cell = [&](const json::value* side) {
      const json::value* v = side ? member(*side, key) : nullptr;
      return v ? format_value_cell(*v) : std::string("-");
    };
    lines.emplace_back(key, fmt::format("{} / {}", cell(usage), cell(limits)));
  }
  return write_output_bytes(ctx, render_detail_lines(lines));
}

// Prints whichever members the server sent, in their order, so a new one shows up without a change
// here. A record that is not an object gives no lines.
CommandResult<> print_record_members(CommandContext& ctx, const json::value& record) {
  if (ctx.json) return print_json_value(ctx, record);
  std::vector<std::pair<std::string, std::string>> lines;
  if (const auto* object = record.if_object())
    for (const auto& m : *object) lines.emplace_back(m.key(), format_value_cell(m.value()));
  return write_output_bytes(ctx, render_detail_lines(lines));
}

// Uploads the bundle file as it is and follows its import to the end; the
// server verifies the signature.
CommandResult<> import_catalog_bundle(CommandContext& ctx, const Matches& args) {
  // An absolute path replaces the working directory in this join, so both kinds of path work.
  const std::filesystem::path file = ctx.working_dir / args.value("file").value_or("");
  std::string bytes;
  // The error code tests true on failure, and then nothing is sent.
  if (auto failed = read_file_bytes(file, bytes))
    return command_error(fmt::format("{}: {}", file.string(), failed.message()));
  ApiRequest request = new_api_request(ApiMethod::POST, "/api/v1/platform/catalog/bundles");
  add_request_header(request, "Content-Type", "application/octet-stream");
  request.body = std::move(bytes);
  auto sent = send_api_request_checked(ctx, std::move(request));
  if (!sent) return std::unexpected(std::move(sent.error()));
  json::value answer;
  // Parsing with an error code keeps a body that is not JSON from throwing. Such a body and an
  // empty one both leave answer null, which has no id, so the wait below is skipped.
  if (!sent->body.empty()) {
    boost::system::error_code bad;
    answer = json::parse(sent->body, bad);
    if (bad) answer = nullptr;
  }
  const json::value* id = member(answer, "id");
  // Waiting takes all three: a 202, an id that is text, and no request to skip the wait. Otherwise
  // the first answer is printed as it came.
  if (sent->status == 202 && !ctx.no_wait && id && id->is_string()) {
    auto final = wait_for_operation(ctx, answer);
    if (!final) return std::unexpected(std::move(final.error()));
    // A wait that succeeds says only that the operation ended. It may have ended as failed, so the
    // state is checked apart from the error above.
    const json::value* state = member(*final, "state");
    if (state && state->is_string() && state->get_string() == "failed") {
      // The record in JSON mode, the server's reason otherwise; either way
      // the import did not happen.
      if (ctx.json) {
        if (auto printed = print_json_value(ctx, *final); !printed) return printed;
        return command_error("import failed");
      }
      // Takes the detail when it is text, else the whole error as JSON, and "-" when the record
      // has no error member.
      const json::value* error = member(*final, "error");
      const json::value* detail = error ? member(*error, "detail") : nullptr;
      return command_error(fmt::format(
          "import failed: {}", detail && detail->is_string()
                                   ? std::string(detail->get_string())
                                   : (error ? core::to_json_text(*error) : std::string("-"))));
    }
    // From here on the finished record stands in for the first answer and is what gets printed.
    answer = std::move(*final);
  }
  return print_action_result(ctx, answer, fmt::format("imported {}", file.string()));
}

}  // namespace

// The matches are not looked at, because show is the only subcommand that tenant_decl declares.
CommandResult<> run_tenant_command(const Matches&, CommandContext& ctx) {
  auto tenant = api_get_json(ctx, "/api/v1/tenant");
  if (!tenant) return std::unexpected(std::move(tenant.error()));
  if (ctx.json) return print_json_value(ctx, *tenant);
  return print_tenant_quota(ctx, *tenant);
}

// Text that reads as a UUID is taken for the id and returned as typed, without a request or a
// check that the tenant exists. Other text is looked up as a slug, so a slug in the form of a UUID
// is never searched for.
CommandResult<std::string> resolve_platform_tenant(CommandContext& ctx, const std::string& text) {
  if (core::parse_uuid_any_form(text)) return text;
  auto list = api_list_all(
      ctx, build_path_with_query("/api/v1/platform/tenants", {{"q", std::optional(text)}}));
  if (!list) return std::unexpected(std::move(list.error()));
  if (const json::value* items = member(*list, "items"); items && items->is_array()) {
    for (const auto& item : items->get_array()) {
      const json::value* slug = member(item, "slug");
      // The query only narrows the list; the match must be exact, so a listed acme-test is passed
      // over when acme was typed.
      if (!slug || !slug->is_string() || slug->get_string() != text) continue;
      const json::value* id = member(item, "id");
      if (id && id->is_string()) return std::string(id->get_string());
      // A matching slug without a text id ends the search and is reported like a tenant that was
      // not found.
      break;
    }
  }
  return command_error(fmt::format("no tenant {}", text));
}

CommandResult<> run_platform_command(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  if (matches.sub_name == "audit") {
    const Matches& args = *matches.sub;
    // Stays empty without --tenant and is then left out of the query. The filter takes an id, so a
    // slug is resolved first, and an unknown one fails before any event is asked for.
    std::optional<std::string> tenant_id;
    if (auto typed = args.value("tenant")) {
      auto id = resolve_platform_tenant(ctx, *typed);
      if (!id) return std::unexpected(std::move(id.error()));
      tenant_id = std::move(*id);
    }
    auto list = api_list_all(
        ctx, build_path_with_query("/api/v1/platform/audit/events",
                                   {{"tenant_id", tenant_id}, {"action", args.value("action")}}));
    if (!list) return std::unexpected(std::move(list.error()));
    return print_audit_events(ctx, *list);
  }
  if (matches.sub_name == "catalog") {
    const Matches& catalog = *matches.sub;
    if (!catalog.sub) return usage_error("a subcommand is required but one was not provided");
    return import_catalog_bundle(ctx, *catalog.sub);
  }
  if (matches.sub_name != "tenant") return unrecognized_subcommand("platform " + matches.path());
  const Matches& tenant = *matches.sub;
  if (!tenant.sub) return usage_error("a subcommand is required but one was not provided");
  const std::string& action = tenant.sub_name;
  const Matches& args = *tenant.sub;
  // Has to come before the lookup below: list takes no tenant, and going on would search for an
  // empty slug.
  if (action == "list") {
    auto list = api_list_all(ctx, "/api/v1/platform/tenants");
    if (!list) return std::unexpected(std::move(list.error()));
    if (ctx.json) return print_json_value(ctx, *list);
    const json::value* items = member(*list, "items");
    return write_output_bytes(
        ctx, print_items_table(items ? *items : json::value(), {{"SLUG", "slug"},
                                                                {"NAME", "display_name"},
                                                                {"STATE", "state"},
                                                                {"ID", "id"},
                                                                {"CREATED", "created_at"}}));
  }
  // Kept beside the id so that the messages name the tenant the way the user wrote it.
  const std::string typed = args.value("tenant").value_or("");
  auto id = resolve_platform_tenant(ctx, typed);
  if (!id) return std::unexpected(std::move(id.error()));
  const std::string path = "/api/v1/platform/tenants/" + *id;
  if (action == "show") {
    auto record = api_get_json(ctx, path);
    if (!record) return std::unexpected(std::move(record.error()));
    return print_record_members(ctx, *record);
  }
  if (action == "update") {
    // Read after the tenant is known; sent as it is, the server judges it.
    auto patch = read_json_file_arg(ctx.working_dir / args.value("file").value_or(""));
    if (!patch) return std::unexpected(std::move(patch.error()));
    auto answer = api_patch_json(ctx, path, *patch);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return print_action_result(ctx, *answer, fmt::format("updated tenant {}", typed));
  }
  // Reached for delete, the one declared action without a name check of its own. A new action
  // needs its branch above this point, or it would end up here.
  auto answer = api_delete(ctx, path);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return print_action_result(ctx, *answer, fmt::format("deleting tenant {}", typed));
}

}  // namespace td::commands
