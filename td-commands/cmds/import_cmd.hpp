#pragma once
// `taldctl import`: outside agent configurations turned into layer files of
// the working copy, without the server.

#include <filesystem>
#include <vector>

#include "td-commands/cmds/table.hpp"
#include "td-spec/import/import.hpp"

namespace td::commands {

CommandResult<> run_import_command(const Matches& matches, CommandContext& ctx);

// One layer per configuration file: a file given alone, or the *.conf files
// of a directory and of its telegraf.d, by their names relative to it.
CommandResult<std::vector<spec::ImportResult>> import_telegraf_path(
    const std::filesystem::path& path, const spec::ImportOptions& options);

// Adds to the layers of `layers` a warning per input instance that a layer
// of `local` also defines.
void report_side_by_side_inputs(std::vector<spec::ImportResult>& layers,
                                const std::vector<spec::ImportResult>& local);

}  // namespace td::commands
