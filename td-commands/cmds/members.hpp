#pragma once
// The bodies of `taldctl user` and `taldctl team`, and the resolution of
// what a person types (a member's login, e-mail or name, a team's slug, a
// record's name) into the identifier the management API expects.

#include <string>
#include <string_view>

#include "td-commands/cmds/table.hpp"

namespace td::commands {

// A text in any standard UUID form is taken as the identifier itself,
// exactly as typed, without a request.
bool is_identifier_text(std::string_view text);

// The member whose subject, e-mail or display name is the text (ASCII
// letters compared without case): "no member {}", or the usage error
// "{} matches several members; give the id".
CommandResult<std::string> resolve_tenant_member(CommandContext& ctx, std::string_view text);
// The team whose slug is exactly the text: "no team {}".
CommandResult<std::string> resolve_team(CommandContext& ctx, std::string_view text);
// The first record of the list route (every page) whose `key` is exactly
// the text: "no {text} in {path}".
CommandResult<std::string> find_item_by_name(CommandContext& ctx, std::string_view list_path,
                                             std::string_view key, std::string_view text);

CommandResult<> run_user_command(const Matches& matches, CommandContext& ctx);
CommandResult<> run_team_command(const Matches& matches, CommandContext& ctx);

}  // namespace td::commands
