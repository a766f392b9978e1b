#pragma once
// The MCP tools as the endpoint describes them (`tools/list`) and the
// pieces every tool call shares: which command a command tool may run, the
// checks of a command line's arguments before it runs inside the server,
// the tool result with its output cap, and the shaping of tool arguments
// into API request bodies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-commands/error.hpp"
#include "td-commands/registry.hpp"
#include "td-core/api/wasm_tools.hpp"

namespace td::api::mcp {

inline constexpr std::string_view TOOL_READ = "taldrin_read";
inline constexpr std::string_view TOOL_STAGE = "taldrin_stage";
inline constexpr std::string_view TOOL_RUN = "taldrin_run";

// The output cap of a tool result and the note that ends a cut text.
inline constexpr std::size_t TOOL_OUTPUT_LIMIT = 100'000;
inline constexpr std::string_view TOOL_CUT_NOTE =
    "\n\u2026 output cut; narrow it with filters, a selector or a path.";

struct CommandToolDef {
  std::string_view name;
  std::string_view title;
  std::string_view summary;
  boost::json::value (*annotations)();
};

// The three command tools, in table order.
const std::vector<CommandToolDef>& command_tool_defs();

// {"tools":[…]}: the eight tools.
boost::json::value describe_mcp_tools();
boost::json::value describe_command_tool(const CommandToolDef& tool);
std::string format_command_line(const commands::CommandSpec& spec);
// The command tool that runs the command at `path`, or none.
std::optional<std::string_view> command_tool_for(std::string_view path,
                                                 commands::CommandEffect effect);
// Every command of the client's grammar with its effect, in registry order.
std::vector<commands::CommandSpec> list_command_specs();

// {"content":[{"type":"text","text":…}],"isError":…}; a text over the
// limit is cut at a character boundary and ends with the note.
boost::json::value tool_text_result(std::string text, bool is_error);
void cap_tool_text(std::string& text);

// The command path of a `taldctl` command line (without the program
// name), or none when the grammar refuses the line (help and version
// requests included).
std::optional<std::string> resolve_command_path(const std::vector<std::string>& args);

// The refusal text of one argument of a command tool, or none.
std::optional<std::string> check_command_argument(const std::optional<std::string>& path,
                                                  std::string_view argument);
// Whether a text given as a path stays inside the working copy: relative,
// without a ".." component and not starting with "~".
bool path_stays_inside(std::string_view text);

// The member as text when it is a non-empty JSON string.
std::optional<std::string> optional_text_argument(const boost::json::value& arguments,
                                                  std::string_view key);

std::string render_diagnostic_line(const core::Diagnostic& diagnostic);
// The error text of a failed tool run: the line a failed command prints
// after "error: " (commands::error_line_text), and for an API error one
// indented line per diagnostic.
std::string tool_error_text(const commands::CommandError& error);
boost::json::value tool_error_result(const commands::CommandError& error);

// The `changes` of a change-set request from `spec_write`'s `files`.
boost::json::array build_spec_write_changes(const boost::json::value* files);
// The `samples` of a parse request from `telegraf_parse`'s `samples`:
// {"name", "data_b64"} with the standard Base64 of the text `data`.
boost::json::array build_telegraf_parse_samples(const boost::json::value* samples);

// The per-sample results under `results`; empty when the member is not an
// array or one element does not read.
std::vector<api::SampleResult> read_sample_results(const boost::json::value* results);

}  // namespace td::api::mcp
