#pragma once
// Small pieces of an agent's pipeline assembly that other subsystems share:
// the output selection of an Elastic Agent input, the component ids of
// route and attachment outputs, and the origin record of a contribution.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "td-core/result.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-spec/compose/merge.hpp"

namespace td::spec {

// `use_output` / `use_outputs` of an input's options: nothing when neither
// is given, else the route names, or the reason they are unusable.
Result<std::optional<std::vector<std::string>>> validate_use_outputs(
    const boost::json::object& options);

// "prometheus.remote_write." and the name with "-" as "_".
std::string remote_write_component_id(std::string_view name);

// The component key of a route's output for an agent kind, or nothing when
// the kind has no output components or the plugin does not name an output.
std::optional<std::string> output_component_id(core::AgentKind kind, std::string_view route_name,
                                               const boost::json::object& output);

// "{kind}/{name}" with the file and the precedence (layers only).
Origin make_origin(std::string_view kind_word, std::string_view name, std::string_view file,
                   std::optional<std::int64_t> precedence);

}  // namespace td::spec
