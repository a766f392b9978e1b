#pragma once
// The body of `taldctl audit`: the audit events of the tenant and its
// audit sinks; and the events table the platform audit shares.

#include <boost/json/value.hpp>

#include "td-commands/cmds/table.hpp"

namespace td::commands {

CommandResult<> run_audit_command(const Matches& matches, CommandContext& ctx);

// JSON output: the whole list record; else the table of its items.
CommandResult<> print_audit_events(CommandContext& ctx, const boost::json::value& list);

}  // namespace td::commands
