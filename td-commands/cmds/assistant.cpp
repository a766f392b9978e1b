/*
 * Prints the tenant's provider list or replaces it whole from a JSON file. run_assistant_command
 * picks the branch, and both branches work on the one PROVIDERS path. Replacing takes two requests
 * in a fixed order: a GET for the current entity tag, then a PUT that carries it. A failed step
 * returns its error at once, so no later request is sent and no result is printed.
 */
#include "td-commands/cmds/assistant.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-commands/api.hpp"
#include "td-commands/args.hpp"
#include "td-commands/cmds/json_fields.hpp"
#include "td-commands/output.hpp"
#include "td-core/json_read.hpp"

namespace td::commands {

namespace json = boost::json;

namespace {

constexpr std::string_view PROVIDERS = "/api/v1/assistant/providers";

CommandResult<> get_providers(CommandContext& ctx) {
  auto list = api_get_json(ctx, std::string(PROVIDERS));
  if (!list) return std::unexpected(std::move(list.error()));
  if (ctx.json) return print_json_value(ctx, *list);
  // API KEY says whether a key is stored; the server never hands one out.
  return write_output_bytes(ctx, print_items_table(fields::or_null(fields::member(*list, "items")),
                                                   {{"NAME", "name"},
                                                    {"KIND", "kind"},
                                                    {"BASE URL", "base_url"},
                                                    {"API KEY", "api_key_set"},
                                                    {"ENABLED", "enabled"},
                                                    {"MODELS", "models"}}));
}

// The file is read before the first request, so a bad path or unreadable JSON ends the command
// without contacting the server.
CommandResult<> set_providers(const Matches& args, CommandContext& ctx) {
  auto file = read_json_file_arg(ctx.working_dir / args.value("file").value_or(""));
  if (!file) return std::unexpected(std::move(file.error()));
  json::value body = std::move(*file);
  // A bare array is wrapped: [{"name":"oa"}] is sent as {"items":[{"name":"oa"}]}. Anything else
  // is sent as it was read.
  if (body.is_array()) body = json::object{{"items", std::move(body)}};

  // The current tag guards the replacement: a change in between is refused.
  auto current = send_api_request_checked(ctx, new_api_request(ApiMethod::GET, std::string(PROVIDERS)));
  if (!current) return std::unexpected(std::move(current.error()));
  ApiRequest put = new_api_request(ApiMethod::PUT, std::string(PROVIDERS));
  set_request_json_body(put, body);
  // The tag is copied with its quotes, so "abc" goes back as "abc". When the answer has no tag,
  // the PUT goes out without an if-match header.
  if (auto tag = find_response_header(*current, "etag"))
    add_request_header(put, "if-match", std::string(*tag));
  auto answer = send_api_request_checked(ctx, std::move(put));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The PUT has already succeeded here, so a body that does not parse is no error: saved stays
  // null and the count falls to 0.
  json::value saved = nullptr;
  if (auto parsed = core::read_json(answer->body)) saved = std::move(*parsed);
  const auto* items = fields::member(saved, "items");
  // The count comes from the server's answer and not from the file that was sent.
  const std::size_t count = items != nullptr && items->is_array() ? items->as_array().size() : 0;
  return print_action_result(ctx, saved, fmt::format("set {} provider(s)", count));
}

}  // namespace

CommandResult<> run_assistant_command(const Matches& matches, CommandContext& ctx) {
  // Two levels are needed, as in "providers set". Both pointers are checked here because the lines
  // below dereference them.
  if (!matches.sub || !matches.sub->sub)
    return usage_error("a subcommand is required but one was not provided");
  const Matches& providers = *matches.sub;
  if (providers.sub_name == "set") return set_providers(*providers.sub, ctx);
  return get_providers(ctx);
}

}  // namespace td::commands
