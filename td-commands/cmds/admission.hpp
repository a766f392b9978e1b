#pragma once
// The bodies of `taldctl enrollment-token` and `taldctl trust-anchor`:
// the two ways an agent is admitted to a tenant.

#include <string>
#include <string_view>

#include "td-commands/cmds/table.hpp"

namespace td::commands {

CommandResult<> run_enrollment_token_command(const Matches& matches, CommandContext& ctx);
CommandResult<> run_trust_anchor_command(const Matches& matches, CommandContext& ctx);

// What to paste on a machine to enroll its agent of that kind (a Vector
// token of mode "connector": the connector's namespace), pointed at the
// agent listener's URL; the token is read without echo into
// TALDRIN_ENROLLMENT_TOKEN, never written here.
std::string build_install_snippet(std::string_view agent_kind, std::string_view mode,
                                  std::string_view agent_url);

}  // namespace td::commands
