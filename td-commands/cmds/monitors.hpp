#pragma once
// The bodies of `taldctl targets` (the reads of sets, versions, diffs and
// runs), `taldctl monitor` and `taldctl environment`.

#include <string>

#include <boost/json/value.hpp>

#include "td-commands/cmds/table.hpp"

namespace td::commands {

// list, show, versions, diff and runs of `taldctl targets`.
CommandResult<> run_target_set_reads(const Matches& matches, CommandContext& ctx);
CommandResult<> run_monitor_command(const Matches& matches, CommandContext& ctx);
CommandResult<> run_environment_command(const Matches& matches, CommandContext& ctx);

// The text of `monitor show` and of `environment show`.
std::string render_monitor_detail(const boost::json::value& monitor);
std::string render_environment_detail(const boost::json::value& environment);
// Every runner of a `monitor run` answer passed (none counts as passed).
bool monitor_run_passed(const boost::json::value& answer);

}  // namespace td::commands
