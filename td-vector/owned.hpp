#pragma once
// The components the server adds to every Vector artifact for its own use:
// the heartbeat, the component diagnostics and, for agents the connector
// serves, the API block. Their ids begin with "taldrin".

#include <string>

#include "td-vector/render.hpp"

namespace td::vector {

inline constexpr std::string_view kTokenPlaceholder = "@{taldrin/token}";
inline constexpr std::string_view kArtifactHeaderLine = "request.headers.X-Taldrin-Artifact = \"\"";

void write_heartbeat_pipeline(std::string& out, const VectorRenderContext& context);
// Appends nothing when telemetry is off for the agent.
void write_telemetry_pipeline(std::string& out, const VectorRenderContext& context);
void write_api_block(std::string& out);

}  // namespace td::vector
