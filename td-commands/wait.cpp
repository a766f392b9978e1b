#include "td-commands/wait.hpp"

#include <cmath>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-commands/api.hpp"
#include "td-commands/output.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/json_write.hpp"

namespace td::commands {

namespace json = boost::json;

namespace {

const json::value* member(const json::value& record, std::string_view key) {
  const auto* object = record.if_object();
  return object ? object->if_contains(key) : nullptr;
}

std::string string_member(const json::value& record, std::string_view key,
                          std::string_view fallback) {
  const auto* v = member(record, key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string(fallback);
}

bool ended(const json::value& record) {
  const auto* state = member(record, "state");
  return state && state->is_string() &&
         (state->get_string() == "succeeded" || state->get_string() == "failed");
}

std::string progress_line(const json::value& record) {
  std::string line =
      string_member(record, "kind", "operation") + " " + string_member(record, "state", "");
  const auto* progress = member(record, "progress");
  if (progress && progress->is_number()) {
    const double percent = progress->to_number<double>() * 100.0;
    line += fmt::format(": {}%", static_cast<long long>(std::llround(percent)));
  }
  return line;
}

}  // namespace

CommandResult<json::value> wait_for_operation(CommandContext& ctx, const json::value& started) {
  const auto* id = member(started, "id");
  if (!id || !id->is_string())
    return command_error(fmt::format("no operation id in {}", core::to_json_text(started)));
  const std::string path = "/api/v1/operations/" + encode_query_value(id->get_string());
  json::value current = started;
  std::string last;
  for (;;) {
    if (ended(current)) return current;
    std::string line = progress_line(current);
    if (line != last) {
      write_error_line(ctx, line);
      last = std::move(line);
    }
    ctx.sleep(ctx.poll_interval);
    auto next = api_get_json(ctx, path);
    if (!next) return std::unexpected(std::move(next.error()));
    current = std::move(*next);
  }
}

std::vector<json::value> filter_agents_by_kind(const json::value& agents,
                                               std::optional<core::AgentKind> kind) {
  std::vector<json::value> kept;
  const auto* array = agents.if_array();
  if (!array) return kept;
  for (const auto& agent : *array) {
    if (kind) {
      const auto* k = member(agent, "kind");
      if (!k || !k->is_string() || k->get_string() != core::enum_text(*kind)) continue;
    }
    kept.push_back(agent);
  }
  return kept;
}

CommandResult<json::value> resolve_host_agent(CommandContext& ctx, std::string_view host,
                                              std::optional<core::AgentKind> kind) {
  auto record = api_get_json(ctx, "/api/v1/hosts/" + encode_query_value(host));
  if (!record) return std::unexpected(std::move(record.error()));
  const auto* agents = member(*record, "agents");
  auto candidates = filter_agents_by_kind(agents ? *agents : json::value(), kind);
  if (candidates.size() == 1) return std::move(candidates.front());
  if (candidates.empty()) {
    if (kind)
      return command_error(fmt::format("host {} has no {} agent", host, core::enum_text(*kind)));
    return command_error(fmt::format("host {} has no agents", host));
  }
  if (kind)
    return command_error(
        fmt::format("host {} has several {} agents", host, core::enum_text(*kind)));
  // Naming the kind is the caller's part: a usage error.
  return usage_error(fmt::format("host {} has several agents; give --kind", host));
}

}  // namespace td::commands
