/*
 * Turns connection, inventory and target-set command lines into API requests and prints the
 * answers, as JSON under ctx.json or as text reports and tables. The small readers at the top make
 * a missing key or wrong type read as null, empty text or an empty array, so the report builders
 * need no checks of their own. Runs and pushes meet in print_connection_run, where the shape of
 * the effect selects the report. Request errors are returned to the caller, while a held or failed
 * outcome still prints its report and sets ctx.exit_status to 3.
 */
#include "td-commands/cmds/connection_runs.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-commands/api.hpp"
#include "td-commands/args.hpp"
#include "td-commands/cmds/monitors.hpp"
#include "td-commands/cmds/shapes.hpp"
#include "td-commands/output.hpp"
#include "td-commands/printers.hpp"
#include "td-commands/wait.hpp"
#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"

namespace td::commands {

namespace json = boost::json;

namespace {

// Static storage lets field return a reference even when there is nothing to point at.
const json::value kNull;

// Yields null both for an absent key and for a value that is no object, so lookups can be nested:
// the "hosts_changed" of a run without an effect is simply null. The reference points into value,
// which must therefore outlive it.
const json::value& field(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  const json::value* v = object ? object->if_contains(key) : nullptr;
  return v ? *v : kNull;
}

// Numbers, bools and null all become empty text, so comparing an absent state with "held" is just
// false. Use cell where a value of another type should be displayed.
std::string text_of(const json::value& value) {
  return value.is_string() ? std::string(value.get_string()) : std::string();
}

// Accepts a value of any type, since the formatting is left to format_value_cell; an absent key
// reaches it as null.
std::string cell(const json::value& record, std::string_view key) {
  return format_value_cell(field(record, key));
}

// Callers use the empty result to leave out a whole section. Zero, negative numbers, doubles and
// non-numbers all give it, so a count of 0 prints no heading.
std::optional<std::int64_t> positive_count(const json::value& value) {
  if (value.is_int64() && value.get_int64() > 0) return value.get_int64();
  // Boost.JSON keeps signed and unsigned integers as separate kinds, so both are tested. The upper
  // bound keeps the cast from changing the value.
  if (value.is_uint64() && value.get_uint64() > 0 && value.get_uint64() <= INT64_MAX)
    return static_cast<std::int64_t>(value.get_uint64());
  return std::nullopt;
}

// The empty array is static because a reference to it is returned; loops over a missing list then
// run zero times.
const json::array& array_of(const json::value& value) {
  static const json::array empty;
  return value.is_array() ? value.get_array() : empty;
}

// Base of the per-connection routes, to which callers append suffixes such as "/run". The name
// comes from the command line, so it is encoded before it enters the URL.
std::string connection_path(std::string_view connection) {
  return "/api/v1/connections/" + encode_query_value(connection);
}

// Both counts sit on the effect itself, also for target sets, whose other figures come from the
// nested targets object. With 3 changed out of 10 the cell reads "3 of 10".
std::string agents_changed(const json::value& effect) {
  return fmt::format("{} of {}", cell(effect, "agents_changed"), cell(effect, "agents_total"));
}

// Needs the whole effect besides its targets object, because the agent counts are stored one level
// up.
std::string target_set_report(const json::value& effect, const json::value& targets) {
  std::string out = render_detail_lines({{"target set", cell(targets, "set")},
                                         {"targets", cell(targets, "count")},
                                         {"added", cell(targets, "added")},
                                         {"removed", cell(targets, "removed")},
                                         {"changed", cell(targets, "changed")},
                                         {"version written", cell(targets, "version")},
                                         {"agents changed", agents_changed(effect)}});
  for (const auto& c : array_of(field(targets, "changes")))
    out += fmt::format("  {} {}\n", text_of(field(c, "change")), text_of(field(c, "key")));
  // The count decides whether the section appears and what its heading says, while the lines come
  // from the array. A filled array without a positive count is therefore not printed.
  if (auto dropped = positive_count(field(targets, "dropped_count"))) {
    out += fmt::format("dropped records ({}):\n", *dropped);
    for (const auto& d : array_of(field(targets, "dropped"))) out += "  " + text_of(d) + "\n";
  }
  return out;
}

// Also serves as the fallback for an effect that is null or lacks a targets object; the rows are
// then still printed, with the cells that null gives.
std::string inventory_report(const json::value& effect) {
  std::string out =
      render_detail_lines({{"records", cell(effect, "records")},
                           {"matched", cell(effect, "matched")},
                           {"hosts created", cell(effect, "hosts_created")},
                           {"hosts changed", cell(effect, "hosts_changed")},
                           {"hosts losing labels", cell(effect, "hosts_losing_labels")},
                           {"agents changed", agents_changed(effect)},
                           {"keys changed", cell(effect, "keys_changed")},
                           {"sensitive keys", cell(effect, "sensitive_keys")},
                           {"members added", cell(effect, "members_added")},
                           {"members removed", cell(effect, "members_removed")},
                           {"members pending", cell(effect, "members_pending")}});
  // One line per host, with its label changes joined by commas. A change without a labels object
  // still prints its host, with nothing after the colon.
  for (const auto& c : array_of(field(effect, "changes"))) {
    std::vector<std::string> labels;
    if (const auto* object = field(c, "labels").if_object()) {
      for (const auto& m : *object) labels.push_back(format_label_change(m.key(), m.value()));
    }
    // get_bool requires a value that holds a bool, hence the is_bool test before it; a missing key
    // counts as not created.
    const json::value& created = field(c, "created");
    out += fmt::format("  {}{}: {}\n", text_of(field(c, "host")),
                       created.is_bool() && created.get_bool() ? " (created)" : "",
                       fmt::join(labels, ", "));
  }
  for (const auto& c : array_of(field(effect, "member_changes")))
    out += fmt::format("  {} {} {}\n", text_of(field(c, "change")), text_of(field(c, "user")),
                       text_of(field(c, "team")));
  // As with dropped records, the count gates the list and fills its heading, and the entries are
  // printed from the array.
  if (auto problems = positive_count(field(effect, "problem_count"))) {
    out += fmt::format("problems ({}):\n", *problems);
    for (const auto& p : array_of(field(effect, "problems")))
      out += fmt::format("  {} {}: {}\n", text_of(field(p, "code")), text_of(field(p, "key")),
                         text_of(field(p, "detail")));
  }
  return out;
}

std::string pretty_indented(const json::value& value) { return pretty_json_text(value); }

// Shows whether a credential is set, never a value for it; anything other than true becomes a
// dash. Config and limits are nested JSON, so they are written as JSON text within their row.
std::string connection_detail(const json::value& c) {
  const json::value& credential = field(c, "credential_set");
  std::vector<std::pair<std::string, std::string>> lines = {
      {"connection", cell(c, "name")},
      {"kind", cell(c, "kind")},
      {"config", core::to_json_text(field(c, "config"))},
      {"credential", credential.is_bool() && credential.get_bool() ? "set" : "\u2013"},
      {"label keys", cell(c, "label_keys")},
      {"limits", core::to_json_text(field(c, "limits"))},
      {"enabled", cell(c, "enabled")}};
  std::string out = render_detail_lines(lines);
  const json::value& held = field(c, "held_run");
  const json::value& last = field(c, "last_run");
  if (held.is_object()) out += "\nheld run:\n" + format_run_report(held);
  // The comparison is by content, so a held run that is also the latest one is printed once, under
  // the held heading. A null last run fails the is_object test and adds nothing.
  if (last.is_object() && last != held) out += "\nlast run:\n" + format_run_report(last);
  return out;
}

// Reads the request from stdin when file is "-". A missing input, a failed read and text that is
// not JSON all end in the same error message, whereas file errors come from read_json_file_arg.
CommandResult<json::value> discovery_request(CommandContext& ctx, const std::string& file) {
  // Joining with the working directory resolves relative names against it; an absolute name
  // replaces it, as std::filesystem defines.
  if (file != "-") return read_json_file_arg(ctx.working_dir / file);
  const auto failure = [] { return command_error("expected Cloud discovery JSON on stdin"); };
  if (!ctx.input) return failure();
  auto text = ctx.input->read_all();
  if (!text) return failure();
  auto value = core::read_json(*text);
  if (!value) return failure();
  return std::move(*value);
}

// Splits at the first '=', so "a=b=c" gives key "a" with value "b=c", and "env=" gives an empty
// value. A repeated key keeps its last value, and the first label without '=' ends the whole
// conversion with an error.
CommandResult<json::object> label_object(const std::vector<std::string>& labels) {
  json::object out;
  for (const auto& label : labels) {
    const auto eq = label.find('=');
    if (eq == std::string::npos)
      return command_error(fmt::format("--label {}: expected KEY=VALUE", label));
    out[label.substr(0, eq)] = label.substr(eq + 1);
  }
  return out;
}

// Starts a run and, unless told not to wait, follows its operation and
// reports the connection's latest run (null when it has none).
CommandResult<> run_connection(CommandContext& ctx, const std::string& path) {
  auto started = api_post_json(ctx, path + "/run", json::object{});
  if (!started) return std::unexpected(std::move(started.error()));
  // Returns before any outcome is known, so the exit status stays untouched here. Text output is
  // the bare id of the started operation, which a script can capture.
  if (ctx.no_wait) {
    if (ctx.json) return print_json_value(ctx, *started);
    return write_output_line(ctx, text_of(field(*started, "id")));
  }
  auto final = wait_for_operation(ctx, *started);
  if (!final) return std::unexpected(std::move(final.error()));
  // The operation's final state does not carry the report, so the run is fetched separately,
  // asking for one entry and taking the first.
  auto page = api_get_json(ctx, path + "/runs?limit=1");
  if (!page) return std::unexpected(std::move(page.error()));
  const json::array& items = array_of(field(*page, "items"));
  // A connection without runs gives null here, whose state reads as empty text, so that case can
  // set the status only through the operation's own state.
  const json::value run = items.empty() ? json::value() : items.front();
  // Two sources are checked because a run can be held although its operation did not fail. The
  // status is set before printing, and the report appears in either case.
  if (text_of(field(*final, "state")) == "failed" || text_of(field(run, "state")) == "held")
    ctx.exit_status = 3;
  return print_connection_run(ctx, run);
}

// Used for answers that have no text layout; it prints indented JSON whether or not ctx.json is
// set.
CommandResult<> print_pretty(CommandContext& ctx, const json::value& answer) {
  return write_output_bytes(ctx, pretty_indented(answer));
}

}  // namespace

// Chooses by the data and not by the command: an effect with a targets object is a target-set
// change, and everything else is reported as inventory.
std::string format_effect_report(const json::value& effect) {
  const json::value& targets = field(effect, "targets");
  if (targets.is_object()) return target_set_report(effect, targets);
  return inventory_report(effect);
}

// Puts the run's own fields above its effect. The effect may be absent, in which case the
// inventory rows follow with null cells.
std::string format_run_report(const json::value& run) {
  return render_detail_lines({{"run", cell(run, "id")},
                              {"state", cell(run, "state")},
                              {"error", cell(run, "error")},
                              {"exceeded", cell(run, "exceeded")},
                              {"approver", cell(run, "approver")},
                              {"created", cell(run, "created_at")}}) +
         format_effect_report(field(run, "effect"));
}

// Common end of run, apply and a real push, so that the three print a run alike. It leaves the
// exit status to its callers.
CommandResult<> print_connection_run(CommandContext& ctx, const json::value& run) {
  if (ctx.json) return print_json_value(ctx, run);
  return write_output_bytes(ctx, format_run_report(run));
}

// would_be_held affects the text alone; in JSON mode the reader finds the exceeded list in the
// answer itself. Setting the exit status is the caller's part.
CommandResult<> print_push_preview(CommandContext& ctx, const json::value& answer,
                                   bool would_be_held) {
  if (ctx.json) return print_json_value(ctx, answer);
  std::string text = format_effect_report(field(answer, "effect"));
  if (would_be_held)
    text +=
        fmt::format("would be held: exceeds {} (decided by {})\n",
                    format_field_cell(answer, "exceeded"), format_field_cell(answer, "approver"));
  return write_output_bytes(ctx, text);
}

// Tests the subcommand names in turn, each branch returning its own result, so a name that matches
// none reaches the error at the end. Subcommands that take no existing connection come first,
// before the connection argument is read.
CommandResult<> run_connection_command(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  const Matches& args = *matches.sub;
  const std::string& name = matches.sub_name;
  if (name == "list") {
    auto answer = api_get_json(ctx, "/api/v1/connections");
    if (!answer) return std::unexpected(std::move(answer.error()));
    // Taken before the extra columns are built, so JSON output carries the server's answer without
    // the derived keys.
    if (ctx.json) return print_json_value(ctx, *answer);
    json::array items;
    for (const auto& item : array_of(field(*answer, "items"))) {
      // The answer is read through const references, so each row is a copy that can gain keys. The
      // table looks up top-level keys, and "last" and "held" lift nested run data to that level: a
      // last_run with state "held" puts "held" under "last". Items that are not objects pass
      // through unchanged.
      json::value row = item;
      if (auto* object = row.if_object()) {
        const json::value& last = field(item, "last_run");
        (*object)["last"] = last.is_object() ? field(last, "state") : json::value();
        (*object)["held"] = field(item, "held_run").is_object();
      }
      items.push_back(std::move(row));
    }
    return write_output_bytes(ctx, print_items_table(items, {{"NAME", "name"},
                                                             {"KIND", "kind"},
                                                             {"KEYS", "label_keys"},
                                                             {"ENABLED", "enabled"},
                                                             {"LAST RUN", "last"},
                                                             {"HELD", "held"}}));
  }
  if (name == "create") {
    auto body = read_json_file_arg(ctx.working_dir / args.value("file").value_or(""));
    if (!body) return std::unexpected(std::move(body.error()));
    auto answer = api_post_json(ctx, "/api/v1/connections", *body);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // The name is taken from the answer, so the message shows what the server stored.
    return print_action_result(ctx, *answer, "created connection " + cell(*answer, "name"));
  }
  if (name == "cloud-discover") {
    auto body = discovery_request(ctx, args.value("file").value_or(""));
    if (!body) return std::unexpected(std::move(body.error()));
    auto answer = api_post_json(ctx, "/api/v1/connections/grafana-cloud/discover", *body);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return print_pretty(ctx, *answer);
  }
  // Everything below acts on one existing connection and shares this path.
  const std::string connection = args.value("connection").value_or("");
  const std::string path = connection_path(connection);
  if (name == "show") {
    auto answer = api_get_json(ctx, path);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (ctx.json) return print_json_value(ctx, *answer);
    return write_output_bytes(ctx, connection_detail(*answer));
  }
  if (name == "update") {
    auto body = read_json_file_arg(ctx.working_dir / args.value("file").value_or(""));
    if (!body) return std::unexpected(std::move(body.error()));
    auto answer = api_patch_json(ctx, path, *body);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return print_action_result(ctx, *answer, "updated connection " + cell(*answer, "name"));
  }
  if (name == "delete") {
    auto answer = api_delete(ctx, path);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // Deletion prints from the name as typed and passes null as the JSON result, since the
    // answer's content is not used.
    return print_action_result(ctx, json::value(), "deleted connection " + connection);
  }
  if (name == "runs") {
    auto answer = api_get_json(ctx, path + "/runs");
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (ctx.json) return print_json_value(ctx, *answer);
    json::array items;
    // The two counts live inside each run's effect, so they are copied to the top level of the row
    // for the table; a run without an effect gets null in both.
    for (const auto& item : array_of(field(*answer, "items"))) {
      json::value row = item;
      if (auto* object = row.if_object()) {
        (*object)["hosts"] = field(field(item, "effect"), "hosts_changed");
        (*object)["agents"] = field(field(item, "effect"), "agents_changed");
      }
      items.push_back(std::move(row));
    }
    return write_output_bytes(ctx, print_items_table(items, {{"ID", "id"},
                                                             {"TRIGGER", "trigger"},
                                                             {"STATE", "state"},
                                                             {"HOSTS", "hosts"},
                                                             {"AGENTS", "agents"},
                                                             {"EXCEEDED", "exceeded"},
                                                             {"CREATED", "created_at"}}));
  }
  if (name == "run") return run_connection(ctx, path);
  // The subcommand word doubles as the last URL segment, so renaming either subcommand would
  // change the route it calls. Applying prints the resulting run, while discarding prints a short
  // confirmation.
  if (name == "apply" || name == "discard") {
    const std::string run = args.value("run").value_or("");
    auto answer =
        api_post_json(ctx, path + "/runs/" + encode_query_value(run) + "/" + name, json::object{});
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (name == "apply") return print_connection_run(ctx, *answer);
    return print_action_result(ctx, *answer, "discarded run " + run);
  }
  if (name == "cloud-setup") {
    auto answer = api_get_json(ctx, path + "/grafana-cloud");
    if (!answer) return std::unexpected(std::move(answer.error()));
    return print_pretty(ctx, *answer);
  }
  // The action goes to the server as given, without a check against a list here, and reappears in
  // the message.
  if (name == "cloud-manage") {
    const std::string action = args.value("action").value_or("");
    auto answer =
        api_post_json(ctx, path + "/grafana-cloud/manage", json::object{{"action", action}});
    if (!answer) return std::unexpected(std::move(answer.error()));
    return print_action_result(ctx, *answer, action + ": done");
  }
  if (name == "cloud-export") {
    // Labels are converted before the request is made, so a malformed one stops the command with
    // nothing sent.
    auto labels = label_object(args.all("labels"));
    if (!labels) return std::unexpected(std::move(labels.error()));
    json::array measurements, inputs;
    for (const auto& m : args.all("measurements")) measurements.emplace_back(m);
    for (const auto& i : args.all("inputs")) inputs.emplace_back(i);
    // Without this argument the key is still sent, with null as its value, whereas a missing
    // layer_path or signal is sent as empty text and min_assurance falls back to "low".
    const auto change_set = args.value("change_set");
    auto answer = api_post_json(
        ctx, path + "/grafana-cloud/export",
        json::object{{"layer_path", args.value("layer_path").value_or("")},
                     {"signal", args.value("signal").value_or("")},
                     {"change_set_id", change_set ? json::value(*change_set) : json::value()},
                     {"measurements", std::move(measurements)},
                     {"inputs", std::move(inputs)},
                     {"labels", std::move(*labels)},
                     {"min_assurance", args.value("min_assurance").value_or("low")}});
    if (!answer) return std::unexpected(std::move(answer.error()));
    // The answer tells which stage was drafted: "writer" is described by its secret, and any other
    // step is described as a Route. The message below asks for another run because one call drafts
    // one stage.
    const std::string step = text_of(field(*answer, "step")) == "writer"
                                 ? "writer Secret " + format_field_cell(*answer, "secret")
                                 : "Route " + format_field_cell(*answer, "route");
    return print_action_result(
        ctx, *answer,
        fmt::format("drafted the {} in change set {}; merge it, then run cloud-export again for "
                    "the next step",
                    step, format_field_cell(*answer, "change_set_id")));
  }
  return unrecognized_subcommand("connection " + matches.path());
}

namespace {

// An inventory or target-set push: FILE sent as CSV or JSON to `push`,
// its run printed; a run held for approval, or a dry run that would be
// held, exits 3.
CommandResult<> push_file(CommandContext& ctx, const std::string& push, const Matches& args) {
  const std::filesystem::path file = ctx.working_dir / args.value("file").value_or("");
  auto text = read_text_file_arg(file);
  if (!text) return std::unexpected(std::move(text.error()));
  // Lowercased so that "HOSTS.CSV" is also sent as text/csv. Any other extension, or none, is sent
  // as application/json, without looking at the content.
  std::string extension = file.extension().string();
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char may hold.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool dry_run = args.flag("dry_run");
  // Built by hand because the body is the file's raw text, possibly CSV, and not a JSON value for
  // api_post_json.
  ApiRequest request = new_api_request(ApiMethod::POST, push + (dry_run ? "?dry_run=true" : ""));
  add_request_header(request, "content-type",
                     extension == ".csv" ? "text/csv" : "application/json");
  request.body = std::move(*text);
  auto answer = send_api_request_checked(ctx, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The server has already answered by now, so an error here concerns its reply and does not show
  // that the push was refused.
  auto parsed = core::read_json(answer->body);
  if (!parsed) return command_error(parsed.error().message());
  if (dry_run) {
    // A dry run is judged by its exceeded list, not by a state: one entry means held and status 3,
    // while an empty or missing list leaves the status alone.
    const bool held = !array_of(field(*parsed, "exceeded")).empty();
    if (held) ctx.exit_status = 3;
    return print_push_preview(ctx, *parsed, held);
  }
  // A held run waits for a decision; a failed one changed nothing. Either
  // way the push did not take effect, which scripts read from the status.
  const std::string state = text_of(field(*parsed, "state"));
  if (state == "held" || state == "failed") ctx.exit_status = 3;
  return print_connection_run(ctx, *parsed);
}

}  // namespace

// Only "records" is matched by name; any other subcommand is treated as a push, so a new one needs
// its own branch before the last line.
CommandResult<> run_inventory_command(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  const Matches& args = *matches.sub;
  const std::string path = connection_path(args.value("connection").value_or(""));
  if (matches.sub_name == "records") {
    auto answer =
        api_get_json(ctx, path + "/records" + (args.flag("missing") ? "?missing=true" : ""));
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (ctx.json) return print_json_value(ctx, *answer);
    return write_output_bytes(
        ctx, print_items_table(field(*answer, "items"), {{"KEY", "key"},
                                                         {"HOST", "host"},
                                                         {"LABELS", "labels"},
                                                         {"AGENTS", "agents"},
                                                         {"LAST SEEN", "last_seen_at"}}));
  }
  return push_file(ctx, path + "/push", args);
}

// Handles just the push and hands the other subcommands over with the full matches, because the
// receiver needs the subcommand name too. The push shares push_file with inventory, and its report
// differs through the targets object in the effect.
CommandResult<> run_targets_command(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  if (matches.sub_name != "push") return run_target_set_reads(matches, ctx);
  const Matches& args = *matches.sub;
  return push_file(
      ctx, "/api/v1/targets/" + encode_query_value(args.value("name").value_or("")) + "/push",
      args);
}

}  // namespace td::commands
