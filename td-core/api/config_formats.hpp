#pragma once
// The syntax and media type of each agent kind's rendered configuration:
// the agent API serves a configuration with its kind's media type, and
// diffs and previews name its syntax.

#include <string>
#include <string_view>

#include "td-core/types/agent_kind.hpp"

namespace td::api {

// "toml", "json", "lscl" or "alloy".
std::string_view config_format_name(core::AgentKind kind);
// "application/toml", "application/json" or "text/plain; charset=utf-8".
std::string_view config_media_type(core::AgentKind kind);

// The text of stored artifact bytes whose agent kind name is not a kind
// (a row from an older or unknown kind): the bytes as UTF-8, invalid
// sequences replaced rather than refused. Artifacts of known kinds are
// turned into text by their kind's renderer.
std::string unknown_kind_artifact_text(std::string_view bytes);

}  // namespace td::api
