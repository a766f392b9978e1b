#pragma once
// One agent's effective configuration rendered as the Vector TOML document
// it runs: every instance checked against Vector's configuration model and
// the server's own rules first, then written in a fixed order followed by
// the module-owned pipelines. The same inputs always give the same text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/diagnostic.hpp"
#include "td-core/result.hpp"
#include "td-core/selector.hpp"
#include "td-spec/compose/effective.hpp"
#include "td-spec/compose/render.hpp"
#include "td-spec/objects/tree.hpp"

namespace td::vector {

// What rendering reads of the agent beyond its configuration.
struct VectorRenderContext {
  const spec::SpecTree* tree = nullptr;  // Settings "vector" and the Pipelines
  core::Labels labels;
  std::optional<std::string> relay_base_url;  // agents the connector serves
  std::string agent_api_base_url;
  bool client_identity = false;  // the agent presents its identity certificate
};

using RenderOutcome = td::Result<std::string, std::vector<core::Diagnostic>>;

RenderOutcome render_vector_config(const spec::EffectiveConfig& config,
                                   const VectorRenderContext& context,
                                   const spec::SecretVersions& secret_versions);

// The first line of every rendered artifact.
inline constexpr std::string_view kRenderedHeader =
    "# Rendered by Taldrin. Do not edit; changes are made in the spec.";

}  // namespace td::vector
