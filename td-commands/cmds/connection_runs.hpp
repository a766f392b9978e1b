#pragma once
// The bodies of `taldctl connection`, `taldctl inventory` and `taldctl
// targets`, and the text forms that they share: a run's report and the
// effect report of a run or a dry-run push.

#include <boost/json/value.hpp>

#include "td-commands/cmds/table.hpp"

namespace td::commands {

// The target-set form when the effect has `targets`, else the labels
// (inventory) form, a null effect included.
std::string format_effect_report(const boost::json::value& effect);
std::string format_run_report(const boost::json::value& run);
CommandResult<> print_connection_run(CommandContext& ctx, const boost::json::value& run);
CommandResult<> print_push_preview(CommandContext& ctx, const boost::json::value& answer,
                                   bool would_be_held);

CommandResult<> run_connection_command(const Matches& matches, CommandContext& ctx);
CommandResult<> run_inventory_command(const Matches& matches, CommandContext& ctx);
CommandResult<> run_targets_command(const Matches& matches, CommandContext& ctx);

}  // namespace td::commands
