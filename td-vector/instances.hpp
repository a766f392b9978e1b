#pragma once
// Read-only queries on rendered Vector artifacts: the component instances
// the catalog checks examine, and whether an artifact tags the events of
// a published pipeline input.

#include <string>
#include <string_view>
#include <vector>

#include "td-core/result.hpp"
#include "td-spec/check/render_instance.hpp"

namespace td::vector {

// Components other than the module-owned ones, by section, then the
// global options. Fails with "rendered TOML does not parse: …".
td::Result<std::vector<spec::RenderInstance>, std::string> vector_render_instances(
    std::string_view artifact, std::string_view agent_version);

bool artifact_has_input_tags(std::string_view artifact, std::string_view pipeline,
                             std::string_view input);

}  // namespace td::vector
