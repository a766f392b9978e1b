/*
 * Carries out `taldctl agent`. Apart from enroll, a subcommand first has the host's agent looked
 * up through the API, and its further requests go to that agent's path under /api/v1/agents/. The
 * diagnostics group looks up the Elastic Agent itself, while the others take the kind from --kind.
 * A failed step is returned at once, before anything later is sent or printed. Output follows
 * ctx.json: JSON when it is set, otherwise a table or a line of text.
 */
#include "td-commands/cmds/agents.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-commands/api.hpp"
#include "td-commands/args.hpp"
#include "td-commands/cmds/enroll.hpp"
#include "td-commands/cmds/fleet_views.hpp"
#include "td-commands/cmds/json_fields.hpp"
#include "td-commands/cmds/shapes.hpp"
#include "td-commands/output.hpp"
#include "td-commands/rows.hpp"
#include "td-commands/shared.hpp"
#include "td-commands/wait.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/json_write.hpp"

namespace td::commands {

namespace json = boost::json;

// Keeps what follows the last slash: "../../etc/diag.zip" gives "diag.zip", and a name without a
// slash is kept whole.
std::string bundle_file_name(std::string_view server_name) {
  const auto slash = server_name.find_last_of('/');
  const std::string_view last =
      slash == std::string_view::npos ? server_name : server_name.substr(slash + 1);
  // The last part is empty for "" and "dir/", and "a/.." leaves "..". None of these can name a
  // file to write, so a fixed name takes over.
  if (last.empty() || last == "." || last == "..") return "elastic-agent-diagnostics.zip";
  return std::string(last);
}

namespace {

// Created or truncated, written whole; the I/O error when that fails.
std::error_code write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  // An existing file of this name is emptied by the open itself, before the first byte is written.
  // The mode 0666 is narrowed by the process's umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return {errno, std::generic_category()};
  // One write may take fewer bytes than it was given, so the view is cut by what was written until
  // nothing is left. Empty input skips the loop and leaves an empty file.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A signal came before any byte was written: the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is saved before close, which may overwrite errno.
      const std::error_code failed(errno, std::generic_category());
      ::close(fd);
      return failed;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so success is not claimed until close
  // has returned 0.
  if (::close(fd) != 0) return {errno, std::generic_category()};
  return {};
}

std::string agent_api_path(const json::value& agent) {
  return "/api/v1/agents/" + fields::text(agent, "id").value_or("");
}

// Diagnostics bundles are Elastic Agent's.
CommandResult<std::string> elastic_agent_path(CommandContext& ctx, std::string_view host) {
  // The kind is fixed, so a host that also runs a Vector agent needs no --kind here. A host
  // without an Elastic Agent fails at this point, before diagnostics are asked for.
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
  // An answer without "items" becomes null, which prints as the headings alone.
  return write_output_bytes(ctx, print_items_table(fields::or_null(fields::member(*list, "items")),
                                                   {{"ACTION", "action_id"},
                                                    {"STATE", "state"},
                                                    {"SIZE", "size"},
                                                    {"REQUESTED", "requested_at"},
                                                    {"ERROR", "error"}}));
}

// Makes three requests in order: the host, the list of diagnostics, then the bundle. The list
// comes before the bundle because it shows whether the action exists and carries the server's file
// name.
CommandResult<> download_diagnostics(const Matches& args, CommandContext& ctx) {
  const std::string host = args.value("host").value_or("");
  const std::string action = args.value("action").value_or("");
  auto path = elastic_agent_path(ctx, host);
  if (!path) return std::unexpected(std::move(path.error()));
  auto list = api_get_json(ctx, *path + "/diagnostics");
  if (!list) return std::unexpected(std::move(list.error()));
  // Points into *list, so the list has to stay alive and unchanged until the file name has been
  // read below.
  const json::value* request = nullptr;
  if (const json::value* items = fields::member(*list, "items"); items && items->is_array())
    for (const auto& item : items->get_array())
      if (fields::text(item, "action_id") == action) {
        request = &item;
        break;
      }
  // An action the list does not hold is the caller's mistake: a usage error, and the bundle is not
  // asked for.
  if (!request) return usage_error(fmt::format("no diagnostics request {} on {}", action, host));
  // The action is text typed by the user, so it is encoded before it becomes part of the path.
  auto bytes = api_get_bytes(ctx, *path + "/diagnostics/" + encode_query_value(action) + "/bundle");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // A relative --out is taken from the working directory, and an absolute one replaces it, as
  // operator/ does for paths. Only --out may lead to another directory: the server's name passes
  // through bundle_file_name first.
  const std::filesystem::path file =
      ctx.working_dir / (args.value("out")
                             ? *args.value("out")
                             : bundle_file_name(fields::text(*request, "file_name").value_or("")));
  // An error code converts to true when it holds an error, so this branch is the failure. The
  // message is the system's text alone, such as "No such file or directory".
  if (auto failed = write_whole_file(file, *bytes)) return command_error(failed.message());
  // The file is already written here. Only its name still has to become UTF-8, for the JSON value
  // or the line of text.
  auto shown = path_to_utf8_string(file);
  if (!shown) return std::unexpected(std::move(shown.error()));
  const json::object written{{"file", *shown}, {"size", bytes->size()}};
  if (ctx.json) return print_json_value(ctx, written);
  return write_output_line(ctx, fmt::format("wrote {} ({} bytes)", *shown, bytes->size()));
}

// The kind cell of the host's agent record, as the confirmations name it.
std::string kind_cell(const json::value& agent) { return format_field_cell(agent, "kind"); }

// KEY=VALUE arguments as an object of texts, in key order.
CommandResult<json::object> key_value_object(const std::vector<std::string>& texts) {
  auto pairs = parse_key_value_pairs(texts);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  json::object object;
  // Assigning by key leaves one value for each: zone=b env=dev env=prod becomes
  // {"env":"prod","zone":"b"}.
  for (const auto& [key, value] : *pairs) object[key] = value;
  return object;
}

// Takes the agent's path, not its record. Without options the query is
// which=applied&measure=received&minutes=15, and a typed +007 goes out as minutes=7.
CommandResult<> show_pipeline(const Matches& args, const std::string& path, CommandContext& ctx) {
  // The grammar has checked the number; the query carries it in decimal
  // whatever sign or zeros it was typed with.
  const std::string minutes = std::to_string(std::stoll(args.value("minutes").value_or("15")));
  auto answer = api_get_json(
      ctx, build_path_with_query(path + "/pipeline",
                                 {{"which", args.value("which").value_or("applied")},
                                  {"measure", args.value("measure").value_or("received")},
                                  {"minutes", minutes}}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (ctx.json) return print_json_value(ctx, *answer);
  return write_output_bytes(ctx, print_agent_pipeline(*answer));
}

// One read of a running tap. The number after is the position reached so far: 0 asks from the
// start, and after=4 asks for what follows position 4.
CommandResult<json::value> tap_poll(CommandContext& ctx, const std::string& taps,
                                    const std::string& tap, std::int64_t after) {
  return api_get_json(ctx, fmt::format("{}/{}?after={}", taps, tap, after));
}

// Starts a tap on the agent, then polls it and prints the samples as they come, one per line,
// until the tap reaches a final state. An error on the way ends the command, but lines already
// printed stay.
CommandResult<> run_tap(const Matches& args, const std::string& path, CommandContext& ctx) {
  // The grammar has checked each number and filled in the defaults.
  const auto number = [&args](const char* name) -> json::value {
    // An option without a value becomes JSON null, so the body has the same six fields each time:
    // without --max-events it carries "max_events":null.
    const auto text = args.value(name);
    if (!text) return nullptr;
    return std::stoll(*text);
  };
  // Without names these go out as empty arrays, not as null.
  json::array outputs, inputs;
  for (const auto& name : args.all("outputs")) outputs.emplace_back(name);
  for (const auto& name : args.all("inputs")) inputs.emplace_back(name);
  json::object body;
  body["outputs"] = std::move(outputs);
  body["inputs"] = std::move(inputs);
  body["limit"] = number("limit");
  body["interval_ms"] = number("interval_ms");
  body["seconds"] = number("seconds");
  body["max_events"] = number("max_events");
  const std::string taps = path + "/taps";
  auto started = api_post_json(ctx, taps, body);
  if (!started) return std::unexpected(std::move(started.error()));
  const std::string tap = fields::text(*started, "id").value_or("");
  // The position lives across the polls, so that samples already printed are not asked for again.
  // It moves only when an answer brings a "next".
  std::int64_t after = 0;
  for (;;) {
    auto answer = tap_poll(ctx, taps, tap, after);
    if (!answer) return std::unexpected(std::move(answer.error()));
    bool printed_any = false;
    if (const json::value* events = fields::member(*answer, "events");
        events && events->is_array()) {
      for (const auto& sample : events->get_array()) {
        // A sample holds an outer event with the real one inside. JSON mode prints the outer one,
        // such as {"event":{"m":1},"pod":"p"}, and text mode only {"m":1}. Where the inner one is
        // missing, text mode prints null.
        json::value shown = fields::or_null(fields::member(sample, "event"));
        if (!ctx.json) shown = fields::or_null(fields::member(shown, "event"));
        // Stops at the first line that cannot be written instead of polling on for output that
        // goes nowhere.
        if (auto written = write_output_line(ctx, core::to_json_text(shown)); !written)
          return written;
      }
      // Kept for the "done" case below, where it decides whether the tap is read once more.
      printed_any = !events->get_array().empty();
    }
    if (auto next = fields::integer(fields::member(*answer, "next"))) after = *next;
    const std::string state = fields::text(*answer, "state").value_or("?");
    // The tap is not finished: wait a second before asking again, whether or not this answer
    // brought samples.
    if (state == "queued" || state == "running") {
      ctx.sleep(std::chrono::seconds(1));
      continue;
    }
    if (state == "done") {
      // A finished tap may still hold samples past the new position. It is read again without a
      // pause until an answer brings none, and only then does the command succeed.
      if (printed_any) continue;
      return {};
    }
    // Any other state is a failure, for example "tap failed: agent went away". An answer without a
    // state shows as "?".
    return command_error(fmt::format(
        "tap {}: {}", state, fields::text(*answer, "error").value_or("the tap did not run")));
  }
}

// The acting subcommands: their request on the agent's path and their
// confirmation. Unknown names are not theirs.
std::optional<CommandResult<>> run_agent_action(const std::string& name, const Matches& args,
                                                const json::value& agent, CommandContext& ctx) {
  const std::string path = agent_api_path(agent);
  const std::string host = args.value("host").value_or("");
  const std::string kind = kind_cell(agent);
  // By the time this runs the request has been made, since it is an argument. Only its success
  // counts: the answer's content is dropped and the given message is printed in its place.
  const auto confirm = [&ctx](const CommandResult<json::value>& answer,
                              const std::string& message) -> CommandResult<> {
    if (!answer) return std::unexpected(answer.error());
    return print_message_result(ctx, message);
  };
  if (name == "approve") {
    // The labels are parsed before the request, so one malformed pair means that nothing is
    // approved.
    auto labels = key_value_object(args.all("labels"));
    if (!labels) return std::unexpected(std::move(labels.error()));
    return confirm(api_post_json(ctx, path + "/approve", json::object{{"labels", *labels}}),
                   fmt::format("approved {} agent on {}", kind, host));
  }
  if (name == "quarantine")
    return confirm(api_post_json(ctx, path + "/quarantine",
                                 json::object{{"reason", args.value("reason").value_or("")}}),
                   fmt::format("quarantined {} agent on {}", kind, host));
  // Undoes quarantine by deleting the same path that quarantine posts to.
  if (name == "release")
    return confirm(api_delete(ctx, path + "/quarantine"),
                   fmt::format("released {} agent on {}", kind, host));
  if (name == "revoke-credential")
    return confirm(api_post_json(ctx, path + "/revoke-credential", json::object()),
                   fmt::format("revoked the credential of the {} agent on {}", kind, host));
  if (name == "forget")
    return confirm(api_delete(ctx, path), fmt::format("forgot the {} agent on {}", kind, host));
  // Does not go through confirm, because the answer matters here: it carries the id of the queued
  // action. The type is also printed from the answer, so a typed "upgrade" may be confirmed as
  // UPGRADE.
  if (name == "action") {
    auto data = key_value_object(args.all("data"));
    if (!data) return std::unexpected(std::move(data.error()));
    json::object body;
    body["type"] = args.value("action").value_or("");
    body["data"] = std::move(*data);
    auto queued = api_post_json(ctx, path + "/actions", body);
    if (!queued) return std::unexpected(std::move(queued.error()));
    if (ctx.json) return print_json_value(ctx, *queued);
    return write_output_line(ctx, fmt::format("queued {} action {}",
                                              format_field_cell(*queued, "type"),
                                              format_field_cell(*queued, "id")));
  }
  // Empty means that the name is not an action, which is different from an action that failed. The
  // caller turns it into the error for an unknown subcommand.
  return std::nullopt;
}

// Prints the answer in whatever state it is, and then sets exit status 3 unless the state is
// "done", so that a script can tell a partial view from a finished one. A failed print is returned
// before the status is touched.
CommandResult<> show_live(const std::string& path, CommandContext& ctx) {
  auto answer = api_get_json(ctx, path + "/live");
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto written = ctx.json ? print_json_value(ctx, *answer)
                          : write_output_bytes(ctx, print_agent_live(*answer));
  if (!written) return written;
  if (fields::text(*answer, "state") != "done") ctx.exit_status = 3;
  return {};
}

CommandResult<> request_diagnostics(const Matches& args, CommandContext& ctx) {
  const std::string host = args.value("host").value_or("");
  auto path = elastic_agent_path(ctx, host);
  if (!path) return std::unexpected(std::move(path.error()));
  json::object data;
  // Without --cpu the data stays an empty object and is still sent, as "data":{}.
  if (args.flag("cpu")) data["additional_metrics"] = json::array{"CPU"};
  json::object body;
  body["type"] = "REQUEST_DIAGNOSTICS";
  body["data"] = std::move(data);
  auto requested = api_post_json(ctx, *path + "/actions", body);
  if (!requested) return std::unexpected(std::move(requested.error()));
  if (ctx.json) return print_json_value(ctx, *requested);
  return write_output_line(
      ctx, fmt::format("requested diagnostics {} from {}", format_field_cell(*requested, "id"), host));
}

}  // namespace

// The table reads its columns from fields of each row, so values nested deeper in a component are
// first lifted to its top level under the names the columns use.
std::string print_agent_live(const json::value& answer) {
  const json::value result = fields::or_null(fields::member(answer, "result"));
  std::string text = render_detail_lines({{"state", format_field_cell(answer, "state")},
                                          {"version", format_field_cell(result, "version")},
                                          {"error", format_field_cell(answer, "error")}});
  // A copy, since the loop below adds fields to the components while the caller's answer must stay
  // as it is.
  json::value components = fields::or_null(fields::member(result, "components"));
  if (components.is_array())
    for (auto& component : components.get_array()) {
      // A null component becomes an empty row of dashes, so the table still has one line for it.
      // Other values that are not objects are left alone.
      if (component.is_null()) component = json::object();
      if (!component.is_object()) continue;
      // Collects the outputs in one cell, separated by spaces, such as "a=5 b=null". With no
      // outputs it stays empty, which the table shows as "-".
      std::string outs;
      if (const json::value* outputs = fields::member(component, "outputs");
          outputs && outputs->is_array())
        for (const auto& output : outputs->get_array()) {
          if (!outs.empty()) outs += " ";
          outs += output_pair_text(output);
        }
      // Copied out before the row is changed. Without metrics both counters below become null and
      // show as "-".
      const json::value metrics = fields::or_null(fields::member(component, "metrics"));
      json::object& row = component.get_object();
      row["outs"] = outs;
      row["received"] = fields::or_null(fields::member(metrics, "received_events_total"));
      row["sent"] = fields::or_null(fields::member(metrics, "sent_events_total"));
    }
  text += print_items_table(components, {{"ID", "component_id"},
                                         {"TYPE", "on_type"},
                                         {"RECEIVED", "received"},
                                         {"SENT", "sent"},
                                         {"OUTPUTS", "outs"}});
  return text;
}

// Each part may be missing: an answer without a topology still prints the three detail lines, then
// both tables as headings alone.
std::string print_agent_pipeline(const json::value& answer) {
  const json::value topology = fields::or_null(fields::member(answer, "topology"));
  std::string text =
      render_detail_lines({{"artifact", format_field_cell(answer, "artifact_hash")},
                           {"history", format_field_cell(answer, "history_status")},
                           {"latest sample", format_field_cell(answer, "latest_sample_at")}});
  text += print_items_table(fields::or_null(fields::member(topology, "components")),
                            {{"ID", "id"},
                             {"SECTION", "section"},
                             {"TYPE", "component_type"},
                             {"INSTANCE", "instance_key"}});
  text += "\nedges:\n";
  text += print_items_table(fields::or_null(fields::member(topology, "edges")),
                            {{"SOURCE", "source"}, {"OUTPUT", "output"}, {"TARGET", "target"}});
  return text;
}

// Sorts the subcommands by what they need: enroll goes out with its arguments alone, the views get
// the agent's whole record, the others mostly its path, and diagnostics has a further level of
// subcommands.
CommandResult<> run_agent_command(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  // Handled before the lookups below, as enrolling does not start from an agent found through its
  // host.
  if (matches.sub_name == "enroll") return run_agent_enroll_command(*matches.sub, ctx);
  const std::string& view = matches.sub_name;
  if (view == "show" || view == "config" || view == "logs" || view == "events") {
    const Matches& args = *matches.sub;
    // Stays empty without --kind. The lookup then accepts a host with one agent and refuses one
    // with several, asking for --kind.
    std::optional<core::AgentKind> kind;
    if (auto text = args.value("kind")) kind = core::enum_from_text<core::AgentKind>(*text);
    auto agent = resolve_host_agent(ctx, args.value("host").value_or(""), kind);
    if (!agent) return std::unexpected(std::move(agent.error()));
    return run_agent_view(view, args, *agent, ctx);
  }
  // A new subcommand on an agent has to be named in this list and also handled below: with only
  // the first, the host is looked up and the name is then reported as unknown.
  if (view == "live" || view == "restart" || view == "pipeline" || view == "tap" || view == "approve" || view == "quarantine" ||
      view == "release" || view == "action" || view == "revoke-credential" || view == "forget") {
    const Matches& args = *matches.sub;
    std::optional<core::AgentKind> kind;
    if (auto text = args.value("kind")) kind = core::enum_from_text<core::AgentKind>(*text);
    auto agent = resolve_host_agent(ctx, args.value("host").value_or(""), kind);
    if (!agent) return std::unexpected(std::move(agent.error()));
    if (view == "live") return show_live(agent_api_path(*agent), ctx);
    if (view == "restart") {
      auto requested = api_post_json(ctx, agent_api_path(*agent) + "/restart", json::object());
      if (!requested) return std::unexpected(std::move(requested.error()));
      if (ctx.json) return print_json_value(ctx, *requested);
      return write_output_line(
          ctx, fmt::format("restart requested ({})", format_field_cell(*requested, "id")));
    }
    if (view == "pipeline") return show_pipeline(args, agent_api_path(*agent), ctx);
    if (view == "tap") return run_tap(args, agent_api_path(*agent), ctx);
    // What is left belongs to run_agent_action. A value means the name was handled, with success
    // or an error inside.
    if (auto acted = run_agent_action(view, args, *agent, ctx)) return std::move(*acted);
    return unrecognized_subcommand("agent " + matches.path());
  }
  // The inner subcommand is checked before it is used: "agent diagnostics" alone has none and ends
  // in the error below.
  if (matches.sub_name == "diagnostics" && matches.sub->sub) {
    const Matches& diagnostics = *matches.sub;
    if (diagnostics.sub_name == "request") return request_diagnostics(*diagnostics.sub, ctx);
    if (diagnostics.sub_name == "list") return list_diagnostics(*diagnostics.sub, ctx);
    if (diagnostics.sub_name == "download") return download_diagnostics(*diagnostics.sub, ctx);
  }
  return unrecognized_subcommand("agent " + matches.path());
}

}  // namespace td::commands
