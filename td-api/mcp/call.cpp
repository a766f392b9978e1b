/*
 * Runs MCP tool calls by turning their JSON arguments into API requests over the given transport
 * and the answers into tool results. call_mcp_tool picks the tool by name; a tool that works on a
 * change set first resolves the reference to an id, a number and a base revision, then builds its
 * paths from them. A failed request travels back as an unexpected value and becomes an error
 * result in call_mcp_tool, while failures the tools word themselves are returned as finished
 * results with the error flag set.
 */
#include "td-api/mcp/call.hpp"

#include <map>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "td-api/mcp/tools.hpp"
#include "td-api/mcp/workcopy.hpp"
#include "td-commands/api.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"

namespace td::api::mcp {

namespace json = boost::json;
using commands::CommandResult;

namespace {

// The callback takes a duration and returns at once, so a pause requested through it costs no
// time.
commands::ApiCaller caller(commands::ApiTransport& transport) {
  return commands::ApiCaller(transport, [](std::chrono::milliseconds) {});
}

// Returns null both for a missing key and for a value that is not an object, so callers need no
// type check first. A member that is present but JSON null still gives a pointer. The pointer
// leads into value and is valid only as long as value is.
const json::value* member(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

json::value member_or_null(const json::value& value, std::string_view key) {
  const auto* found = member(value, key);
  return found ? *found : json::value();
}

// Copies the arguments' member `key` into a request body unchanged; a
// member the caller did not give is sent as null.
void pass_member(json::object& body, const json::value& arguments, std::string_view key) {
  body[key] = member_or_null(arguments, key);
}

// A missing member, a null and a non-string all give the empty string; a path of 7 reads the same
// as no path.
std::string text_of(const json::value& value, std::string_view key) {
  const auto* found = member(value, key);
  return found && found->is_string() ? std::string(found->get_string()) : std::string();
}

// Accepts both integer kinds of Boost.JSON, but an unsigned value only up to INT64_MAX:
// 9223372036854775808 gives nullopt instead of wrapping to a negative number. Doubles and strings
// are refused too, so neither 3.0 nor "3" counts as an integer.
std::optional<std::int64_t> int64_of(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(value->get_uint64());
  return std::nullopt;
}

// The id goes into request paths and the number into texts shown as CS-12. The base revision
// supplies the files that the change set itself does not touch.
struct ResolvedChangeSet {
  std::string id;
  std::int64_t number = 0;
  std::int64_t base_revision = 0;
};

// Accepts the reference with or without its prefix: "CS-12" and "12" both ask for change set 12.
// The match is case-sensitive. A number or base revision missing from the answer becomes 0, not an
// error.
CommandResult<ResolvedChangeSet> resolve_change_set_ref(commands::ApiTransport& transport,
                                                        std::string_view reference) {
  while (reference.starts_with("CS-")) reference.remove_prefix(3);
  auto answer = commands::api_get_json(caller(transport),
                                       "/api/v1/change-sets/" + commands::encode_query_value(reference));
  if (!answer) return std::unexpected(std::move(answer.error()));
  ResolvedChangeSet out;
  out.id = text_of(*answer, "id");
  out.number = int64_of(member(*answer, "number")).value_or(0);
  out.base_revision = int64_of(member(*answer, "base_revision")).value_or(0);
  return out;
}

// The revision segment of a path: the argument's integer, else "latest".
std::string revision_segment(const json::value& arguments) {
  if (auto revision = int64_of(member(arguments, "revision"))) return std::to_string(*revision);
  return "latest";
}


}  // namespace

CommandResult<json::value> spec_list_tool(commands::ApiTransport& transport,
                                          const json::value& arguments) {
  std::optional<ResolvedChangeSet> change_set;
  if (auto reference = optional_text_argument(arguments, "change_set")) {
    auto resolved = resolve_change_set_ref(transport, *reference);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    change_set = std::move(*resolved);
  }
  // A change set decides the revision by its base; a revision argument given beside it is ignored.
  const std::string revision =
      change_set ? std::to_string(change_set->base_revision) : revision_segment(arguments);
  const std::string prefix = text_of(arguments, "prefix");
  const std::string kind = text_of(arguments, "kind");
  std::vector<std::pair<std::string, std::optional<std::string>>> query;
  // A filter that is absent and one that is empty are treated alike: both are passed on as
  // nullopt.
  query.emplace_back("prefix", prefix.empty() ? std::nullopt : std::optional(prefix));
  query.emplace_back("kind", kind.empty() ? std::nullopt : std::optional(kind));
  auto listing = commands::api_get_json(
      caller(transport),
      commands::build_path_with_query("/api/v1/spec/revisions/" + revision + "/files", query));
  if (!listing) return std::unexpected(std::move(listing.error()));

  // Maps each changed path to its kind of change. Being ordered, it also lists the paths left over
  // at the end in a stable order.
  std::map<std::string, std::string> changes;
  if (change_set) {
    auto files = commands::api_get_json(
        caller(transport), "/api/v1/change-sets/" + commands::encode_query_value(change_set->id) +
                               "/files?include_content=false");
    if (!files) return std::unexpected(std::move(files.error()));
    if (const auto* items = member(*files, "items"); items && items->is_array())
      for (const auto& item : items->get_array())
        changes[text_of(item, "path")] = text_of(item, "change");
  }

  const auto* listed_revision = member(*listing, "revision");
  std::string text = "revision " + core::to_json_text(listed_revision ? *listed_revision : json::value());
  if (change_set) text += fmt::format(", CS-{}", change_set->number);
  if (const auto* items = member(*listing, "items"); items && items->is_array()) {
    for (const auto& item : items->get_array()) {
      const std::string path = text_of(item, "path");
      std::string marker;
      // Each match is erased, so that only changes without a row in the listing remain. If the
      // base lists a and b and the change set holds b and c, b gets a marker here and c is left
      // for the last loop.
      if (auto found = changes.find(path); found != changes.end()) {
        marker = fmt::format("  ({})", found->second);
        changes.erase(found);
      }
      text += fmt::format("\n{}\t{}\t{}\t{}{}", path, text_of(item, "kind"), text_of(item, "name"),
                          text_of(item, "owner"), marker);
    }
  }
  // The change set's files were requested without filters, so the prefix is applied here; an empty
  // prefix lets every path through. Only path and change were read for these files, which leaves
  // the kind, name and owner columns blank.
  for (const auto& [path, change] : changes)
    if (path.starts_with(prefix)) text += fmt::format("\n{}\t\t\t  ({})", path, change);
  return tool_text_result(std::move(text), false);
}

CommandResult<json::value> spec_read_tool(commands::ApiTransport& transport,
                                          const json::value& arguments) {
  const std::string path = text_of(arguments, "path");
  if (auto reference = optional_text_argument(arguments, "change_set")) {
    auto change_set = resolve_change_set_ref(transport, *reference);
    if (!change_set) return std::unexpected(std::move(change_set.error()));
    auto files = commands::api_get_json(
        caller(transport),
        "/api/v1/change-sets/" + commands::encode_query_value(change_set->id) + "/files");
    if (!files) return std::unexpected(std::move(files.error()));
    // The change set's own version takes precedence, so its files are searched before the base
    // revision is read.
    if (const auto* items = member(*files, "items"); items && items->is_array()) {
      for (const auto& item : items->get_array()) {
        if (text_of(item, "path") != path) continue;
        const auto* content = member(item, "content");
        if (content && content->is_string())
          return tool_text_result(std::string(content->get_string()), false);
        // An entry without text content counts as a deletion. It must end the search here: falling
        // through would return the base revision's text for a file that the change set removes.
        return tool_text_result(fmt::format("{} is deleted in CS-{}", path, change_set->number),
                                true);
      }
    }
    // Reached when the change set has no entry for the path, so the file is as it was in the base
    // revision.
    auto base = read_spec_file_at_revision(transport, path, change_set->base_revision);
    if (!base) return std::unexpected(std::move(base.error()));
    return tool_text_result(std::move(*base), false);
  }
  auto answer = commands::api_get_json(
      caller(transport), fmt::format("/api/v1/spec/revisions/{}/files?path={}",
                                     revision_segment(arguments), commands::encode_query_value(path)));
  if (!answer) return std::unexpected(std::move(answer.error()));
  std::string content;
  if (const auto* items = member(*answer, "items"); items && items->is_array() &&
                                                    !items->get_array().empty())
    content = text_of(items->get_array().front(), "content");
  return tool_text_result(std::move(content), false);
}

CommandResult<json::value> spec_write_tool(commands::ApiTransport& transport,
                                           const json::value& arguments) {
  json::array changes = build_spec_write_changes(member(arguments, "files"));
  if (changes.empty()) return tool_text_result("files is empty", true);
  // Taken before the changes are moved into the body, since the final text reports this count.
  const std::size_t count = changes.size();
  std::int64_t number = 0;
  json::object body;
  commands::ApiRequest request;
  // With a change set the files are patched into it and a title argument goes unused; without one,
  // a new change set is created. Both requests carry the same changes member.
  if (auto reference = optional_text_argument(arguments, "change_set")) {
    auto change_set = resolve_change_set_ref(transport, *reference);
    if (!change_set) return std::unexpected(std::move(change_set.error()));
    number = change_set->number;
    request = commands::new_api_request(
        commands::ApiMethod::PATCH,
        "/api/v1/change-sets/" + commands::encode_query_value(change_set->id) + "/files");
  } else {
    body["title"] = optional_text_argument(arguments, "title").value_or("Untitled change");
    request = commands::new_api_request(commands::ApiMethod::POST, "/api/v1/change-sets");
  }
  body["changes"] = std::move(changes);
  commands::set_request_json_body(request, body);
  // Has to be read before the request is moved into the call below.
  const bool created = request.method == commands::ApiMethod::POST;
  auto answer = commands::request_api_answer(caller(transport), std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A new change set's number is known only from the answer; for an existing one, the resolved
  // number stands.
  if (created) number = int64_of(member(answer->value, "number")).value_or(0);
  auto diagnostics = commands::read_answer_diagnostics(*answer, {"diagnostics"});
  if (!diagnostics) return std::unexpected(std::move(diagnostics.error()));
  std::string text = fmt::format("CS-{}: {} file(s) written", number, count);
  if (diagnostics->empty()) text += ", no diagnostics";
  // Diagnostics do not make the call an error: they are listed under a first line such as "CS-12:
  // 2 file(s) written", and the error flag stays false.
  for (const auto& diagnostic : *diagnostics)
    text.append("\n  ").append(render_diagnostic_line(diagnostic));
  return tool_text_result(std::move(text), false);
}

CommandResult<json::value> vector_vrl_tool(commands::ApiTransport& transport,
                                           const json::value& arguments) {
  json::object body;
  for (std::string_view key : {"vector_version", "program", "events"})
    pass_member(body, arguments, key);
  // Unlike the three members above, these two are left out of the body when not given, rather than
  // sent as null.
  if (auto time = optional_text_argument(arguments, "default_time")) body["default_time"] = *time;
  if (auto zone = optional_text_argument(arguments, "timezone")) body["timezone"] = *zone;
  auto answer = commands::api_post_json(caller(transport), "/api/v1/tools/vector/vrl", body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return tool_text_result(core::write_pretty_json(*answer), false);
}

CommandResult<json::value> telegraf_parse_tool(commands::ApiTransport& transport,
                                               const json::value& arguments) {
  json::object body;
  for (std::string_view key : {"telegraf_version", "parser", "config_toml", "metric_name", "default_time"})
    pass_member(body, arguments, key);
  body["samples"] = build_telegraf_parse_samples(member(arguments, "samples"));
  auto answer = commands::api_post_json(caller(transport), "/api/v1/tools/telegraf/parse", body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Copied out of the answer because it is used twice, for the summary and for the output. If the
  // answer has no results, this is null.
  const json::value results = member_or_null(*answer, "results");
  json::object text;
  text["summary"] = api::summarize_parse_results(read_sample_results(&results));
  text["results"] = results;
  return tool_text_result(core::write_pretty_json(text), false);
}

// Returns nullopt only for an unknown name, so the caller can tell that from a tool that ran and
// failed: a failure comes back as a value, built from the error.
std::optional<json::value> call_mcp_tool(const std::shared_ptr<McpInprocTransport>& transport,
                                         std::string_view name, const json::value& arguments) {
  CommandResult<json::value> result;
  if (name == TOOL_READ || name == TOOL_STAGE || name == TOOL_RUN) {
    result = run_cli_command_tool(transport, name, arguments);
  } else if (name == "spec_list") {
    result = spec_list_tool(*transport, arguments);
  } else if (name == "spec_read") {
    result = spec_read_tool(*transport, arguments);
  } else if (name == "spec_write") {
    result = spec_write_tool(*transport, arguments);
  } else if (name == "vector_vrl") {
    result = vector_vrl_tool(*transport, arguments);
  } else if (name == "telegraf_parse") {
    result = telegraf_parse_tool(*transport, arguments);
  } else {
    return std::nullopt;
  }
  if (!result) return tool_error_result(result.error());
  return std::move(*result);
}

}  // namespace td::api::mcp
