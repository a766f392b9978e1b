#include "td-commands/cmds/agents.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-commands/api.hpp"
#include "td-commands/cmds/enroll.hpp"
#include "td-commands/cmds/fleet_views.hpp"
#include "td-commands/cmds/json_fields.hpp"
#include "td-commands/cmds/shapes.hpp"
#include "td-commands/output.hpp"
#include "td-commands/shared.hpp"
#include "td-commands/wait.hpp"
#include "td-core/enum_text.hpp"

namespace td::commands {

namespace json = boost::json;

std::string bundle_file_name(std::string_view server_name) {
  const auto slash = server_name.find_last_of('/');
  const std::string_view last =
      slash == std::string_view::npos ? server_name : server_name.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return "elastic-agent-diagnostics.zip";
  return std::string(last);
}

namespace {

// Created or truncated, written whole; the I/O error when that fails.
std::error_code write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return {errno, std::generic_category()};
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::error_code failed(errno, std::generic_category());
      ::close(fd);
      return failed;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return {errno, std::generic_category()};
  return {};
}

std::string agent_api_path(const json::value& agent) {
  return "/api/v1/agents/" + fields::text(agent, "id").value_or("");
}

// Diagnostics bundles are Elastic Agent's.
CommandResult<std::string> elastic_agent_path(CommandContext& ctx, std::string_view host) {
  auto agent = resolve_host_agent(ctx, host, core::AgentKind::elastic_agent);
  if (!agent) return std::unexpected(std::move(agent.error()));
  return agent_api_path(*agent);
}

CommandResult<> list_diagnostics(const Matches& args, CommandContext& ctx) {
  auto path = elastic_agent_path(ctx, args.value("host").value_or(""));
  if (!path) return std::unexpected(std::move(path.error()));
  auto list = api_get_json(ctx, *path + "/diagnostics");
  if (!list) return std::unexpected(std::move(list.error()));
  if (ctx.json) return print_json_value(ctx, *list);
  return write_output_bytes(ctx, print_items_table(fields::or_null(fields::member(*list, "items")),
                                                   {{"ACTION", "action_id"},
                                                    {"STATE", "state"},
                                                    {"SIZE", "size"},
                                                    {"REQUESTED", "requested_at"},
                                                    {"ERROR", "error"}}));
}

CommandResult<> download_diagnostics(const Matches& args, CommandContext& ctx) {
  const std::string host = args.value("host").value_or("");
  const std::string action = args.value("action").value_or("");
  auto path = elastic_agent_path(ctx, host);
  if (!path) return std::unexpected(std::move(path.error()));
  auto list = api_get_json(ctx, *path + "/diagnostics");
  if (!list) return std::unexpected(std::move(list.error()));
  const json::value* request = nullptr;
  if (const json::value* items = fields::member(*list, "items"); items && items->is_array())
    for (const auto& item : items->get_array())
      if (fields::text(item, "action_id") == action) {
        request = &item;
        break;
      }
  if (!request) return usage_error(fmt::format("no diagnostics request {} on {}", action, host));
  auto bytes = api_get_bytes(ctx, *path + "/diagnostics/" + encode_query_value(action) + "/bundle");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const std::filesystem::path file =
      ctx.working_dir / (args.value("out")
                             ? *args.value("out")
                             : bundle_file_name(fields::text(*request, "file_name").value_or("")));
  if (auto failed = write_whole_file(file, *bytes)) return command_error(failed.message());
  auto shown = path_to_utf8_string(file);
  if (!shown) return std::unexpected(std::move(shown.error()));
  const json::object written{{"file", *shown}, {"size", bytes->size()}};
  if (ctx.json) return print_json_value(ctx, written);
  return write_output_line(ctx, fmt::format("wrote {} ({} bytes)", *shown, bytes->size()));
}

}  // namespace

CommandResult<> run_agent_command(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  if (matches.sub_name == "enroll") return run_agent_enroll_command(*matches.sub, ctx);
  const std::string& view = matches.sub_name;
  if (view == "show" || view == "config" || view == "logs" || view == "events") {
    const Matches& args = *matches.sub;
    std::optional<core::AgentKind> kind;
    if (auto text = args.value("kind")) kind = core::enum_from_text<core::AgentKind>(*text);
    auto agent = resolve_host_agent(ctx, args.value("host").value_or(""), kind);
    if (!agent) return std::unexpected(std::move(agent.error()));
    return run_agent_view(view, args, *agent, ctx);
  }
  if (matches.sub_name == "diagnostics" && matches.sub->sub) {
    const Matches& diagnostics = *matches.sub;
    if (diagnostics.sub_name == "list") return list_diagnostics(*diagnostics.sub, ctx);
    if (diagnostics.sub_name == "download") return download_diagnostics(*diagnostics.sub, ctx);
  }
  return refuse_not_available("agent " + matches.path());
}

}  // namespace td::commands
