#pragma once
// The bodies of `taldctl changeset`: submit (the working copy's overlay
// becomes a change set, validated, then submitted for review), validate,
// revert, list, show, review, merge and close.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-commands/cmds/table.hpp"
#include "td-core/diagnostic.hpp"

namespace td::commands {

// "/api/v1/change-sets/" and the reference, percent-encoded.
std::string change_set_path(std::string_view ref);
// Where a browser signed in to the server reads the change set (its API
// record; the web interface has no page of its own for it): the server's
// base URL (trailing "/" cut), "/api/v1/change-sets/" and the JSON text of
// the number.
std::string change_set_web_url(const CommandContext& ctx, const boost::json::value* number);
// The typed CS, else the working copy's change-set number.
CommandResult<std::string> resolve_change_set_ref(CommandContext& ctx,
                                                  const std::optional<std::string>& cs);
// Each diagnostic of its validation on a line, then "CS-{}: validation
// passed|failed". A failure with `why` (the stored validation is not of the
// content the change set holds) shows none of those findings, only
// "CS-{}: validation failed: " and why.
std::string render_change_set_validation(const boost::json::value& change_set,
                                         const std::vector<core::Diagnostic>& diagnostics,
                                         bool passed,
                                         std::optional<std::string_view> why = std::nullopt);

CommandResult<> run_changeset_command(const Matches& matches, CommandContext& ctx);

}  // namespace td::commands
