/*
 * Describes the tools the MCP endpoint offers and holds the helpers that turn their arguments and
 * results into the right shape. Three tools wrap the command line: each command in the registry is
 * assigned to one of them, or to none, by its path and its effect, and the tools' descriptions are
 * generated from that assignment. Five further tools have schemas written out by hand. For a call,
 * the helpers find the command path in the arguments, refuse options and paths that don't belong
 * in a change set, and wrap text or errors as a size-limited tool result. Apart from two tables
 * built on first use, no state is kept between calls.
 */
#include "td-api/mcp/tools.hpp"


#include <boost/json.hpp>

#include "td-commands/cli.hpp"
#include "td-commands/output.hpp"
#include "td-core/encoding.hpp"

namespace td::api::mcp {

namespace json = boost::json;
using commands::CommandEffect;

namespace {

// One function per kind of tool, so the command tools' table can name it and the hand-written
// entries can call it. The hints are what a client may use to decide whether to ask its user
// first, so they must match what the tool really does.
json::value read_annotations() {
  return json::object{{"readOnlyHint", true}, {"openWorldHint", false}};
}
// Shared by the staging command tool and spec_write: both change something, but only in a draft
// change set, which is why neither is marked as destructive or as reaching outside.
json::value stage_annotations() {
  return json::object{{"readOnlyHint", false},
                      {"destructiveHint", false},
                      {"idempotentHint", true},
                      {"openWorldHint", false}};
}
// The open world hint is set because these commands act on target sites and live events. Nothing
// is said about repeating a call, as running a monitor twice makes two runs.
json::value run_annotations() {
  return json::object{{"readOnlyHint", false}, {"destructiveHint", false}, {"openWorldHint", true}};
}

// An empty description leaves the member out instead of sending an empty string; the same goes for
// the two helpers below.
json::object string_property(std::string_view description = {}) {
  json::object p;
  p["type"] = "string";
  if (!description.empty()) p["description"] = description;
  return p;
}

json::object integer_property(std::string_view description = {}) {
  json::object p;
  p["type"] = "integer";
  if (!description.empty()) p["description"] = description;
  return p;
}

json::object array_property(json::value items, std::string_view description = {}) {
  json::object p;
  p["type"] = "array";
  p["items"] = std::move(items);
  if (!description.empty()) p["description"] = description;
  return p;
}

// The list of required names is left out when it is empty, as for spec_list. Other members are
// forbidden, so a property a handler reads must also be declared here, or a client that checks the
// schema won't send it.
json::object input_schema(json::object properties, std::vector<std::string_view> required) {
  json::object schema;
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  if (!required.empty()) {
    json::array list;
    for (auto name : required) list.emplace_back(name);
    schema["required"] = std::move(list);
  }
  schema["additionalProperties"] = false;
  return schema;
}

json::object tool_entry(std::string_view name, std::string_view title, std::string_view description,
                        json::object schema, json::value annotations) {
  json::object entry;
  entry["name"] = name;
  entry["title"] = title;
  entry["description"] = description;
  entry["inputSchema"] = std::move(schema);
  entry["annotations"] = std::move(annotations);
  return entry;
}

// The same schema serves all three command tools. The arguments come as a list and not as one
// line, so a value with spaces needs no quoting.
json::object command_tool_schema() {
  json::object properties;
  properties["args"] = array_property(
      json::object{{"type", "string"}},
      R"(The command and its arguments, e.g. ["agents", "--health", "failed"].)");
  properties["change_set"] = string_property("A draft change set (number, CS-n or id) to work on.");
  return input_schema(std::move(properties), {"args"});
}

// Nothing is required: a call without arguments is valid, which is why the list passed at the end
// is empty.
json::object spec_list_entry() {
  json::object properties;
  properties["prefix"] = string_property("Only paths starting with this, e.g. `layers/`.");
  properties["kind"] = string_property("Only objects of this kind, e.g. `Layer`.");
  properties["revision"] = integer_property("Default: the latest, or the change set's base.");
  properties["change_set"] = string_property();
  return tool_entry("spec_list", "List spec files",
                    "Lists the spec files (path, kind, name, owner) of a revision, or of a draft "
                    "change set with its added, modified and deleted files marked.",
                    input_schema(std::move(properties), {}), read_annotations());
}

json::object spec_read_entry() {
  json::object properties;
  properties["path"] = string_property("e.g. `layers/app-payment.toml`.");
  properties["revision"] = integer_property();
  properties["change_set"] = string_property();
  return tool_entry("spec_read", "Read a spec file",
                    "Returns a spec file's TOML: from a draft change set (its version, else the "
                    "base's), a revision, or the latest revision.",
                    input_schema(std::move(properties), {"path"}), read_annotations());
}

// The files are an array of objects, so one call can change several files of the same draft.
json::object spec_write_entry() {
  json::object file_properties;
  file_properties["path"] = string_property();
  json::object content;
  // Two types are allowed because null has a meaning of its own, deletion. As the schema requires
  // the member, a client has to write that null out.
  content["type"] = json::array{"string", "null"};
  content["description"] = "The whole file; null deletes it.";
  file_properties["content"] = std::move(content);
  json::object file;
  file["type"] = "object";
  file["properties"] = std::move(file_properties);
  file["required"] = json::array{"path", "content"};
  json::object properties;
  properties["files"] = array_property(std::move(file));
  properties["change_set"] = string_property();
  properties["title"] = string_property("Title of a new change set.");
  return tool_entry("spec_write", "Write spec files",
                    "Writes or deletes spec files in a draft change set: without `change_set` it "
                    "creates a draft on the latest revision and returns its number, to pass to "
                    "every later call. Returns the file diagnostics. Nothing reaches agents before "
                    "people review and merge the change set.",
                    input_schema(std::move(properties), {"files"}), stage_annotations());
}

// The sample data is declared as plain text; build_telegraf_parse_samples encodes it later, so the
// client never deals with base64.
json::object telegraf_parse_entry() {
  json::object sample_properties;
  sample_properties["name"] = string_property();
  sample_properties["data"] = string_property();
  json::object sample;
  sample["type"] = "object";
  sample["properties"] = std::move(sample_properties);
  sample["required"] = json::array{"name", "data"};
  json::object properties;
  properties["telegraf_version"] = string_property(
      "e.g. `1.40.1`; `agents summary --by version --kind telegraf` lists those in use.");
  properties["parser"] = string_property("data_format, e.g. `json_v2`, `csv`, `grok`.");
  properties["config_toml"] = string_property("The parser's options as in the plugin table.");
  properties["samples"] = array_property(std::move(sample));
  properties["metric_name"] = string_property();
  properties["default_time"] = string_property("RFC 3339, for metrics without a timestamp.");
  return tool_entry("telegraf_parse", "Run a Telegraf parser",
                    "Runs a Telegraf parser config on sample payloads with that Telegraf version's "
                    "parser module and returns the metrics per sample and a summary (tag and field "
                    "keys, type conflicts).",
                    input_schema(std::move(properties),
                                 {"telegraf_version", "parser", "config_toml", "samples"}),
                    read_annotations());
}

json::object vector_vrl_entry() {
  json::object properties;
  properties["vector_version"] = string_property("e.g. `0.60.0`.");
  properties["program"] = string_property();
  // An empty item schema accepts any JSON value, so events aren't limited to one shape.
  properties["events"] = array_property(json::object());
  properties["default_time"] = string_property();
  properties["timezone"] = string_property();
  return tool_entry("vector_vrl", "Run a VRL program",
                    "Runs a VRL program (the `source` of a Vector `remap` transform) on sample "
                    "events with that Vector version's module and returns the compile diagnostics "
                    "and one result per event.",
                    input_schema(std::move(properties), {"vector_version", "program", "events"}),
                    read_annotations());
}

// In UTF-8 every byte of a character after its first has the top bits 10. For the two bytes C3 A9,
// the mask gives C0 for the first, which is no continuation, and 80 for the second, which is.
bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }


}  // namespace

// Built once on the first call and never changed, so the reference stays valid. The order is the
// order in the tool list, and the last member is a function that is called when a tool is
// described.
const std::vector<CommandToolDef>& command_tool_defs() {
  static const std::vector<CommandToolDef> defs = {
      {TOOL_READ, "Read Taldrin",
       "Runs a read-only Taldrin command (the `taldctl` command line, without the program name) "
       "and returns its output. With `change_set`, previews (`validate`, `render`, `explain`, "
       "`impact`) and `status`/`diff` see that draft change set's files; without it they show the "
       "latest revision. `-o json` prints the API response instead of a table; `COMMAND --help` "
       "describes a command.",
       read_annotations},
      {TOOL_STAGE, "Stage a change set",
       "Validates, submits for review or reverts through a change set. `changeset submit -m MSG` "
       "and `changeset validate` need `change_set` (create one with `spec_write`). Review, merge "
       "and rollout stay with people in Taldrin.",
       stage_annotations},
      {TOOL_RUN, "Run on a runner or tap an agent",
       "Taps the events of a Vector pod of a Kubernetes connector or of a Vector, Logstash or "
       "Telegraf agent (`agent tap … --seconds N`), runs monitors now on their runners, runs suites "
       "of tests (`suite run NAME --timeout 150s`, or `--no-wait` and then `suite run-show ID`) and "
       "cancels their runs, or tries and explores tests on an exploration runner. These act outside "
       "Taldrin: on the target site, or by sampling live events.",
       run_annotations},
  };
  return defs;
}

// Builds the registry anew on each call, and describe_mcp_tools needs it once per command tool.
// The caller owns the result.
std::vector<commands::CommandSpec> list_command_specs() {
  return commands::build_command_registry(commands::define_cli_command());
}

// The single place that decides which tool a command belongs to; an empty result means it isn't
// offered at all. The path is the full one, words separated by a space, so "spec pull" is refused
// without touching other commands under "spec".
std::optional<std::string_view> command_tool_for(std::string_view path, CommandEffect effect) {
  static constexpr std::string_view never[] = {"mib",     "login",    "rebase",     "restore",
                                               "commands", "spec pull", "context use",
                                               "context list"};
  // Checked before the effect, so a command on this list stays out even if its effect would place
  // it in a tool.
  for (auto refused : never)
    if (path == refused) return std::nullopt;
  // There is no default label, which lets a compiler warn when an effect is added; until it is
  // handled, the return at the end keeps its commands out.
  switch (effect) {
    case CommandEffect::local_read:
      // Commands that read locally are left out except for these two, which the read tool answers
      // from the files of the draft change set.
      if (path == "diff" || path == "status") return TOOL_READ;
      return std::nullopt;
    case CommandEffect::remote_read:
      return TOOL_READ;
    case CommandEffect::remote_stage:
      return TOOL_STAGE;
    case CommandEffect::remote_run:
      return TOOL_RUN;
    // Commands that stage locally or write remotely have no tool of their own and so never appear
    // in a description.
    case CommandEffect::local_stage:
    case CommandEffect::remote_write:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string format_command_line(const commands::CommandSpec& spec) {
  // The 8 is the length of the program name with its space. It is removed because the args of a
  // call start at the command itself. The view points into the spec, which outlives it.
  std::string_view usage = spec.usage;
  while (usage.starts_with("taldctl ")) usage.remove_prefix(8);
  std::string line = "- ";
  line.append(usage).append(": ").append(spec.about);
  return line;
}

// The command list comes from the registry, so a new command shows up in its tool's description
// without a change here, provided its effect maps to a tool.
json::value describe_command_tool(const CommandToolDef& tool) {
  std::string lines;
  for (const auto& spec : list_command_specs()) {
    // An empty optional is unequal to every name, so commands that are not offered drop out here
    // too.
    if (command_tool_for(spec.name, spec.effect) != tool.name) continue;
    if (!lines.empty()) lines.push_back('\n');
    lines += format_command_line(spec);
  }
  std::string description(tool.summary);
  description += "\n\nCommands:\n";
  description += lines;
  return tool_entry(tool.name, tool.title, description, command_tool_schema(), tool.annotations());
}

// The three command tools come first in table order, then the five with fixed schemas.
json::value describe_mcp_tools() {
  json::array tools;
  for (const auto& def : command_tool_defs()) tools.push_back(describe_command_tool(def));
  tools.push_back(spec_list_entry());
  tools.push_back(spec_read_entry());
  tools.push_back(spec_write_entry());
  tools.push_back(telegraf_parse_entry());
  tools.push_back(vector_vrl_entry());
  return json::object{{"tools", std::move(tools)}};
}

// The limit counts bytes, not characters, and a text of exactly that size is left alone. The note
// is added after the cut, so a shortened text ends up longer than the limit by the length of the
// note.
void cap_tool_text(std::string& text) {
  if (text.size() <= TOOL_OUTPUT_LIMIT) return;
  // The loop steps back while the first byte to be dropped is the middle of a character. If a
  // three-byte character starts one byte before the limit, the cut moves back by one and the whole
  // character goes; otherwise the text would end in invalid UTF-8. Reading at the cut is valid as
  // the text is longer than the limit.
  std::size_t cut = TOOL_OUTPUT_LIMIT;
  while (cut > 0 && utf8_continuation(text[cut])) --cut;
  text.resize(cut);
  text.append(TOOL_CUT_NOTE);
}

// Successes and errors both pass through here, so the size limit holds for both; only the flag
// tells them apart.
json::value tool_text_result(std::string text, bool is_error) {
  cap_tool_text(text);
  json::object item;
  item["type"] = "text";
  item["text"] = std::move(text);
  json::object result;
  result["content"] = json::array{std::move(item)};
  result["isError"] = is_error;
  return result;
}

// Parses the arguments with the real command line grammar, so options placed before or between the
// words don't hide the command. The result has the form command_tool_for and
// check_command_argument compare with, such as "suite run".
std::optional<std::string> resolve_command_path(const std::vector<std::string>& args) {
  static const commands::CommandDecl root = commands::finish_command(commands::define_cli_command());
  // The parser expects the program name as the first word, which the args of a tool call leave
  // out.
  std::vector<std::string> words{"taldctl"};
  words.insert(words.end(), args.begin(), args.end());
  // The callback answers every question with nothing, so no value from the server's own
  // surroundings can take part in the parse.
  auto outcome = commands::parse_command_line(
      root, words, [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  // No matches means that the arguments didn't parse to a command, so there is no path to report.
  if (!outcome.matches) return std::nullopt;
  return outcome.matches->path();
}

// Judges the text alone and never looks at the file system. It is stricter than resolving the path
// would be: "layers/../x" is turned down although it ends up inside, while "a..b" passes because
// its dots are no path segment of their own.
bool path_stays_inside(std::string_view text) {
  if (text.empty()) return true;
  if (text.front() == '/' || text.front() == '~') return false;
  // The climbing segment is looked for alone, at the start and at the end; the search below finds
  // it in the middle.
  if (text == ".." || text.starts_with("../") || text.ends_with("/..")) return false;
  return text.find("/../") == std::string_view::npos;
}

// Returns the message for the first problem found and nothing when the argument is acceptable. It
// sees one argument at a time, so it has to be called for each.
std::optional<std::string> check_command_argument(const std::optional<std::string>& path,
                                                  std::string_view argument) {
  static constexpr std::string_view refused[] = {
      "--out",  "--key",   "--file",    "--test",    "--root",      "--cert",
      "--junit", "--ca-cert", "--context", "--evidence", "--from-file", "--screenshot"};
  // For "--file=x" the sign is at 6 and the name is "--file". Without a sign the position is npos,
  // and the name is the whole argument.
  const auto eq = argument.find('=');
  const std::string_view name = argument.substr(0, eq);
  // Names are compared whole, so "--files" isn't caught by "--file".
  for (auto option : refused) {
    if (name != option) continue;
    // For these two commands the option is let through. The break leaves only this loop, so the
    // value is still judged as a path below. If the command path is unknown, the option stays
    // refused.
    if (name == "--test" && path && (*path == "monitor list" || *path == "suite run")) break;
    return std::string(name) + " is not available over MCP";
  }
  // A value joined to its option by "=" is judged as a path too: commands
  // join every path value to their working directory, and an absolute or
  // climbing value would leave it.
  const bool outside =
      !path_stays_inside(argument) ||
      (eq != std::string_view::npos && !path_stays_inside(argument.substr(eq + 1)));
  if (outside) return std::string(argument) + ": paths are relative to the change set's spec tree";
  return std::nullopt;
}

// A member that is missing, empty or not a string gives the same empty result, so a caller can't
// tell a wrong type from an absent argument. The text is copied and may outlive the arguments.
std::optional<std::string> optional_text_argument(const json::value& arguments,
                                                  std::string_view key) {
  const auto* object = arguments.if_object();
  const auto* member = object ? object->if_contains(key) : nullptr;
  if (member == nullptr || !member->is_string() || member->get_string().empty())
    return std::nullopt;
  return std::string(member->get_string());
}

std::string render_diagnostic_line(const core::Diagnostic& diagnostic) {
  return commands::format_spec_diagnostic(diagnostic);
}

// An error that carries no API response gives just its own line. Otherwise each diagnostic follows
// on a line of its own, indented by two spaces.
std::string tool_error_text(const commands::CommandError& error) {
  std::string text = commands::error_line_text(error);
  if (!error.api) return text;
  for (const auto& diagnostic : error.api->diagnostics)
    text.append("\n  ").append(render_diagnostic_line(diagnostic));
  return text;
}

// Goes through the common result builder, so a very long list of diagnostics is cut like any other
// output.
json::value tool_error_result(const commands::CommandError& error) {
  return tool_text_result(tool_error_text(error), true);
}

// Only reshapes the input and reports no errors. A missing or non-array argument gives an empty
// list, and members other than path and content are dropped.
json::array build_spec_write_changes(const json::value* files) {
  json::array changes;
  const auto* list = files ? files->if_array() : nullptr;
  if (list == nullptr) return changes;
  // An element that is no object still yields an entry, with null members, so positions in the
  // output match those in the input.
  for (const auto& element : *list) {
    const auto* object = element.if_object();
    const auto* path = object ? object->if_contains("path") : nullptr;
    const auto* content = object ? object->if_contains("content") : nullptr;
    json::object change;
    change["path"] = path ? *path : json::value();
    change["content"] = content ? *content : json::value();
    changes.push_back(std::move(change));
  }
  return changes;
}

// Like the changes above, this keeps one output entry per input element.
json::array build_telegraf_parse_samples(const json::value* samples) {
  json::array out;
  const auto* list = samples ? samples->if_array() : nullptr;
  if (list == nullptr) return out;
  for (const auto& element : *list) {
    const auto* object = element.if_object();
    const auto* name = object ? object->if_contains("name") : nullptr;
    const auto* data = object ? object->if_contains("data") : nullptr;
    // Data that is not a string is treated as empty text. The view points into the argument and is
    // used up within the same pass.
    const std::string_view text =
        data && data->is_string() ? std::string_view(data->get_string()) : std::string_view();
    json::object sample;
    sample["name"] = name ? *name : json::value();
    // Encoded because the member carries base64: the data "a=1" is sent as "YT0x".
    sample["data_b64"] = core::base64_encode(text);
    out.push_back(std::move(sample));
  }
  return out;
}

// All or nothing: the caller gets every result or an empty list, which also stands for missing
// results.
std::vector<api::SampleResult> read_sample_results(const json::value* results) {
  std::vector<api::SampleResult> out;
  const auto* list = results ? results->if_array() : nullptr;
  if (list == nullptr) return out;
  for (const auto& element : *list) {
    auto read = core::from_json<api::SampleResult>(element);
    // Gives up the results already read, because a list with a gap would no longer line up with
    // the samples.
    if (!read) return {};
    out.push_back(std::move(*read));
  }
  return out;
}


}  // namespace td::api::mcp
