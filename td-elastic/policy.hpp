#pragma once
// Reading a stored Elastic Agent policy back: shown with its secrets drawn
// as labels, handed to an agent over Fleet with its secrets filled in, its
// inputs as plugin instances for the catalog checks, its upgrade request,
// and its topology. Nothing here writes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/result.hpp"
#include "td-lscl/topology.hpp"
#include "td-spec/check/render_instance.hpp"

namespace td::elastic {

// A secret's text for a name and version, or nothing when it cannot be
// given.
using SecretResolver =
    std::function<std::optional<std::string>(std::string_view name, std::int32_t version)>;

// "<secret:{name}@v{version}>": what previews show in place of a value.
std::optional<std::string> display_secret(std::string_view name, std::int32_t version);

// Replaces the marker objects in place, walking members and elements in
// order; the first failure ("bad placeholder", "secret {} not delivered")
// stops the walk and leaves the rest as it was.
td::Result<void, std::string> resolve_secret_markers(boost::json::value& value,
                                                     const SecretResolver& resolver);

// The stored policy with every marker drawn as its label, in the policy's
// pretty form; a text that is not JSON is served as "null".
std::string elastic_serve_text(std::string_view text);

// The whole policy as one record, then one record per input.
td::Result<std::vector<spec::RenderInstance>, std::string> elastic_read_instances(
    std::string_view text, std::string_view agent_version);

// The policy as Fleet sends it: secrets filled, the upgrade request taken
// out (Fleet sends upgrades as actions of their own), "id" and "revision"
// set.
td::Result<boost::json::value, std::string> prepare_fleet_policy(std::string_view text,
                                                                 std::string_view policy_id,
                                                                 std::int64_t revision,
                                                                 const SecretResolver& resolver);

// The policy's "upgrade" object when it names a version.
std::optional<boost::json::value> read_elastic_policy_upgrade_version(std::string_view text);

// Outputs, then inputs, as components; an edge from each input to its
// output. A per-output copy of an input points at the component it came
// from.
td::Result<lscl::PipelineTopology, std::string> elastic_policy_topology(std::string_view text);

}  // namespace td::elastic
