#pragma once
// The bodies of `taldctl hosts`, `taldctl host` and `taldctl placements`:
// the inventory's hosts, one host's labels, agents and matching spec
// objects, and how the placements were spread over the hosts.

#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-commands/cmds/table.hpp"

namespace td::commands {

CommandResult<> run_fleet_list_command(const Matches& matches, CommandContext& ctx);
CommandResult<> run_host_command(const Matches& matches, CommandContext& ctx);
CommandResult<> run_placements_command(const Matches& matches, CommandContext& ctx);

// "KEY=VALUE" sets, "KEY-" removes (null), in argument order; a later edit
// of a key replaces the earlier one in place. Usage error "expected
// KEY=VALUE or KEY-, got …" for anything else.
CommandResult<boost::json::object> parse_label_edits(const std::vector<std::string>& texts);

// The detail lines of a host, then its labels by source, its agents and
// the spec objects that match it, each table indented by two spaces.
std::string print_host_detail(const boost::json::value& host, const boost::json::value& files);

// One row per spread group: PLACEMENT, OWNER, LABEL, SPREAD, PICKED,
// SHORTFALL, HOSTS.
std::string render_placements(const boost::json::value& answer);

}  // namespace td::commands
