/*
 * Carries out the commands on hosts and placements: listing, showing, labelling, assigning and
 * forgetting. Each one builds a request, hands a failed call back as its own error, and then
 * writes either the server's JSON or a text made from it. The parsing of label edits and the
 * rendering of host details and placements take plain values and no context, so they work without
 * a server.
 */
#include "td-commands/cmds/hosts.hpp"

#include <cstdint>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-commands/api.hpp"
#include "td-commands/args.hpp"
#include "td-commands/cmds/fleet_views.hpp"
#include "td-commands/cmds/json_fields.hpp"
#include "td-commands/cmds/shapes.hpp"
#include "td-commands/output.hpp"

namespace td::commands {

namespace json = boost::json;

namespace {

// The static null lets an absent member be returned by reference. Otherwise the reference points
// into the record, so the record must outlive it; do not pass a temporary.
const json::value& member_or_null(const json::value& record, std::string_view key) {
  static const json::value null;
  const json::value* value = fields::member(record, key);
  return value ? *value : null;
}

// Succeeds when no selector was given. Call it before the request, so that a malformed one costs
// no round trip.
CommandResult<> check_selector(const Matches& args) {
  if (auto selector = args.value("selector")) {
    // Parsed to refuse a malformed one here; the server gets it as typed.
    auto parsed = parse_selector_arg(*selector);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
  }
  return {};
}

// The name is encoded because it becomes part of the path and may hold characters that have a
// meaning there.
std::string host_path(std::string_view host) { return "/api/v1/hosts/" + encode_query_value(host); }

// Every line of the table, two spaces before it.
std::string indented(std::string_view table) {
  std::string out;
  while (!table.empty()) {
    // For a last line without a newline this is npos, and substr then takes all that is left. Each
    // line gets a newline on output, so "a\nb" becomes "  a\n  b\n".
    const auto end = table.find('\n');
    std::string_view line = table.substr(0, end);
    // A carriage return is dropped only as part of a line ending; on an unterminated last line it
    // stays.
    if (!line.empty() && line.back() == '\r' && end != std::string_view::npos)
      line.remove_suffix(1);
    out += "  ";
    out += line;
    out += '\n';
    // Must come before remove_prefix: npos + 1 wraps to 0, nothing would be removed and the loop
    // would not end.
    if (end == std::string_view::npos) break;
    table.remove_prefix(end + 1);
  }
  return out;
}

// Both requests are made before anything is written, so a failure of the second leaves no
// half-printed host.
CommandResult<> show_host(const std::string& host, CommandContext& ctx) {
  auto record = api_get_json(ctx, host_path(host));
  if (!record) return std::unexpected(std::move(record.error()));
  auto files = api_get_json(
      ctx, build_path_with_query("/api/v1/spec/revisions/latest/files", {{"matches_host", host}}));
  if (!files) return std::unexpected(std::move(files.error()));
  // Two answers have to fit into one JSON document, so each gets a member of its own.
  if (ctx.json)
    return print_json_value(
        ctx, json::object{{"host", std::move(*record)}, {"files", std::move(*files)}});
  return write_output_bytes(ctx, print_host_detail(*record, *files));
}

CommandResult<> label_host(const Matches& args, const std::string& host, CommandContext& ctx) {
  // All edits are parsed before the request: one malformed text and no label is changed.
  auto edits = parse_label_edits(args.all("labels"));
  if (!edits) return std::unexpected(std::move(edits.error()));
  // For "env=prod" and "old-" the body is {"manual_labels": {"env": "prod", "old": null}}, so only
  // the edited keys are sent.
  auto answer =
      api_patch_json(ctx, host_path(host), json::object{{"manual_labels", std::move(*edits)}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (ctx.json) return print_json_value(ctx, *answer);
  return write_output_bytes(ctx, fmt::format("{}: {}\n", format_field_cell(*answer, "name"),
                                             format_value_cell(member_or_null(*answer, "labels"))));
}

CommandResult<> set_owner(const Matches& args, CommandContext& ctx) {
  // Without --team the owner is cleared, with --none or without either.
  json::object body{{"selector", args.value("selector").value_or("")},
                    {"owner", fields::text_or_null(args.value("team"))}};
  auto answer = api_post_json(ctx, "/api/v1/hosts/owner", body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (ctx.json) return print_json_value(ctx, *answer);
  // Entries that are not strings are skipped, so the number printed below matches the names
  // listed, and it is 0 when the answer has no list.
  std::vector<std::string> hosts;
  if (const json::value* list = fields::member(*answer, "hosts"); list && list->is_array())
    for (const auto& host : list->get_array())
      if (host.is_string()) hosts.emplace_back(host.get_string());
  std::string text = fmt::format("owner changed on {} host(s)\n", hosts.size());
  for (const auto& host : hosts) text += fmt::format("  {}\n", host);
  return write_output_bytes(ctx, text);
}

CommandResult<> set_availability(const Matches& args, const std::string& host,
                                 CommandContext& ctx) {
  // The value goes out without a check of its own here. The line printed afterwards shows the
  // availability from the answer, not the one typed.
  auto answer =
      api_patch_json(ctx, host_path(host),
                     json::object{{"availability", args.value("availability").value_or("")}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (ctx.json) return print_json_value(ctx, *answer);
  return write_output_bytes(ctx, fmt::format("{}: {}\n", format_field_cell(*answer, "name"),
                                             format_field_cell(*answer, "availability")));
}

// A signed 64-bit integer member as it is; anything else counts as 0.
std::int64_t count_of(const json::value& group) {
  const json::value* count = fields::member(group, "count");
  if (!count) return 0;
  // The parser stores a whole number that fits as int64. A larger one becomes uint64 and 3.0 a
  // double, so both count as 0 here.
  if (count->is_int64()) return count->get_int64();
  return 0;
}

}  // namespace

// Turns the typed edits into the object to send, in order. A later edit of the same key replaces
// an earlier one: "env=a" and then "env-" ends as null.
CommandResult<json::object> parse_label_edits(const std::vector<std::string>& texts) {
  json::object edits;
  for (const auto& text : texts) {
    // The equals sign is looked for first and only the first one splits, so "a=b-" sets a to "b-"
    // and "a=b=c" sets it to "b=c".
    if (const auto eq = text.find('='); eq != std::string::npos) {
      edits[text.substr(0, eq)] = text.substr(eq + 1);
    } else if (!text.empty() && text.back() == '-') {
      // Null marks the key for removal, which an empty string could not do, as "env=" sets an
      // empty value.
      edits[text.substr(0, text.size() - 1)] = nullptr;
    } else {
      return usage_error(fmt::format("expected KEY=VALUE or KEY-, got {}", text));
    }
  }
  return edits;
}

// Works on the two answers that show_host fetched. A list absent from either is handed on as null,
// so its heading is printed all the same.
std::string print_host_detail(const json::value& host, const json::value& files) {
  std::string text = render_detail_lines({{"name", format_field_cell(host, "name")},
                                          {"kind", format_field_cell(host, "kind")},
                                          {"availability", format_field_cell(host, "availability")},
                                          {"owner", format_field_cell(host, "owner")},
                                          {"last seen", format_time_cell(host, "last_seen_at")}});
  text += "\nlabels:\n";
  text += indented(print_items_table(
      member_or_null(host, "label_sources"),
      {{"KEY", "key"}, {"VALUE", "value"}, {"SOURCE", "source"}, {"EFFECTIVE", "effective"}}));
  text += "\nagents:\n";
  // Uses the renderer of the agents listing, so a change to its columns shows up here as well.
  text += indented(render_agents_table(member_or_null(host, "agents")));
  text += "\nmatching spec objects:\n";
  text +=
      indented(print_items_table(member_or_null(files, "items"), {{"PATH", "path"},
                                                                  {"KIND", "kind"},
                                                                  {"AGENT KIND", "agent_kind"},
                                                                  {"PRECEDENCE", "precedence"}}));
  return text;
}

std::string render_placements(const json::value& answer) {
  std::vector<TableRow> rows;
  if (const json::value* items = fields::member(answer, "items"); items && items->is_array())
    for (const auto& placement : items->get_array()) {
      // Rows stand for groups and not for placements: one with three groups gives three rows that
      // repeat its name, owner and label, and one without a list of groups gives none.
      const json::value* groups = fields::member(placement, "groups");
      if (!groups || !groups->is_array()) continue;
      for (const auto& group : groups->get_array()) {
        const json::value& hosts = member_or_null(group, "hosts");
        // A missing list of hosts counts as nothing picked, so the whole count becomes the
        // shortfall.
        const std::int64_t picked =
            hosts.is_array() ? static_cast<std::int64_t>(hosts.get_array().size()) : 0;
        const std::int64_t count = count_of(group);
        // Compared rather than subtracted: a negative count cannot overflow.
        const std::int64_t shortfall = count > picked ? count - picked : 0;
        // With 2 hosts for a count of 3 the row shows "2/3" and a shortfall of 1; with 5 hosts for
        // 3 it shows "5/3" and 0.
        rows.push_back({format_field_cell(placement, "name"), format_field_cell(placement, "owner"),
                        format_field_cell(placement, "label"),
                        format_field_cell(group, "spread_value"),
                        fmt::format("{}/{}", picked, count), fmt::format("{}", shortfall),
                        format_value_cell(hosts)});
      }
    }
  return render_table({"PLACEMENT", "OWNER", "LABEL", "SPREAD", "PICKED", "SHORTFALL", "HOSTS"},
                      rows);
}

CommandResult<> run_fleet_list_command(const Matches& matches, CommandContext& ctx) {
  if (auto checked = check_selector(matches); !checked) return checked;
  // Filtering and sorting are left to the server; the rows are printed in the order of the answer.
  auto list = api_list_all(
      ctx, build_path_with_query("/api/v1/hosts", {{"selector", matches.value("selector")},
                                                   {"kind", matches.value("kind")},
                                                   {"sort", matches.value("sort")}}));
  if (!list) return std::unexpected(std::move(list.error()));
  if (ctx.json) return print_json_value(ctx, *list);
  return write_output_bytes(
      ctx, print_items_table(member_or_null(*list, "items"), {{"NAME", "name"},
                                                              {"KIND", "kind"},
                                                              {"OWNER", "owner"},
                                                              {"LAST SEEN", "last_seen_at"},
                                                              {"LABELS", "labels"}}));
}

CommandResult<> run_host_command(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  const Matches& args = *matches.sub;
  const std::string& action = matches.sub_name;
  // Handled before the host is read, since the owner is set through a selector and not for one
  // named host.
  if (action == "owner") return set_owner(args, ctx);
  const std::string host = args.value("host").value_or("");
  if (action == "show") return show_host(host, ctx);
  if (action == "label") return label_host(args, host, ctx);
  if (action == "set-availability") return set_availability(args, host, ctx);
  // The answer matters only for its error; the message repeats the name as typed.
  if (action == "forget") {
    auto answer = api_delete(ctx, host_path(host));
    if (!answer) return std::unexpected(std::move(answer.error()));
    return print_message_result(ctx, fmt::format("forgot host {}", host));
  }
  return unrecognized_subcommand("host " + matches.path());
}

// The matches are unnamed because no option is read: all placements are asked for.
CommandResult<> run_placements_command(const Matches&, CommandContext& ctx) {
  auto answer = api_get_json(ctx, "/api/v1/placements");
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (ctx.json) return print_json_value(ctx, *answer);
  return write_output_bytes(ctx, render_placements(*answer));
}

}  // namespace td::commands
