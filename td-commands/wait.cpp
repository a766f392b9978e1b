/*
 * Follows a server operation to its end and picks the one agent of a host, reading JSON records
 * whose fields may be missing or of the wrong type. In the wait, the starting record and then each
 * fetched one is tested for an end state, turned into a progress line and printed if that line is
 * new. Unreadable fields fall back to default text or drop out of the line, while a failed request
 * ends the call with its error. The agent lookup fetches the host once and filters its list.
 */
#include "td-commands/wait.hpp"

#include <cmath>
#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-commands/api.hpp"
#include "td-commands/output.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/json_write.hpp"

namespace td::commands {

namespace json = boost::json;

namespace {

// Null stands for both a missing key and a record that is not an object, so callers need one test.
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

// What a queued operation waits for, as the server reports it: ": waiting
// for an operation slot (2 of the tenant's 2 running, 3 ahead)", or for a
// worker while a slot is free; nothing without the report.
std::string queue_text(const json::value& record) {
  const auto* state = member(record, "state");
  const auto* queue = member(record, "queue");
  // The queue report counts only while the state is "queued"; one left on a running record is
  // ignored.
  if (!state || !state->is_string() || state->get_string() != "queued" || !queue) return "";
  const auto count = [&](std::string_view key) -> std::optional<std::int64_t> {
    const auto* v = member(*queue, key);
    if (v && v->is_int64()) return v->get_int64();
    // A JSON integer may be held as signed or unsigned, so both are accepted if the value fits in
    // int64. Text such as "2" is not converted.
    if (v && v->is_uint64() && v->get_uint64() <= INT64_MAX)
      return static_cast<std::int64_t>(v->get_uint64());
    return std::nullopt;
  };
  const auto running = count("running"), slots = count("slots"), ahead = count("ahead");
  // One unreadable count drops the whole phrase, so no partial figures are shown.
  if (!running || !slots || !ahead) return "";
  // With 2 of 2 running the wait is for a slot; with 1 of 2 a slot is free, so it is for a worker.
  return fmt::format(": waiting for {} ({} of the tenant's {} running, {} ahead)",
                     *running >= *slots ? "an operation slot" : "a worker", *running, *slots,
                     *ahead);
}

std::string progress_line(const json::value& record) {
  std::string line =
      string_member(record, "kind", "operation") + " " + string_member(record, "state", "");
  const auto* progress = member(record, "progress");
  if (progress && progress->is_number()) {
    // The server's progress is a fraction: 0.25 prints as 25%. llround rounds halves away from
    // zero, so 0.125 prints as 13%.
    const double percent = progress->to_number<double>() * 100.0;
    line += fmt::format(": {}%", static_cast<long long>(std::llround(percent)));
  }
  line += queue_text(record);
  return line;
}

}  // namespace

CommandResult<json::value> wait_for_operation(CommandContext& ctx, const json::value& started) {
  const auto* id = member(started, "id");
  if (!id || !id->is_string())
    return command_error(fmt::format("no operation id in {}", core::to_json_text(started)));
  // Encoding keeps the id within one path segment: "op/1" becomes "op%2F1".
  const std::string path = "/api/v1/operations/" + encode_query_value(id->get_string());
  json::value current = started;
  std::string last;
  for (;;) {
    // Tested before printing and sleeping, so an operation that has already ended costs no
    // request, and the final state gets no progress line.
    if (ended(current)) return current;
    std::string line = progress_line(current);
    if (line != last) {
      write_error_line(ctx, line);
      last = std::move(line);
    }
    ctx.sleep(ctx.poll_interval);
    auto next = api_get_json(ctx, path);
    // One failed poll ends the wait; there is no retry here.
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
    // Without a kind every element is kept, even one that is not an object; with a kind, an
    // element lacking a text "kind" is dropped.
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
  // A missing "agents" member becomes a JSON null, which filters to an empty list and so reads as
  // "no agents".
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
