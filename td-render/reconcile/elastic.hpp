#pragma once
// What the reconcile pass reads back from a rendered Elastic Agent policy:
// the upgrade it asks for, compared with the version the agent reports.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "td-elastic/policy.hpp"

namespace td::render {

// The policy's whole "upgrade" member when its "version" is a text; none
// otherwise, also for text that is not a JSON object.
using elastic::read_elastic_policy_upgrade_version;

// Both present, both readable as versions (leniently), and equal in every
// part, build metadata included.
bool agent_versions_equal(const std::optional<std::string>& a, const std::optional<std::string>& b);

}  // namespace td::render
