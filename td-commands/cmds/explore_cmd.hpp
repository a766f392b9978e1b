#pragma once
// `test explore start --test FILE`: the session opens at the target the
// Test file would test, with its parameters and secrets resolved the way a
// run resolves them.

#include <boost/json/object.hpp>

#include "td-commands/cmds/table.hpp"

namespace td::commands {

// Fills the session-open body from the Test file. False when problems were
// found: they are written to the error stream and the exit status is 3.
CommandResult<bool> explore_target_from_test(const Matches& args, CommandContext& ctx,
                                             boost::json::object& body);

}  // namespace td::commands
