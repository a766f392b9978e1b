#pragma once
// The bodies of the working-copy commands: spec pull, status, log, diff
// restore and rebase. Each reads the working copy from the context's working
// directory and talks to the server only through the API functions.

#include <cstdint>

#include "td-commands/cmds/table.hpp"
#include "td-commands/workcopy/tree.hpp"

namespace td::commands {

// The latest revision's number.
CommandResult<std::int64_t> resolve_revision(CommandContext& ctx);
// A revision's spec files, from its archive.
CommandResult<FileMap> download_revision_archive(CommandContext& ctx, std::int64_t revision);
// Writes the revision's files into `target` (removing those of the old
// base that it lacks), its snapshot and base.json without change set.
CommandResult<WorkingCopy> write_revision_tree(const std::filesystem::path& target,
                                               std::int64_t revision, const FileMap& files);

CommandResult<> run_spec_command(const Matches& matches, CommandContext& ctx);
CommandResult<> run_status_command(const Matches& matches, CommandContext& ctx);
CommandResult<> run_log_command(const Matches& matches, CommandContext& ctx);
CommandResult<> run_diff_command(const Matches& matches, CommandContext& ctx);
CommandResult<> run_restore_command(const Matches& matches, CommandContext& ctx);
CommandResult<> run_rebase_command(const Matches& matches, CommandContext& ctx);

}  // namespace td::commands
