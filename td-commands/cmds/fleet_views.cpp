/*
 * Carries out the commands that look at a fleet's agents, test runners and usage collection, plus
 * those that drain and resume a runner. The run functions check arguments first, then call the
 * server under /api/v1/agents, and usually print the JSON answer if ctx.json is set or a text view
 * of it if not. The formatters turn parsed JSON into finished text and do no I/O of their own. A
 * failed call is passed up as the error of a CommandResult before any output is written. Missing
 * members are mostly read as null through or_null, so a sparse record still yields a readable
 * view.
 */
#include "td-commands/cmds/fleet_views.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/json.hpp>

#include "td-commands/api.hpp"
#include "td-commands/args.hpp"
#include "td-commands/cmds/impact_report.hpp"
#include "td-commands/cmds/json_fields.hpp"
#include "td-commands/cmds/shapes.hpp"
#include "td-commands/output.hpp"
#include "td-commands/printers.hpp"
#include "td-commands/rows.hpp"
#include "td-commands/wait.hpp"
#include "td-core/json_read.hpp"
#include "td-core/selector.hpp"

namespace td::commands {

namespace json = boost::json;

namespace {

// The null is static so that the returned reference stays valid when there is no value to refer
// to. Otherwise the reference points into the caller's document and lives only as long as that
// does.
const json::value& or_null(const json::value* value) {
  static const json::value null;
  return value ? *value : null;
}

// An answer without items yields null, on which if_array() gives no array, so the callers that
// loop over rows print an empty table instead of failing.
const json::value& items_of(const json::value& list) {
  return or_null(fields::member(list, "items"));
}

// Callers run this before their first request, so a selector that does not parse costs no call to
// the server. No selector at all passes.
CommandResult<> check_selector(const Matches& args) {
  if (auto selector = args.value("selector")) {
    // Parsed to refuse a malformed one here; the server gets it as typed.
    auto parsed = parse_selector_arg(*selector);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
  }
  return {};
}

// An empty list gives no value rather than an empty string, which lets a caller tell "not given"
// from "given". With "a" and "b" the result is "a,b".
std::optional<std::string> joined(const std::vector<std::string>& values) {
  if (values.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(values, ","));
}

// ASCII letters upper-cased, the headers of the grouping keys.
std::string upper(std::string_view text) {
  std::string out(text);
  // Other bytes, including those of multi-byte characters, are left alone, so "os.type" becomes
  // "OS.TYPE" whatever the locale.
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

bool is_true(const json::value* value) { return fields::is_true(value); }

// A number the grammar has checked, in decimal whatever sign or zeros it
// was typed with.
std::optional<std::string> decimal(const std::optional<std::string>& typed) {
  // std::stoll throws on text that is no number or does not fit, so this relies on the argument
  // grammar having refused such input. It reads base 10, hence "+015" becomes "15" and a leading
  // zero never means octal.
  if (!typed) return std::nullopt;
  return std::to_string(std::stoll(*typed));
}

}  // namespace

std::string render_agents_table(const json::value& agents) {
  std::vector<TableRow> rows;
  // Anything but an array leaves the rows empty, and the table is then rendered with its headers
  // alone. The cells of format_agent_row must follow the order of the eight headers below.
  if (const auto* array = agents.if_array())
    for (const auto& agent : *array) rows.push_back(format_agent_row(agent));
  return render_table({"HOST", "KIND", "VERSION", "HEALTH", "SYNC", "DESIRED", "APPLIED", "FLAGS"},
                      rows);
}

// Short form of a configuration reference: revision 7 with a hash starting "0123456789abcdef"
// reads "r7 0123456789ab". Without a revision the hash stands alone, and a missing hash is shown
// as "-".
std::string revision_ref_text(const json::value* reference) {
  if (!reference || !reference->is_object()) return "-";
  // The first 12 characters of the hash, whatever it is made of.
  std::string hash = fields::text(*reference, "hash").value_or("-");
  // In UTF-8 a byte of the form 10xxxxxx continues a character, and masking with 0xC0 keeps just
  // those two top bits. For the bytes C3 A9 the first gives C0, a start, and the second 80, a
  // continuation.
  const auto continues = [&hash](std::size_t at) {
    return (static_cast<unsigned char>(hash[at]) & 0xC0) == 0x80;
  };
  std::size_t end = 0;
  // Each round takes one lead byte and then its continuation bytes, so the cut never splits a
  // character. Twelve two-byte characters keep 24 bytes; a hash of five characters stops the loop
  // at its end and stays whole.
  for (int shown = 0; shown < 12 && end < hash.size(); ++shown) {
    ++end;
    while (end < hash.size() && continues(end)) ++end;
  }
  hash.resize(end);
  if (auto revision = fields::integer(fields::member(*reference, "revision")))
    return fmt::format("r{} {}", *revision, hash);
  return hash;
}

// Builds the label and value pairs in display order. Health and sync carry their explanation in
// the same cell, as in "degraded: disk full" or "pending (offline)", and the explanation is left
// out when the record has none.
std::string print_agent_detail(const json::value& agent) {
  std::string health = format_field_cell(agent, "health");
  if (auto message = fields::text(agent, "health_message")) health += ": " + *message;
  std::string sync = format_field_cell(agent, "sync");
  if (auto reason = fields::text(agent, "sync_reason")) sync += " (" + *reason + ")";
  std::vector<std::pair<std::string, std::string>> lines = {
      {"host", format_field_cell(agent, "host_name")},
      {"kind", format_field_cell(agent, "kind")},
      {"version", format_field_cell(agent, "version")},
      {"id", format_field_cell(agent, "id")},
      {"external id", format_field_cell(agent, "external_id")},
      {"health", health},
      {"sync", sync},
      {"desired", revision_ref_text(fields::member(agent, "desired"))},
      {"served", revision_ref_text(fields::member(agent, "served"))},
      {"applied", revision_ref_text(fields::member(agent, "applied"))},
      {"assurance", format_field_cell(agent, "assurance")},
      {"identity", format_field_cell(agent, "identity_subject")},
      {"pending approval", format_value_cell(or_null(fields::member(agent, "pending_approval")))},
      {"quarantined", is_true(fields::member(agent, "quarantined"))
                          ? "yes: " + format_field_cell(agent, "quarantine_reason")
                          : "no"},
      {"last seen", format_time_cell(agent, "last_seen_at")},
      {"source ip", format_field_cell(agent, "last_source_ip")}};
  // Pin and rollout get a line only when they are set, unlike the fixed lines above, which appear
  // for every agent.
  for (const auto& [label, key] :
       {std::pair<const char*, const char*>{"pin", "pin_id"}, {"rollout", "rollout_id"}})
    if (const json::value* v = fields::member(agent, key); v && !v->is_null())
      lines.emplace_back(label, format_value_cell(*v));
  // Flags may come as an object or as an array, and an empty one of either kind adds no line.
  if (const json::value* flags = fields::member(agent, "flags");
      flags && ((flags->is_object() && !flags->get_object().empty()) ||
                (flags->is_array() && !flags->get_array().empty())))
    lines.emplace_back("flags", format_value_cell(*flags));
  return render_detail_lines(lines);
}

// Expects an agent already looked up, of which it uses the id for the path and the kind to choose
// between logs and components. Any view name other than show, config or events ends in that last
// choice.
CommandResult<> run_agent_view(const std::string& view, const Matches& args,
                               const json::value& agent, CommandContext& ctx) {
  const std::string path = "/api/v1/agents/" + fields::text(agent, "id").value_or("");
  if (view == "show") {
    // The detail comes from a fresh read by id, not from the agent passed in.
    auto record = api_get_json(ctx, path);
    if (!record) return std::unexpected(std::move(record.error()));
    if (ctx.json) return print_json_value(ctx, *record);
    return write_output_bytes(ctx, print_agent_detail(*record));
  }
  if (view == "config") {
    // With both flags set, served wins over applied; with neither, the desired configuration is
    // requested.
    const std::string which = args.flag("served")    ? "served"
                              : args.flag("applied") ? "applied"
                                                     : "desired";
    auto config = api_get_json(ctx, path + "/config?which=" + which);
    if (!config) return std::unexpected(std::move(config.error()));
    if (ctx.json) return print_json_value(ctx, *config);
    // Text output is the configuration itself with no table or label around it. An answer without
    // text content prints nothing and still counts as success.
    if (auto content = fields::text(*config, "content")) return write_output_bytes(ctx, *content);
    return {};
  }
  // The remaining views differ only in route and columns, so the branches fill these two and share
  // one request and one print below.
  std::string route;
  std::vector<Column> columns;
  if (view == "events") {
    route = path + "/events";
    columns = {
        {"TIME", "ts"}, {"FIELD", "field"}, {"FROM", "from"}, {"TO", "to"}, {"DETAIL", "detail"}};
  } else if (fields::text(agent, "kind") == "elastic-agent") {
    // An Elastic Agent reports its components' state, not log lines.
    route = path + "/components";
    columns = {{"COMPONENT", "component_id"}, {"UNIT", "unit_id"},
               {"TYPE", "unit_type"},         {"STATE", "state"},
               {"UPDATED", "updated_at"},     {"MESSAGE", "message"}};
  } else {
    // The level filter applies to log lines alone; the events and components routes are built
    // without it.
    route = build_path_with_query(path + "/logs", {{"level", args.value("level")}});
    columns = {{"TIME", "ts"},
               {"LEVEL", "level"},
               {"SOURCE", "source"},
               {"INSTANCE", "instance_key"},
               {"MESSAGE", "message"}};
  }
  auto answer = api_get_json(ctx, route);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (ctx.json) return print_json_value(ctx, *answer);
  return write_output_bytes(ctx, print_items_table(items_of(*answer), columns));
}

// Puts the history status and the total on a line under the table, so both are shown even when the
// ranking has no rows.
std::string print_pipeline_ranking(const json::value& ranking) {
  std::vector<TableRow> rows;
  if (const auto* items = items_of(ranking).if_array())
    for (const auto& item : *items) rows.push_back(pipeline_value_row(item));
  return fmt::format("{}history: {}, agents: {}\n",
                     render_table({"HOST", "KIND", "HEALTH", "VALUE", "COMPONENT"}, rows),
                     format_value_cell(or_null(fields::member(ranking, "history_status"))),
                     format_value_cell(or_null(fields::member(ranking, "total"))));
}

// Without a summary or pipelines subcommand the arguments belong to the command itself, which is
// why the list at the end reads from matches and the two branches read from matches.sub. Those
// branches dereference sub unchecked and so need the parser to set it together with sub_name.
CommandResult<> run_agents_command(const Matches& matches, CommandContext& ctx) {
  if (matches.sub_name == "summary") {
    const Matches& args = *matches.sub;
    if (auto checked = check_selector(args); !checked) return checked;
    // The same list orders the request, the headers and the cells of each row, which keeps them
    // aligned. For "kind" and "health" the group_by value is "kind,health" and the headers are
    // KIND, HEALTH and AGENTS.
    const std::vector<std::string> keys = args.all("by");
    auto summary = api_get_json(ctx, build_path_with_query("/api/v1/agents/summary",
                                                           {{"group_by", joined(keys).value_or("")},
                                                            {"selector", args.value("selector")},
                                                            {"kind", args.value("kind")}}));
    if (!summary) return std::unexpected(std::move(summary.error()));
    if (ctx.json) return print_json_value(ctx, *summary);
    std::vector<std::string> headers;
    for (const auto& key : keys) headers.push_back(upper_case(key));
    headers.emplace_back("AGENTS");
    std::vector<TableRow> rows;
    if (const json::value* groups = fields::member(*summary, "groups");
        groups && groups->is_array())
      for (const auto& group : groups->get_array()) rows.push_back(summary_group_row(group, keys));
    return write_output_bytes(
        ctx, fmt::format("{}total: {}\n", render_table(headers, rows),
                         format_value_cell(or_null(fields::member(*summary, "total")))));
  }
  if (matches.sub_name == "pipelines") {
    const Matches& args = *matches.sub;
    if (auto checked = check_selector(args); !checked) return checked;
    // Minutes and limit are normalised on the way, so "+060" is sent as "60"; the other options go
    // as typed.
    auto ranking = api_get_json(
        ctx, build_path_with_query("/api/v1/agents/pipelines",
                                   {{"measure", args.value("measure")},
                                    {"minutes", decimal(args.value("minutes"))},
                                    {"kind", args.value("kind")},
                                    {"selector", args.value("selector")},
                                    {"limit", decimal(args.value("limit"))}}));
    if (!ranking) return std::unexpected(std::move(ranking.error()));
    if (ctx.json) return print_json_value(ctx, *ranking);
    return write_output_bytes(ctx, print_pipeline_ranking(*ranking));
  }
  if (auto checked = check_selector(matches); !checked) return checked;
  // Repeated kinds travel as one comma-separated parameter, while the other filters hold a single
  // value each.
  auto list = api_list_all(
      ctx, build_path_with_query("/api/v1/agents", {{"selector", matches.value("selector")},
                                                    {"kind", joined(matches.all("kind"))},
                                                    {"health", matches.value("health")},
                                                    {"sync", matches.value("sync")},
                                                    {"sync_reason", matches.value("sync_reason")},
                                                    {"version", matches.value("version")},
                                                    {"sort", matches.value("sort")}}));
  if (!list) return std::unexpected(std::move(list.error()));
  if (ctx.json) return print_json_value(ctx, *list);
  return write_output_bytes(ctx, render_agents_table(items_of(*list)));
}

// With a group, its label key in capitals heads an extra first column, and format_runner_row gets
// the same group so that it can supply the matching cell. Without one the table starts at HOST.
std::string format_runner_table(const json::value& items, const std::optional<std::string>& group) {
  std::vector<std::string> headers;
  if (group) headers.push_back(upper(*group));
  for (const char* h : {"HOST", "ONLINE", "VERSION", "API", "CASES", "DESKTOP", "TRUST", "DRAIN"})
    headers.emplace_back(h);
  std::vector<RunnerRow> rows;
  if (const auto* array = items.if_array())
    for (const auto& agent : *array) rows.push_back(format_runner_row(agent, group));
  // Sorting works on the RunnerRow objects, so it has to come before the loop below moves their
  // cells out and leaves the rows unusable.
  sort_runner_rows(rows);
  std::vector<TableRow> cells;
  for (auto& row : rows) cells.push_back(std::move(row.cells));
  return render_table(headers, cells);
}

namespace {

// Returns an empty string when the time is missing and otherwise starts with a space, so callers
// can place it straight after a word without testing for it.
std::string since_text(const json::value& record, std::string_view key) {
  if (!fields::text(record, key)) return "";
  return " since " + format_time_cell(record, key);
}

}  // namespace

// Lays out one runner's record for reading. A record without a runner member is handled through
// or_null, so the runner lines still appear, with placeholder or "no" texts in place of values.
std::string format_runner_detail(const json::value& agent) {
  const json::value& runner = or_null(fields::member(agent, "runner"));
  std::string test_api = format_field_cell(runner, "test_api");
  if (auto too_old = fields::text(runner, "too_old")) test_api += ": " + *too_old;
  std::string health = format_field_cell(agent, "health");
  if (auto message = fields::text(agent, "health_message")) health += ": " + *message;

  // Three cases are told apart: "-" when no browser object was reported, "none found" when the
  // object names neither product nor version, and otherwise what it does name, joined by a space.
  std::string browser_text = "-";
  if (const json::value* browser = fields::member(runner, "browser");
      browser && browser->is_object()) {
    std::vector<std::string> parts;
    for (const char* key : {"product", "version"})
      if (auto part = fields::text(*browser, key)) parts.push_back(*part);
    browser_text = parts.empty() ? "none found" : fmt::format("{}", fmt::join(parts, " "));
    // Applies to "none found" as well, so a browser that is missing with message "no path" reads
    // "none found, not available: no path".
    if (!is_true(fields::member(*browser, "available"))) {
      if (auto message = fields::text(*browser, "message"))
        browser_text += ", not available: " + *message;
      else
        browser_text += ", not available";
    }
  }
  std::vector<std::pair<std::string, std::string>> lines = {
      {"host", format_field_cell(agent, "host_name")},
      {"id", format_field_cell(agent, "id")},
      {"version", format_field_cell(agent, "version")},
      {"test api", test_api},
      {"online", format_runner_online_cell(agent)},
      {"health", health},
      {"browser", browser_text},
      {"slots",
       fmt::format("monitors {}, cases {}, sessions {}", format_runner_load_cell(agent, "monitors"),
                   format_runner_load_cell(agent, "cases"),
                   format_runner_load_cell(agent, "sessions"))}};

  const json::value& desktop = or_null(fields::member(runner, "desktop"));
  // The user, screen, reconnection and trust lines all depend on this, so a runner with its
  // desktop disabled shows none of them.
  if (is_true(fields::member(desktop, "enabled"))) {
    std::string cell = format_runner_desktop_cell(agent);
    if (auto message = fields::text(desktop, "message")) cell += ": " + *message;
    lines.emplace_back("desktop", cell);
    std::string user = format_field_cell(desktop, "user");
    // A negative session number is treated as no session and leaves the user name alone in the
    // cell.
    if (auto session = fields::integer(fields::member(desktop, "session"));
        session && *session >= 0)
      user += fmt::format(", session {}", *session);
    lines.emplace_back("desktop user", user);
    const json::value& screen = or_null(fields::member(desktop, "screen"));
    auto width = fields::integer(fields::member(screen, "width"));
    auto height = fields::integer(fields::member(screen, "height"));
    // Both sizes must be present and not negative, or the line is dropped. A missing or negative
    // scale falls back to 100, so 1920 by 1080 without a scale reads "1920x1080 at 100 %".
    if (width && height && *width >= 0 && *height >= 0) {
      auto scale = fields::integer(fields::member(screen, "scale"));
      lines.emplace_back("screen", fmt::format("{}x{} at {} %", *width, *height,
                                               scale && *scale >= 0 ? *scale : 100));
    }
    if (fields::text(desktop, "reconnected_at"))
      lines.emplace_back("reconnected", format_time_cell(desktop, "reconnected_at"));
    // The comparisons below depend on the exact words format_runner_trust_cell returns. If its
    // wording changes, these must change with it, or the line falls through to the bare cell and
    // loses its explanation and its "since" time.
    const std::string trust = format_runner_trust_cell(agent);
    if (trust == "untrusted")
      lines.emplace_back("trust", fmt::format("untrusted{}: desktop tests get only Secrets with "
                                              "allowInUnreviewed",
                                              since_text(runner, "untrusted_desktop_since")));
    else if (trust == "administrator")
      lines.emplace_back("trust", fmt::format("administrator's desktop{}: receives no secrets",
                                              since_text(runner, "admin_desktop_since")));
    else
      lines.emplace_back("trust", trust);
  }
  // Exploring desktop apps is reported as an addition to the browser, so an explore object whose
  // desktop is not true still reads "browser".
  const json::value* explore = fields::member(runner, "explore");
  lines.emplace_back("explores", !explore || !explore->is_object() ? "no"
                                 : is_true(fields::member(*explore, "desktop"))
                                     ? "browser and desktop apps"
                                     : "browser");
  if (is_true(fields::member(runner, "paired"))) lines.emplace_back("paired", "yes");
  const json::value& drain = or_null(fields::member(agent, "drain"));
  // The presence of a state decides whether the runner counts as being drained at all. The count
  // of held work is added only while draining, for example "draining since <time>: upgrade; holds
  // 2 case(s) or session(s)"; a missing count is shown as 0.
  if (auto state = fields::text(drain, "state")) {
    std::string text = fmt::format("{} since {}", *state, format_time_cell(drain, "since"));
    if (auto reason = fields::text(drain, "reason")) text += ": " + *reason;
    if (*state == "draining")
      text += fmt::format("; holds {} case(s) or session(s)",
                          fields::integer(fields::member(drain, "holds")).value_or(0));
    lines.emplace_back("drain", text);
  } else {
    lines.emplace_back("drain", "no");
  }
  if (is_true(fields::member(agent, "quarantined")))
    lines.emplace_back("quarantined", format_field_cell(agent, "quarantine_reason"));
  // Labels are listed in the order the object holds them, as "os=linux,tier=1". A value that is
  // not a string leaves the part after the equals sign empty, and no labels at all gives "-".
  std::vector<std::string> labels;
  if (const json::value* listed = fields::member(agent, "labels"); listed && listed->is_object())
    for (const auto& m : listed->get_object())
      labels.push_back(fmt::format(
          "{}={}", std::string_view(m.key()),
          m.value().is_string() ? std::string_view(m.value().get_string()) : std::string_view()));
  lines.emplace_back("labels", labels.empty() ? "-" : fmt::format("{}", fmt::join(labels, ",")));
  return render_detail_lines(lines);
}

namespace {

// The agent record of the host's test runner.
CommandResult<json::value> resolve_runner(CommandContext& ctx, std::string_view host) {
  // Two requests' worth of work: the host is first resolved to an agent of this one kind, then the
  // full record is read by its id. The resolved agent itself is used for nothing else.
  auto agent = resolve_host_agent(ctx, host, core::AgentKind::taldrin_agent);
  if (!agent) return std::unexpected(std::move(agent.error()));
  return api_get_json(ctx, "/api/v1/agents/" + fields::text(*agent, "id").value_or(""));
}

// Base path for actions on a runner; drain posts to its /drain and resume deletes the same
// resource.
std::string runner_api_path(const json::value& runner) {
  return "/api/v1/agents/" + fields::text(runner, "id").value_or("");
}

}  // namespace

// Any state other than "draining" is reported as drained. While draining, the number of cases or
// sessions still held is given, or 0 if the answer has none.
std::string format_drain_result(const json::value& answer, std::string_view host) {
  if (fields::text(answer, "state") == "draining")
    return fmt::format(
        "draining runner {}: it takes nothing new and still holds {} case(s) or session(s)\n",
        host, fields::integer(fields::member(answer, "holds")).value_or(0));
  return fmt::format("drained runner {}: it takes nothing new\n", host);
}

// Dispatches the runner subcommands. Show, drain and resume act on one host and share its lookup;
// list is the one that remains, and other names are refused before any request.
CommandResult<> run_runner_command(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  const Matches& args = *matches.sub;
  if (matches.sub_name == "show" || matches.sub_name == "drain" ||
      matches.sub_name == "resume") {
    const std::string host = args.value("host").value_or("");
    // A host that cannot be resolved ends the command here, so no drain is posted or deleted for
    // it.
    auto record = resolve_runner(ctx, host);
    if (!record) return std::unexpected(std::move(record.error()));
    if (matches.sub_name == "drain") {
      const auto reason = args.value("reason");
      // The reason member is part of the body whether or not one was typed; text_or_null supplies
      // its value for both cases.
      auto answer = api_post_json(ctx, runner_api_path(*record) + "/drain",
                                  json::object{{"reason", fields::text_or_null(reason)}});
      if (!answer) return std::unexpected(std::move(answer.error()));
      if (ctx.json) return print_json_value(ctx, *answer);
      return write_output_bytes(ctx, format_drain_result(*answer, host));
    }
    if (matches.sub_name == "resume") {
      // The answer is checked for failure only, and the confirmation is worded from the host as
      // typed.
      auto answer = api_delete(ctx, runner_api_path(*record) + "/drain");
      if (!answer) return std::unexpected(std::move(answer.error()));
      return print_message_result(ctx, fmt::format("resumed runner {}", host));
    }
    if (ctx.json) return print_json_value(ctx, *record);
    return write_output_bytes(ctx, format_runner_detail(*record));
  }
  if (matches.sub_name != "list") return unrecognized_subcommand("runner " + matches.path());
  if (auto checked = check_selector(args); !checked) return checked;
  const std::optional<std::string> group = args.value("group");
  // Checked before the request, because the key is used locally to build the extra column and the
  // server never sees it.
  if (group && !core::validate_label_key(*group))
    return command_error(fmt::format("--group {}: not a label key", *group));
  auto list = api_list_all(
      ctx, build_path_with_query("/api/v1/agents", {{"kind", std::string("taldrin-agent")},
                                                    {"selector", args.value("selector")}}));
  if (!list) return std::unexpected(std::move(list.error()));
  if (ctx.json) return print_json_value(ctx, *list);
  return write_output_bytes(ctx, format_runner_table(items_of(*list), group));
}

namespace {

// Combines two sources: the agent record tells how collection is going, and the agent's
// configuration tells what it is set to collect. The host goes into the first path as typed and is
// therefore encoded; the second path uses the id found in the answer.
CommandResult<> show_host_usage(const std::string& host, CommandContext& ctx) {
  auto agent = api_get_json(ctx, "/api/v1/agents/" + encode_query_value(host));
  if (!agent) return std::unexpected(std::move(agent.error()));
  auto config = api_get_json(
      ctx,
      "/api/v1/agents/" + encode_query_value(fields::text(*agent, "id").value_or("")) + "/config");
  if (!config) return std::unexpected(std::move(config.error()));
  // Stays null when the configuration has no text content, cannot be read as JSON or has no usage
  // member. The assignment below copies the member, which it must, as the parsed document ends
  // with its if statement.
  json::value collects = nullptr;
  if (auto content = fields::text(*config, "content"))
    if (auto parsed = core::read_json(*content))
      collects = or_null(fields::member(*parsed, "usage"));
  const json::value* runner = fields::member(*agent, "runner");
  const json::value health = runner ? or_null(fields::member(*runner, "usage")) : json::value();
  // Built ahead of the null check, so JSON output has the same three members for a host that
  // collects nothing, with collects as null, while text output gives a one-line notice.
  const json::object record{{"host", or_null(fields::member(*agent, "host_name"))},
                            {"health", health},
                            {"collects", collects}};
  if (ctx.json) return print_json_value(ctx, record);
  if (collects.is_null())
    return write_output_bytes(
        ctx, fmt::format("{} collects no usage\n", format_value_cell(record.at("host"))));
  const auto of = [](const json::value& v, std::string_view key) {
    return format_value_cell(or_null(fields::member(v, key)));
  };
  // The lines from object to unmapped describe the configuration; the last three come from what
  // the runner reports. "products seen" is thus not the list of configured products printed below.
  std::string text =
      render_detail_lines({{"host", format_value_cell(record.at("host"))},
                           {"object", of(collects, "object")},
                           {"interval", of(collects, "interval")},
                           {"port", of(collects, "port")},
                           {"unmapped", of(collects, "unmapped")},
                           {"collected", format_time_cell(health, "last_collection")},
                           {"products seen", of(health, "products")},
                           {"error", of(health, "error")}});
  // Each configured product gets a line with its name and its match entries, such as "  editor a,
  // b". The heading is left out if there are none.
  if (const json::value* products = fields::member(collects, "products");
      products && products->is_array() && !products->get_array().empty()) {
    text += "\nproducts:\n";
    for (const auto& product : products->get_array()) {
      std::vector<std::string> matches;
      if (const json::value* match = fields::member(product, "match"); match && match->is_array())
        for (const auto& m : match->get_array()) matches.push_back(format_value_cell(m));
      text +=
          fmt::format("  {} {}\n", format_field_cell(product, "name"), fmt::join(matches, ", "));
    }
  }
  // A missing web member, a missing domains list and an empty one all mean the same to the reader,
  // and lead to the notice that no browser is observed.
  const json::value* web = fields::member(collects, "web");
  const json::value* domains = web ? fields::member(*web, "domains") : nullptr;
  if (domains && domains->is_array() && !domains->get_array().empty()) {
    std::vector<std::string> names;
    for (const auto& d : domains->get_array()) names.push_back(format_value_cell(d));
    text +=
        fmt::format("\nweb domains (nothing else is recorded):\n  {}\n", fmt::join(names, ", "));
  } else {
    text += "\nno web domains: no browser is observed\n";
  }
  return write_output_bytes(ctx, text);
}

}  // namespace

// Copies, in their original order, the agents whose runner.usage is present and not null.
// run_usage_command dereferences both members without a test on the strength of this, so a looser
// filter here would make it read through a null pointer.
json::array items_with_runner_usage(const json::value& items) {
  json::array kept;
  if (const auto* array = items.if_array())
    for (const auto& agent : *array) {
      const json::value* runner = fields::member(agent, "runner");
      const json::value* usage = runner ? fields::member(*runner, "usage") : nullptr;
      if (usage && !usage->is_null()) kept.push_back(agent);
    }
  return kept;
}

CommandResult<> run_usage_command(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  // Subcommands other than show get the list of collecting hosts below.
  if (matches.sub_name == "show")
    return show_host_usage(matches.sub->value("host").value_or(""), ctx);
  // The first page only: the hosts that report usage are few.
  auto list = api_get_json(
      ctx, build_path_with_query("/api/v1/agents", {{"kind", std::string("taldrin-agent")}}));
  if (!list) return std::unexpected(std::move(list.error()));
  json::array kept = items_with_runner_usage(items_of(*list));
  // One host with an error that is not null is enough to set this, and it changes the exit status
  // alone, not what is printed.
  bool errors = false;
  for (const auto& agent : kept) {
    // Kept agents have both members.
    const json::value& usage = *fields::member(*fields::member(agent, "runner"), "usage");
    if (const json::value* error = fields::member(usage, "error"); error && !error->is_null())
      errors = true;
  }
  // Taken before the move on the next line, after which kept no longer holds the agents.
  const std::size_t count = kept.size();
  const json::value hosts(std::move(kept));
  // JSON output is the filtered array of agents, not the server's answer, and carries no count
  // line.
  if (ctx.json) {
    if (auto printed = print_json_value(ctx, hosts); !printed) return printed;
  } else {
    // Keys with a leading slash reach into nested members, here runner.usage, whereas host_name
    // sits at the top of the record.
    const std::string table =
        print_items_table(hosts, {{"HOST", "host_name"},
                                  {"COLLECTED", "/runner/usage/last_collection"},
                                  {"PRODUCTS", "/runner/usage/products"},
                                  {"ERROR", "/runner/usage/error"}});
    if (auto printed =
            write_output_bytes(ctx, fmt::format("{}hosts collecting: {}\n", table, count));
        !printed)
      return printed;
  }
  // Set after printing has succeeded, for JSON and text alike. The command still returns success,
  // so a script learns from status 3 that the list is complete but some host reports an error.
  if (errors) ctx.exit_status = 3;
  return {};
}

}  // namespace td::commands
