/*
 * Turns the rollout, releases and pin commands into API requests and prints the answers. A run
 * function picks the subcommand, sends the request, hands an error back before anything of the
 * answer is printed, and then writes either the answer as JSON or a table or line made from it.
 * The helpers read answers leniently: a member that is missing or of another type becomes null,
 * empty text or zero, so an odd answer still prints. Waiting is the one path that asks repeatedly
 * and sets the exit status itself.
 */
#include "td-commands/cmds/rollouts.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-commands/api.hpp"
#include "td-commands/args.hpp"
#include "td-commands/cmds/shapes.hpp"
#include "td-commands/cmds/workcopy.hpp"
#include "td-commands/output.hpp"
#include "td-commands/printers.hpp"
#include "td-commands/rows.hpp"
#include "td-commands/wait.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/json_write.hpp"
#include "td-core/selector.hpp"
#include "td-core/types/agent_kind.hpp"

namespace td::commands {

namespace json = boost::json;

namespace {

// Gives null both for a value that is no object and for a missing key, so lookups need no check of
// their own. The result points into `value`, which must outlive it.
const json::value* member_of(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

// Meant for numbers inside a label: 12 gives "12", and a missing member gives the same "null" as a
// JSON null. A string would keep its quotes.
std::string json_text(const json::value* value) {
  return value ? core::to_json_text(*value) : std::string("null");
}

// A missing member, a value of another type and an empty string all come back empty; callers that
// must tell them apart check the type first.
std::string text_of(const json::value* value) {
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

std::string value_cell(const json::value& record, std::string_view key) {
  const json::value* v = member_of(record, key);
  return format_value_cell(v ? *v : json::value());
}

// Boost.JSON holds a number as signed, unsigned or double, so both integer forms are tried. A
// double counts as 0.
std::int64_t integer_or_zero(const json::value* value) {
  if (value && value->is_int64()) return value->get_int64();
  // The bound comes before the cast: a larger unsigned value would turn negative, and it reads as
  // 0 instead.
  if (value && value->is_uint64() && value->get_uint64() <= INT64_MAX)
    return static_cast<std::int64_t>(value->get_uint64());
  return 0;
}

// Nothing comes back both when the option was not given and when its text is no whole number in
// the signed 64-bit range.
std::optional<std::int64_t> integer_value(const Matches& matches, const std::string& id) {
  auto text = matches.value(id);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // std::from_chars accepts a leading minus but no plus, so the plus is taken off first: "+41"
  // gives 41.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops quietly at the first character it cannot use. Comparing the end refuses
  // "41x", which would otherwise pass as 41.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Keeps the member in the request body with an explicit null instead of leaving it out.
json::value text_or_null(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

std::string rollout_path(std::string_view ro) {
  return "/api/v1/rollouts/" + encode_query_value(ro);
}

std::string revisions_cell(const json::value& rollout) {
  return fmt::format("r{} \u2192 r{}", json_text(member_of(rollout, "from_revision")),
                     json_text(member_of(rollout, "to_revision")));
}

// The current stage, when `current_stage` is an index into `stages`.
const json::value* current_stage(const json::value& rollout) {
  const json::value* stages = member_of(rollout, "stages");
  const json::value* index = member_of(rollout, "current_stage");
  if (!stages || !stages->is_array() || !index) return nullptr;
  // Starting at -1 sends an index that is no integer, such as text or null, into the same range
  // check as a negative one. With three stages, 0 to 2 pass and 3 gives no stage.
  std::int64_t i = -1;
  if (index->is_int64()) i = index->get_int64();
  if (index->is_uint64() && index->get_uint64() <= INT64_MAX)
    i = static_cast<std::int64_t>(index->get_uint64());
  if (i < 0 || static_cast<std::size_t>(i) >= stages->get_array().size()) return nullptr;
  return &stages->get_array()[static_cast<std::size_t>(i)];
}

std::string render_rollout_detail(const json::value& rollout) {
  std::string state = format_field_cell(rollout, "state");
  // A reason is added only when it is text, so a null `halt_reason` leaves the bare state without
  // a trailing colon.
  if (const json::value* reason = member_of(rollout, "halt_reason"); reason && reason->is_string())
    state += ": " + text_of(reason);
  std::vector<std::string> numbers;
  // Change sets 7 and 9 become "CS-7, CS-9"; a missing or empty list shows as "-".
  if (const json::value* sets = member_of(rollout, "change_sets"); sets && sets->is_array())
    for (const auto& n : sets->get_array()) numbers.push_back("CS-" + core::to_json_text(n));
  std::string out = render_detail_lines({
      {"rollout", fmt::format("RO-{} {}", json_text(member_of(rollout, "number")),
                              format_field_cell(rollout, "agent_kind"))},
      {"state", state},
      {"revisions", revisions_cell(rollout)},
      {"change sets", numbers.empty() ? "-" : fmt::format("{}", fmt::join(numbers, ", "))},
      {"policy", format_field_cell(rollout, "policy")},
      {"created", fmt::format("{} by {}", format_time_cell(rollout, "created_at"),
                              format_field_cell(rollout, "created_by"))},
  });
  const json::value* stages = member_of(rollout, "stages");
  // Without stages the blank line and the table are both left out, so no header stands alone.
  if (stages && stages->is_array() && !stages->get_array().empty()) {
    std::vector<TableRow> rows;
    for (const auto& stage : stages->get_array()) rows.push_back(format_rollout_stage_row(stage));
    out += "\n";
    out += render_table({"#", "STAGE", "STATE", "APPLIED", "BAKE", "GUARDRAILS"}, rows);
  }
  return out;
}

CommandResult<> print_rollout(CommandContext& ctx, const json::value& rollout) {
  if (ctx.json) return print_json_value(ctx, rollout);
  return write_output_bytes(ctx, render_rollout_detail(rollout));
}

// One line for the whole progress, ending for instance in 3/10 when 3 of 10 agents are applied.
// Without a valid current stage only the number and state remain. wait_for_rollout compares these
// lines to notice a change, so what is left out here is not reported there.
std::string progress_line(const json::value& rollout) {
  const std::string head = fmt::format("RO-{} {}", json_text(member_of(rollout, "number")),
                                       text_of(member_of(rollout, "state")));
  const json::value* stage = current_stage(rollout);
  if (!stage) return head;
  return fmt::format("{}: stage {} {} {}/{}", head, format_field_cell(*stage, "name"),
                     format_field_cell(*stage, "state"),
                     integer_or_zero(member_of(*stage, "agents_applied")),
                     integer_or_zero(member_of(*stage, "agents_total")));
}

// Polls until the rollout is completed, halted or aborted; any other state, even an empty one,
// keeps it waiting. A request that fails ends the wait with that error.
CommandResult<> wait_for_rollout(CommandContext& ctx, const std::string& ro) {
  std::string last;
  for (;;) {
    auto rollout = api_get_json(ctx, rollout_path(ro));
    if (!rollout) return std::unexpected(std::move(rollout.error()));
    std::string line = progress_line(*rollout);
    // Repeated polls with the same progress print nothing. `last` starts empty and a line has at
    // least "RO-" in it, so the first poll is printed.
    if (line != last) {
      // Progress goes to the error stream, which leaves the output with the final rollout alone,
      // also in the JSON form. It is written before the state is tested, so the last change is
      // shown too.
      write_error_line(ctx, line);
      last = std::move(line);
    }
    const std::string state = text_of(member_of(*rollout, "state"));
    if (state == "completed" || state == "halted" || state == "aborted") {
      // A halted or aborted rollout is still a successful wait: the function returns no error and
      // only the status 3 tells a script about it.
      if (state != "completed") ctx.exit_status = 3;
      return print_rollout(ctx, *rollout);
    }
    ctx.sleep(ctx.poll_interval);
  }
}

// Builds the pin for exactly one kind of target, either one agent of a host or a selector with
// agent kinds. Wrong combinations and unreadable selectors are refused before the pin is posted.
CommandResult<> create_pin(const Matches& args, CommandContext& ctx) {
  const std::int64_t revision = integer_value(args, "revision").value_or(0);
  json::object body{{"revision", revision},
                    {"reason", args.value("reason").value_or("")},
                    {"starts_at", text_or_null(args.value("from"))},
                    {"expires_at", text_or_null(args.value("until"))}};
  // Both forms share `--kind` but limit it differently: an agent pin takes at most one, to choose
  // among the agents of the host, and a selector pin needs at least one.
  const auto kinds = args.all("kind");
  const auto agent = args.value("agent");
  const auto selector = args.value("selector");
  if (agent && !selector) {
    if (kinds.size() > 1) return command_error("an agent pin takes one --kind");
    std::optional<core::AgentKind> kind;
    if (!kinds.empty()) kind = core::enum_from_text<core::AgentKind>(kinds.front());
    // `--agent` names a host, while the pin needs the id of an agent, so the host is resolved
    // first.
    auto found = resolve_host_agent(ctx, *agent, kind);
    if (!found) return std::unexpected(std::move(found.error()));
    body["agent_id"] = member_of(*found, "id") ? *member_of(*found, "id") : json::value(nullptr);
  } else if (selector && !agent) {
    if (kinds.empty()) return command_error("a selector pin needs --kind");
    auto parsed = parse_selector_arg(*selector);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    body["selector"] = core::selector_to_json(*parsed);
    json::array list;
    for (const auto& k : kinds) list.emplace_back(k);
    body["agent_kinds"] = std::move(list);
  } else {
    return command_error("give --selector with --kind, or --agent HOST");
  }
  auto answer = api_post_json(ctx, "/api/v1/pins", body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (ctx.json) return print_json_value(ctx, *answer);
  return write_output_bytes(
      ctx, fmt::format("pin {} to r{}: {} agent(s)\n", format_field_cell(*answer, "id"),
                       json_text(member_of(*answer, "revision")), value_cell(*answer, "agents")));
}

}  // namespace

CommandResult<> run_rollout_command(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  const Matches& args = *matches.sub;
  const std::string& name = matches.sub_name;
  if (name == "list") {
    // Asks for the whole list, so the table and the JSON form are not cut at one page.
    auto list = api_list_all(
        ctx, build_path_with_query("/api/v1/rollouts", {{"state", args.value("state")}}));
    if (!list) return std::unexpected(std::move(list.error()));
    if (ctx.json) return print_json_value(ctx, *list);
    std::vector<TableRow> rows;
    if (const json::value* items = member_of(*list, "items"); items && items->is_array()) {
      for (const auto& r : items->get_array()) rows.push_back(rollout_row(r));
    }
    return write_output_bytes(
        ctx,
        render_table({"ROLLOUT", "AGENT KIND", "STATE", "REVISIONS", "STAGE", "CREATED"}, rows));
  }
  if (name == "start") {
    // Without `--to` the revision is looked up first, and an error there ends the command before a
    // rollout is created.
    std::int64_t to = 0;
    if (auto given = integer_value(args, "to")) {
      to = *given;
    } else {
      auto latest = resolve_revision(ctx);
      if (!latest) return std::unexpected(std::move(latest.error()));
      to = *latest;
    }
    auto created = api_post_json(ctx, "/api/v1/rollouts",
                                 json::object{{"agent_kind", args.value("kind").value_or("")},
                                              {"to_revision", to},
                                              {"policy", text_or_null(args.value("policy"))}});
    if (!created) return std::unexpected(std::move(created.error()));
    if (ctx.json) return print_json_value(ctx, *created);
    return write_output_bytes(
        ctx, fmt::format("started RO-{} ({}) {}\n", json_text(member_of(*created, "number")),
                         format_field_cell(*created, "agent_kind"), revisions_cell(*created)));
  }
  // Read only after list and start have returned, because those two work without an existing
  // rollout.
  const std::string ro = args.value("ro").value_or("");
  if (name == "show") {
    auto rollout = api_get_json(ctx, rollout_path(ro));
    if (!rollout) return std::unexpected(std::move(rollout.error()));
    return print_rollout(ctx, *rollout);
  }
  if (name == "wait") return wait_for_rollout(ctx, ro);
  // Every subcommand not handled above ends here, and its name becomes the last part of the path.
  // A new one that the grammar accepts is therefore posted as an action on the rollout unless it
  // gets its own branch before this.
  auto answer = api_post_json(ctx, fmt::format("{}/{}", rollout_path(ro), name),
                              json::object{{"reason", text_or_null(args.value("reason"))}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (ctx.json) return print_json_value(ctx, *answer);
  return write_output_bytes(ctx, fmt::format("RO-{}: {}\n", json_text(member_of(*answer, "number")),
                                             format_field_cell(*answer, "state")));
}

CommandResult<> run_releases_command(const Matches&, CommandContext& ctx) {
  auto answer = api_get_json(ctx, "/api/v1/releases");
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (ctx.json) return print_json_value(ctx, *answer);
  const json::value* items = member_of(*answer, "items");
  // A missing `items` is passed on as a JSON null, and the column list pairs each heading with the
  // member it shows.
  return write_output_bytes(
      ctx, print_items_table(items ? *items : json::value(), {{"AGENT KIND", "agent_kind"},
                                                              {"REVISION", "revision"},
                                                              {"ROLLOUT", "rollout_id"},
                                                              {"SET", "set_at"}}));
}

CommandResult<> run_pin_command(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  const Matches& args = *matches.sub;
  if (matches.sub_name == "create") return create_pin(args, ctx);
  if (matches.sub_name == "delete") {
    const std::string id = args.value("id").value_or("");
    auto answer = api_delete(ctx, "/api/v1/pins/" + encode_query_value(id));
    if (!answer) return std::unexpected(std::move(answer.error()));
    // The JSON is made here from the id on the command line, as text, and not from the server's
    // answer.
    if (ctx.json) return print_json_value(ctx, json::object{{"deleted", id}});
    return write_output_line(ctx, "deleted pin " + id);
  }
  // Any subcommand other than create and delete lists the pins.
  auto answer = api_get_json(ctx, "/api/v1/pins");
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (ctx.json) return print_json_value(ctx, *answer);
  std::vector<TableRow> rows;
  if (const json::value* items = member_of(*answer, "items"); items && items->is_array()) {
    for (const auto& p : items->get_array()) rows.push_back(pin_row(p));
  }
  return write_output_bytes(
      ctx, render_table({"ID", "REVISION", "TARGET", "AGENTS", "ACTIVE", "FROM", "UNTIL", "REASON"},
                        rows));
}

}  // namespace td::commands
