#include "td-commands/cmds/monitors.hpp"

#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "td-commands/api.hpp"
#include "td-commands/error.hpp"
#include "td-commands/output.hpp"

namespace td::commands {

namespace json = boost::json;

namespace {

const json::value kNull;

const json::value& field(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  const json::value* v = object ? object->if_contains(key) : nullptr;
  return v ? *v : kNull;
}

const json::array& array_of(const json::value& value) {
  static const json::array empty;
  return value.is_array() ? value.get_array() : empty;
}

std::string cell(const json::value& record, std::string_view key) {
  return format_value_cell(field(record, key));
}

std::string encoded(const Matches& args, std::string_view name) {
  return encode_query_value(args.value(std::string(name)).value_or(""));
}

CommandResult<> print_answer(CommandContext& ctx, const CommandResult<json::value>& answer,
                             const std::vector<Column>& columns) {
  if (!answer) return std::unexpected(answer.error());
  if (ctx.json) return print_json_value(ctx, *answer);
  return write_output_bytes(ctx, print_items_table(field(*answer, "items"), columns));
}

const std::vector<Column> kTargetColumns = {
    {"KEY", "key"}, {"ADDRESS", "address"}, {"NAME", "name"}, {"ATTRS", "attrs"}};

}  // namespace

CommandResult<> run_target_set_reads(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  const Matches& args = *matches.sub;
  const std::string& sub = matches.sub_name;
  if (sub == "list") {
    auto answer = api_get_json(ctx, "/api/v1/targets");
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (ctx.json) return print_json_value(ctx, *answer);
    json::array rows;
    for (const auto& item : array_of(field(*answer, "items"))) {
      json::value row = item;
      auto& object = row.as_object();
      object["current"] = field(field(item, "version"), "version");
      object["targets"] = field(field(item, "version"), "count");
      object["last"] = field(field(item, "last_run"), "state");
      rows.push_back(std::move(row));
    }
    return write_output_bytes(ctx, print_items_table(rows, {{"NAME", "name"},
                                                            {"SOURCE", "source"},
                                                            {"CONNECTION", "connection"},
                                                            {"VERSION", "current"},
                                                            {"TARGETS", "targets"},
                                                            {"USES", "uses"},
                                                            {"LAST RUN", "last"}}));
  }
  const std::string set = "/api/v1/targets/" + encoded(args, "name");
  if (sub == "show") {
    std::string path = set;
    if (auto version = args.value("version"))
      path += "/versions/" + encode_query_value(*version);
    else if (auto q = args.value("q"))
      path = build_path_with_query(path, {{"q", *q}});
    auto answer = api_get_json(ctx, path);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (ctx.json) return print_json_value(ctx, *answer);
    std::string out;
    if (args.value("version")) {
      out = render_detail_lines({{"version", cell(*answer, "version")},
                                 {"targets", cell(*answer, "count")},
                                 {"digest", cell(*answer, "digest")},
                                 {"written", cell(*answer, "created_at")}});
    } else {
      out = render_detail_lines({{"target set", cell(*answer, "name")},
                                 {"source", cell(*answer, "source")},
                                 {"connection", cell(*answer, "connection")},
                                 {"version", cell(field(*answer, "version"), "version")},
                                 {"targets", cell(*answer, "total")}});
    }
    return write_output_bytes(ctx, out + print_items_table(field(*answer, "targets"), kTargetColumns));
  }
  if (sub == "versions")
    return print_answer(ctx, api_get_json(ctx, set + "/versions"),
                        {{"VERSION", "version"}, {"TARGETS", "count"}, {"RUN", "run_id"},
                         {"WRITTEN", "created_at"}});
  if (sub == "diff") {
    std::string path = set + "/versions/" + encoded(args, "version") + "/diff";
    if (auto against = args.value("against")) path = build_path_with_query(path, {{"against", *against}});
    auto answer = api_get_json(ctx, path);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (ctx.json) return print_json_value(ctx, *answer);
    std::string out = fmt::format("v{} against v{}\n", cell(*answer, "version"), cell(*answer, "against"));
    for (const auto& t : array_of(field(*answer, "added")))
      out += fmt::format("+ {} {}\n", cell(t, "key"), cell(t, "address"));
    for (const auto& t : array_of(field(*answer, "removed")))
      out += fmt::format("- {} {}\n", cell(t, "key"), cell(t, "address"));
    for (const auto& c : array_of(field(*answer, "changed")))
      out += fmt::format("~ {} {}\n", cell(field(c, "after"), "key"), cell(field(c, "after"), "address"));
    return write_output_bytes(ctx, out);
  }
  if (sub == "runs")
    return print_answer(ctx, api_get_json(ctx, set + "/runs"),
                        {{"ID", "id"}, {"TRIGGER", "trigger"}, {"STATE", "state"},
                         {"CREATED", "created_at"}});
  return usage_error("unknown subcommand " + sub);
}

CommandResult<> run_monitor_command(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  const Matches& args = *matches.sub;
  const std::string& sub = matches.sub_name;
  if (sub == "list") {
    const std::vector<std::pair<std::string, std::optional<std::string>>> query = {
        {"status", args.value("status")}, {"test", args.value("test")}};
    auto answer = api_list_all(ctx, build_path_with_query("/api/v1/monitors", query));
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (ctx.json) return print_json_value(ctx, *answer);
    json::array rows;
    for (const auto& item : array_of(field(*answer, "items"))) {
      json::value row = item;
      const auto& runners = field(item, "runners");
      row.as_object()["counts"] = fmt::format(
          "{}/{} passed, {} failed, {} error, {} stale", cell(runners, "passed"),
          cell(runners, "total"), cell(runners, "failed"), cell(runners, "error"),
          cell(runners, "stale"));
      rows.push_back(std::move(row));
    }
    return write_output_bytes(ctx, print_items_table(rows, {{"NAME", "name"},
                                                            {"TEST", "test"},
                                                            {"INTERVAL", "interval"},
                                                            {"RUNNERS", "counts"},
                                                            {"LAST RUN", "last_run_at"}}));
  }
  const std::string monitor = "/api/v1/monitors/" + encoded(args, "name");
  if (sub == "show") {
    auto answer = api_get_json(ctx, monitor);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (ctx.json) return print_json_value(ctx, *answer);
    std::string out = render_detail_lines({{"monitor", cell(*answer, "name")},
                                           {"test", cell(*answer, "test")},
                                           {"interval", cell(*answer, "interval")},
                                           {"timeout", cell(*answer, "timeout")},
                                           {"revision", cell(*answer, "revision")}});
    if (const auto& reason = field(*answer, "unplaced_reason"); reason.is_string())
      out += std::string(reason.get_string()) + "\n";
    return write_output_bytes(
        ctx, out + print_items_table(field(*answer, "runner_states"),
                                     {{"HOST", "host"}, {"RESULT", "result"}, {"STALE", "stale"},
                                      {"STARTED", "started_at"}, {"MESSAGE", "message"}}));
  }
  if (sub == "run") {
    json::object body;
    if (auto runner = args.value("runner")) body["runner"] = *runner;
    auto answer = api_post_json(ctx, monitor + "/runs", body);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (ctx.json) return print_json_value(ctx, *answer);
    json::array rows;
    for (const auto& item : array_of(field(*answer, "items"))) {
      json::value row = item;
      row.as_object()["host"] = field(field(item, "runner"), "name");
      rows.push_back(std::move(row));
    }
    return write_output_bytes(ctx, print_items_table(rows, {{"RUNNER", "host"},
                                                            {"RESULT", "result"},
                                                            {"DURATION MS", "duration_ms"},
                                                            {"MESSAGE", "message"}}));
  }
  return usage_error("unknown subcommand " + sub);
}

CommandResult<> run_environment_command(const Matches& matches, CommandContext& ctx) {
  if (!matches.sub) return usage_error("a subcommand is required but one was not provided");
  const Matches& args = *matches.sub;
  if (matches.sub_name == "list") {
    auto answer = api_list_all(ctx, "/api/v1/environments");
    return print_answer(ctx, answer, {{"NAME", "name"}, {"OWNER", "owner"},
                                      {"VALUES", "value_names"}, {"SUITES", "suites"},
                                      {"MONITORS", "monitors"}});
  }
  if (matches.sub_name == "show") {
    auto answer = api_get_json(ctx, "/api/v1/environments/" + encoded(args, "name"));
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (ctx.json) return print_json_value(ctx, *answer);
    std::string out = render_detail_lines({{"environment", cell(*answer, "name")},
                                           {"owner", cell(*answer, "owner")},
                                           {"selector", cell(*answer, "selector")},
                                           {"values", cell(*answer, "values")},
                                           {"suites", cell(*answer, "suites")},
                                           {"monitors", cell(*answer, "monitors")},
                                           {"tests", cell(*answer, "tests")}});
    return write_output_bytes(
        ctx, out + print_items_table(field(*answer, "runners"), {{"RUNNER", "host"},
                                                                 {"AGENT", "agent_id"},
                                                                 {"LABELS", "labels"}}));
  }
  return usage_error("unknown subcommand " + matches.sub_name);
}

}  // namespace td::commands
