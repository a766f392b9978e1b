#pragma once
// The spec workflow commands: validate, render, explain, impact and the
// change sets.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-commands/cmds/table.hpp"
#include "td-commands/grammar.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-spec/compose/explain.hpp"

namespace td::commands {

CommandDecl validate_decl();
CommandDecl render_decl();
CommandDecl explain_decl();
CommandDecl impact_decl();
CommandDecl changeset_decl();

// Each asks a preview route what the working copy's overlay would do and
// prints the answer; none writes anything.
CommandResult<> run_validate_command(const Matches& matches, CommandContext& ctx);
CommandResult<> run_render_command(const Matches& matches, CommandContext& ctx);
CommandResult<> run_explain_command(const Matches& matches, CommandContext& ctx);
CommandResult<> run_impact_command(const Matches& matches, CommandContext& ctx);

// The working copy's base revision and overlay ({} outside a working
// copy); `without_changes` sends the base alone.
CommandResult<boost::json::object> build_preview_body(CommandContext& ctx, bool without_changes);
// One agent of the host (`agent_id`), or the host with a kind and version
// for a hypothetical agent.
CommandResult<boost::json::object> resolve_preview_target(
    CommandContext& ctx, std::string_view host, std::optional<core::AgentKind> kind,
    const std::optional<std::string>& version);

// "layer:web-logs" of "Layer/web-logs".
std::string object_ref_label(std::string_view object);
// One source of an explanation; nothing when the value is no JSON object.
// Each member that is missing or of another type is left empty.
std::optional<spec::ExplainStep> read_explain_source(const boost::json::value& source);
// The `entries` of an explanation answer, in order. The sources of an entry
// are its `winner` (when present and not null), then its `overridden`
// elements, up to the first one that does not read as a source.
std::vector<spec::ExplainedKey> read_explain_entries(const boost::json::value* entries);

}  // namespace td::commands
