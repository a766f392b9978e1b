/*
 * Declares the command lines for previews and change sets, and runs validate, render, explain and
 * impact. These runs share one path: build_preview_body turns the working copy into a request
 * body, render and explain add a target from resolve_preview_target, and the answer is printed as
 * JSON or turned into text. A failed step returns its error at once. Bad findings inside an answer
 * instead set ctx.exit_status in validate and render, so the output is still written.
 */
#include "td-commands/cmds/preview.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/json.hpp>

#include "td-commands/api.hpp"
#include "td-commands/cmds/impact_report.hpp"
#include "td-commands/cmds/json_fields.hpp"
#include "td-commands/cmds/shapes.hpp"
#include "td-commands/output.hpp"
#include "td-commands/printers.hpp"
#include "td-commands/workcopy/diff_text.hpp"
#include "td-commands/workcopy/tree.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/record/core.hpp"
#include "td-core/unicode.hpp"

namespace td::commands {

namespace {

ArgDecl message_option(std::string help, bool needed) {
  ArgDecl a = option("message", "MESSAGE", std::move(help));
  a.short_name = 'm';
  a.required = needed;
  return a;
}

// The argument keeps the id external_ref, while the user types --ref.
ArgDecl ref_option() {
  ArgDecl a = option("external_ref", "REF", "External reference, such as a change ticket");
  a.long_name = "ref";
  return a;
}

// The final false makes CS optional, unlike the one that review declares for itself.
ArgDecl optional_cs() { return positional("cs", "CS", "", false); }

}  // namespace

CommandDecl validate_decl() {
  return with_args(
      command("validate", "L0–L2 diagnostics of the base plus the overlay"),
      {positional_list("paths", "PATHS", "Only report diagnostics of these files", false)});
}

CommandDecl render_decl() {
  return with_args(command("render", "Render the config of a host's agent"),
                   {positional("host", "HOST", ""),
                    choice(option("kind", "KIND", "Agent kind (default: the host's only agent)"),
                           agent_kind_values()),
                    option("version", "VERSION", "Render for a hypothetical agent of this version"),
                    flag("base", "Preview the base alone, without the overlay")});
}

CommandDecl explain_decl() {
  return with_args(
      command("explain", "Provenance of an instance or option"),
      {positional("host", "HOST", ""),
       positional("key", "KEY",
                  "Instance key, optionally with an option path: inputs.cpu.options.percpu"),
       choice(option("kind", "KIND", ""), agent_kind_values()),
       flag("base", "Explain the base alone, without the overlay")});
}

CommandDecl impact_decl() {
  ArgDecl by = list_option("by", "by", "BY", "Group by these keys, e.g. owner,stage,version");
  by.delimiter = ',';
  return with_args(
      command("impact", "The impact set and the approval requirements that would apply"), {by});
}

CommandDecl changeset_decl() {
  ArgDecl acting_as = list_option("acting_as", "as", "ACTING_AS", "Teams the approval counts for");
  // Leaves the number of teams without a practical upper limit.
  acting_as.max_values = std::numeric_limits<std::size_t>::max();
  // In review, CS is declared on its own because DECISION follows it: with an optional CS in
  // front, a single word could be read as either one.
  return group(
      "changeset", "Change sets",
      {with_args(command("submit",
                         "Create or update the change set from the overlay, validate it and "
                         "submit it for review"),
                 {message_option("Title of the change set", true), ref_option()}),
       with_args(command("validate", "Validate the current digest without submitting"),
                 {optional_cs()}),
       with_args(command("revert", "Create a draft that undoes revision REV"),
                 {required(with_kind(positional("rev", "REV", ""), ValueKind::integer)),
                  message_option("Title of the draft", true), ref_option()}),
       with_args(command("list", "Change sets"),
                 {option("state", "STATE", ""), flag("mine", "Only mine"),
                  flag("needs_review", "Only those I can approve")}),
       with_args(command("show", "State, approval, validation, impact, requirements, reviews"),
                 {optional_cs()}),
       with_args(command("review", "Review the current digest"),
                 {positional("cs", "CS", ""),
                  choice(positional("decision", "DECISION", ""), review_decision_values()),
                  message_option("", false), acting_as}),
       with_args(
           command("merge",
                   "Merge; --rollout starts a rollout for each affected agent kind without an "
                   "active one"),
           {optional_cs(), flag("rollout", "")}),
       with_args(command("close", "Close without merging"), {optional_cs()})});
}

}  // namespace td::commands

namespace td::commands {

namespace json = boost::json;

namespace {

// No value means that --kind was not given; resolve_preview_target then derives the kind from the
// host's agents.
std::optional<core::AgentKind> kind_option(const Matches& args) {
  auto text = args.value("kind");
  if (!text) return std::nullopt;
  return core::enum_from_text<core::AgentKind>(*text);
}

}  // namespace

// Builds the part of the body that all previews share. Outside a working copy the object stays
// empty, which is not an error, so callers that need a working copy must check for one themselves.
// With without_changes set, "changes" is still sent, but as an empty array.
CommandResult<json::object> build_preview_body(CommandContext& ctx, bool without_changes) {
  auto copy = read_working_copy_base(ctx.working_dir);
  if (!copy) return std::unexpected(std::move(copy.error()));
  json::object body;
  if (!*copy) return body;
  json::array records;
  if (!without_changes) {
    auto changes = working_copy_changes((*copy)->root);
    if (!changes) return std::unexpected(std::move(changes.error()));
    // A change without content is sent as null, which keeps it apart from a file whose new content
    // is the empty string.
    for (const auto& [path, content] : *changes)
      records.push_back(json::object{
          {"path", path}, {"content", content ? json::value(*content) : json::value(nullptr)}});
  }
  body["base_revision"] = (*copy)->base.revision;
  body["changes"] = std::move(records);
  return body;
}

// Fetches the host and returns one of two target forms: the id of an existing agent, or a host,
// kind and version that describe one. Without a kind, the host's agents must agree on a single
// one. For example, two agents of the same kind pass that test, but as neither can be singled out
// the second form is used, with a null version if none was given.
CommandResult<json::object> resolve_preview_target(CommandContext& ctx, std::string_view host,
                                                   std::optional<core::AgentKind> kind,
                                                   const std::optional<std::string>& version) {
  // The host is text typed by the user, so it is encoded before it becomes part of the path.
  auto record = api_get_json(ctx, "/api/v1/hosts/" + encode_query_value(host));
  if (!record) return std::unexpected(std::move(record.error()));
  const json::value* agents = fields::member(*record, "agents");
  // Stands in when "agents" is missing or not an array, so the loops below simply find nothing. It
  // has to outlive listed, which is a reference and copies neither array.
  const json::array none;
  const json::array& listed = agents && agents->is_array() ? agents->get_array() : none;
  std::string kind_name;
  if (kind) {
    kind_name = std::string(core::enum_text(*kind));
  } else {
    std::vector<std::string> kinds;
    for (const auto& agent : listed) {
      auto text = fields::text(agent, "kind");
      // Collects each kind once, so the size of kinds tells how many different kinds there are,
      // not how many agents.
      if (text && std::find(kinds.begin(), kinds.end(), *text) == kinds.end())
        kinds.push_back(*text);
    }
    if (kinds.empty())
      return command_error(fmt::format("host {} has no agents; give --kind", host));
    if (kinds.size() > 1)
      return command_error(fmt::format("host {} has several agent kinds; give --kind", host));
    kind_name = kinds.front();
  }
  // The pointers lead into record, which must stay alive and unchanged while they are used. An
  // agent without a kind never matches, since an empty optional differs from any string.
  std::vector<const json::value*> chosen;
  for (const auto& agent : listed)
    if (fields::text(agent, "kind") == kind_name) chosen.push_back(&agent);
  // A given version rules out this form even for a single match, because an agent_id alone could
  // not carry it.
  if (!version && chosen.size() == 1)
    return json::object{{"agent_id", fields::or_null(fields::member(*chosen.front(), "id"))}};
  return json::object{{"host", fields::or_null(fields::member(*record, "name"))},
                      {"agent_kind", kind_name},
                      {"agent_version", fields::text_or_null(version)}};
}

// Turns "Host/web-1" into "host:web-1". Only the kind is lowercased, and only the first slash
// splits, so "Host/a/b" gives "host:a/b". Without a slash the whole text is the kind and the label
// ends in the colon; the check on npos is needed because npos + 1 wraps to 0 and would append the
// text again.
std::string object_ref_label(std::string_view object) {
  const auto slash = object.find('/');
  const std::string_view kind = object.substr(0, slash);
  std::string label = core::to_lower(kind);
  label += ':';
  if (slash != std::string_view::npos) label += object.substr(slash + 1);
  return label;
}

// Reads one contribution leniently: only a value that is not an object gives no step, while
// missing fields leave empty text or the step's defaults.
std::optional<spec::ExplainStep> read_explain_source(const json::value& contribution) {
  if (!contribution.is_object()) return std::nullopt;
  spec::ExplainStep step;
  const auto optional_text = [&](std::string_view key) { return fields::text(contribution, key); };
  if (auto precedence = fields::integer(fields::member(contribution, "precedence")))
    step.precedence = *precedence;
  step.label = object_ref_label(optional_text("object").value_or(""));
  step.file = optional_text("file").value_or("");
  if (const json::value* sets = fields::member(contribution, "target_sets"))
    step.target_sets = collect_array_strings(*sets);
  step.template_name = optional_text("template");
  step.template_file = optional_text("template_file");
  step.use = optional_text("use");
  // Wraps the label set above, so it must come after it. Template "cpu" with use "u1" on
  // "Host/web-1" becomes "template:cpu(u1)@host:web-1"; with only one of the two present, the
  // plain object label stays.
  if (step.template_name && step.use)
    step.label = fmt::format("template:{}({})@{}", *step.template_name, *step.use, step.label);
  // The directives "set" and "absent" are not recorded in the step; any other is passed on as it
  // came.
  if (auto directive = optional_text("directive");
      directive && *directive != "set" && *directive != "absent")
    step.directive = std::move(*directive);
  // A JSON null is treated like a missing value and leaves step.value as it was.
  if (const json::value* value = fields::member(contribution, "value"); value && !value->is_null())
    step.value = *value;
  return step;
}

// Turns the "entries" of an explain answer into keys for the text renderer. A null pointer or a
// value that is not an array gives an empty list, so the caller can pass on a failed member lookup
// directly.
std::vector<spec::ExplainedKey> read_explain_entries(const json::value* entries) {
  std::vector<spec::ExplainedKey> keys;
  if (entries == nullptr || !entries->is_array()) return keys;
  for (const auto& entry : entries->get_array()) {
    spec::ExplainedKey key;
    key.key = fields::text(entry, "path").value_or("");
    // The order matters: the winner goes first, followed by the overridden sources in the order of
    // the answer, and the steps keep that order.
    std::vector<const json::value*> sources;
    if (const json::value* winner = fields::member(entry, "winner"); winner && !winner->is_null())
      sources.push_back(winner);
    if (const json::value* overridden = fields::member(entry, "overridden");
        overridden && overridden->is_array())
      for (const auto& source : overridden->get_array()) sources.push_back(&source);
    for (const json::value* source : sources) {
      auto step = read_explain_source(*source);
      if (!step) break;
      key.steps.push_back(std::move(*step));
    }
    if (const json::value* value = fields::member(entry, "value"); value && !value->is_null())
      key.value = *value;
    keys.push_back(std::move(key));
  }
  return keys;
}

namespace {

// Writes one line per diagnostic and then a summary. An empty scope shows everything, and a
// diagnostic without a file is shown whatever the scope. Errors outside the scope are counted
// rather than dropped, so that "failed" is not left unexplained: with scope a.yaml and two errors
// in b.yaml, the summary ends in "; 2 error(s) in other files". Hidden diagnostics of lower
// severity are not counted.
std::string validation_text(const json::value& answer,
                            const std::vector<core::Diagnostic>& diagnostics,
                            const std::vector<std::string>& scope, bool ok) {
  std::string text;
  std::size_t hidden_errors = 0;
  for (const auto& d : diagnostics) {
    if (!scope.empty() && d.file && !path_in_scope(*d.file, scope)) {
      if (d.severity == core::Severity::error) ++hidden_errors;
      continue;
    }
    text += format_spec_diagnostic(d) + "\n";
  }
  const json::value* checked = fields::member(answer, "checked");
  // Gives 0 when "checked" or the key in it is missing or not an integer, so the summary line can
  // be written for any answer.
  const auto count = [&](std::string_view key) {
    return fields::integer(checked ? fields::member(*checked, key) : nullptr).value_or(0);
  };
  std::vector<std::string> versions;
  if (const json::value* listed = checked ? fields::member(*checked, "agent_versions") : nullptr;
      listed && listed->is_array())
    for (const auto& v : listed->get_array())
      if (v.is_string()) versions.emplace_back(v.get_string());
  text += fmt::format(
      "{}: {} file(s) changed, {} artifact(s) rendered{}{}\n", ok ? "ok" : "failed", count("files"),
      count("artifacts"), versions.empty() ? "" : fmt::format(" for {}", fmt::join(versions, ", ")),
      hidden_errors == 0 ? "" : fmt::format("; {} error(s) in other files", hidden_errors));
  return text;
}

}  // namespace

// The paths only narrow what is shown: the whole overlay is sent, and the exit status follows the
// server's verdict on all of it. A run limited to one clean file can therefore still fail because
// of another.
CommandResult<> run_validate_command(const Matches& matches, CommandContext& ctx) {
  // Outside a working copy there is nothing of the user's to check.
  if (!ctx.validate_latest_outside_working_copy)
    if (auto copy = require_working_copy(ctx.working_dir); !copy)
      return std::unexpected(std::move(copy.error()));
  auto body = build_preview_body(ctx, false);
  if (!body) return std::unexpected(std::move(body.error()));
  const std::vector<std::string> paths = matches.all("paths");
  // Read again because the body holds only JSON, while resolving the paths needs the working copy
  // and its root.
  auto copy = read_working_copy_base(ctx.working_dir);
  if (!copy) return std::unexpected(std::move(copy.error()));
  std::vector<std::string> scope;
  if (!*copy) {
    if (!paths.empty()) return command_error("paths need a working copy");
  } else {
    // Paths are compared after resolving, so two spellings of the same file count once.
    std::set<std::string> resolved;
    for (const auto& path : paths) {
      auto repository_path = resolve_path_argument(**copy, ctx.working_dir, path);
      if (!repository_path) return std::unexpected(std::move(repository_path.error()));
      resolved.insert(std::move(*repository_path));
    }
    for (const auto& entry : resolved) {
      std::error_code ec;
      // With the error code, a failed lookup counts as a missing file instead of throwing. The
      // check runs before the request, so a mistyped path sends nothing.
      if (!std::filesystem::exists((*copy)->root / entry, ec))
        return command_error(fmt::format("{} does not exist in the working copy", entry));
    }
    scope.assign(resolved.begin(), resolved.end());
  }
  (*body)["levels"] = json::array{"syntax", "spec", "schema"};
  auto request = new_api_request(ApiMethod::POST, "/api/v1/preview/validate");
  set_request_json_body(request, *body);
  auto answer = request_api_answer(ctx, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Comes before the JSON branch, so diagnostics that cannot be read fail the command in that mode
  // too.
  auto diagnostics = read_answer_diagnostics(*answer, {"diagnostics"});
  if (!diagnostics) return std::unexpected(std::move(diagnostics.error()));
  const bool ok = fields::is_true(fields::member(answer->value, "ok"));
  // Only the status is set here, as returning an error would skip the diagnostics that explain the
  // failure.
  if (!ok) ctx.exit_status = 1;
  if (ctx.json) return print_json_value(ctx, answer->value);
  return write_output_bytes(ctx, validation_text(answer->value, *diagnostics, scope, ok));
}

CommandResult<> run_render_command(const Matches& matches, CommandContext& ctx) {
  auto body = build_preview_body(ctx, matches.flag("base"));
  if (!body) return std::unexpected(std::move(body.error()));
  auto target = resolve_preview_target(ctx, matches.value("host").value_or(""),
                                       kind_option(matches), matches.value("version"));
  if (!target) return std::unexpected(std::move(target.error()));
  (*body)["target"] = std::move(*target);
  auto request = new_api_request(ApiMethod::POST, "/api/v1/preview/render");
  set_request_json_body(request, *body);
  auto answer = request_api_answer(ctx, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto diagnostics = read_answer_diagnostics(*answer, {"diagnostics"});
  if (!diagnostics) return std::unexpected(std::move(diagnostics.error()));
  const json::value* hash = fields::member(answer->value, "artifact_hash");
  const bool rendered = hash && !hash->is_null();
  // Status 3 needs both a missing artifact hash and at least one error. Warnings alone, or errors
  // next to a rendered artifact, leave the status as it is.
  if (!rendered && std::any_of(diagnostics->begin(), diagnostics->end(),
                               [](const auto& d) { return d.severity == core::Severity::error; }))
    ctx.exit_status = 3;
  if (ctx.json) return print_json_value(ctx, answer->value);
  // The config goes to the output and the diagnostics to the error lines, so the output can be
  // redirected to a file without them. If writing the config fails, the diagnostics are skipped.
  if (auto content = fields::text(answer->value, "content"))
    if (auto written = write_output_bytes(ctx, *content); !written) return written;
  for (const auto& d : *diagnostics) write_error_line(ctx, format_spec_diagnostic(d));
  return {};
}

CommandResult<> run_explain_command(const Matches& matches, CommandContext& ctx) {
  auto body = build_preview_body(ctx, matches.flag("base"));
  if (!body) return std::unexpected(std::move(body.error()));
  // Explain has no version option, so a single matching agent is always addressed by its id.
  auto target = resolve_preview_target(ctx, matches.value("host").value_or(""),
                                       kind_option(matches), std::nullopt);
  if (!target) return std::unexpected(std::move(target.error()));
  (*body)["target"] = std::move(*target);
  (*body)["path"] = matches.value("key").value_or("");
  auto answer = api_post_json(ctx, "/api/v1/preview/explain", *body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (ctx.json) return print_json_value(ctx, *answer);
  return write_output_bytes(
      ctx, spec::render_explanation_text(read_explain_entries(fields::member(*answer, "entries"))));
}

CommandResult<> run_impact_command(const Matches& matches, CommandContext& ctx) {
  auto body = build_preview_body(ctx, false);
  if (!body) return std::unexpected(std::move(body.error()));
  const std::vector<std::string> keys = matches.all("by");
  // Sent as one string, such as "owner,stage", and left out entirely when no keys were given.
  if (!keys.empty()) (*body)["group_by"] = fmt::format("{}", fmt::join(keys, ","));
  auto answer = api_post_json(ctx, "/api/v1/preview/impact", *body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (ctx.json) return print_json_value(ctx, *answer);
  return write_output_bytes(ctx, render_impact_report(*answer, keys));
}

}  // namespace td::commands
