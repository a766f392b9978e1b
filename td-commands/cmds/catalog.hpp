#pragma once
// The body of `taldctl catalog`: the plugins of the server's catalog
// bundles, searched or shown one at a time.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-commands/cmds/table.hpp"

namespace td::commands {

CommandResult<> run_catalog_command(const Matches& matches, CommandContext& ctx);

// The newest version among the catalog bundles of the kind (its name): semantic order
// where both versions are semantic versions, byte order otherwise.
// Ascending in that order, stable: equal versions keep their order.
std::vector<std::string> sort_catalog_versions(std::vector<std::string> versions);
CommandResult<std::string> resolve_catalog_version(CommandContext& ctx, std::string_view kind);

// The text of `catalog show`: detail lines, the options of the plugin's
// schema and its sample.
std::string print_catalog_plugin(const boost::json::value& plugin, std::string_view kind,
                                 std::string_view version);

}  // namespace td::commands
