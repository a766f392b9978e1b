#pragma once
// The body of `taldctl connector`: the tenant's Kubernetes connectors, one
// in detail, the Workloads they run, and forgetting one.

#include <string>
#include <string_view>

#include "td-commands/cmds/table.hpp"

namespace td::commands {

CommandResult<> run_connector_command(const Matches& matches, CommandContext& ctx);

// The identifier a connector's name (`<cluster>/<namespace>`) or
// identifier stands for; a text without "/" is the identifier itself.
CommandResult<std::string> resolve_connector(CommandContext& ctx, std::string_view connector);

}  // namespace td::commands
