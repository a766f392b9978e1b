#pragma once
// The trials that run a catalog tool module on this machine: a Telegraf
// parser on sample files (`telegraf-parse`) and a VRL program on events
// (`vector-vrl`). The module is fetched from the catalog into a private,
// content-addressed cache and checked against its digest before every run.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-commands/cmds/table.hpp"

namespace td::commands {

CommandResult<> run_telegraf_parse_command(const Matches& args, CommandContext& ctx);
CommandResult<> run_vector_vrl_command(const Matches& args, CommandContext& ctx);

// Creates the directory (and its parents) and gives it mode 0700.
CommandResult<> ensure_private_dir(const std::filesystem::path& dir);

// The module's bytes from the catalog, or from the cache under
// {cache}/wasm when the server says it is current or cannot be reached.
// A cached module is used only when its bytes still hash to its digest.
CommandResult<std::string> load_tool_wasm_module(CommandContext& ctx, std::string_view kind,
                                                 std::string_view version,
                                                 std::string_view module);

// The version most agents of the kind run; the greater text at equal counts.
CommandResult<std::string> most_common_agent_version(CommandContext& ctx, std::string_view kind);

// Rows of an enrichment table file: a JSON array of objects, else CSV with
// a header line. The error is the text shown after the argument.
td::Result<std::vector<boost::json::object>, std::string> parse_enrichment_table(
    std::string_view text);

// The events of one event file: a JSON array's elements, one JSON value,
// or JSON lines; "{path}:{line}: {message}" at the first line that is not
// JSON.
CommandResult<> append_events(const std::filesystem::path& path, std::string_view text,
                              std::vector<boost::json::value>& events);

}  // namespace td::commands
