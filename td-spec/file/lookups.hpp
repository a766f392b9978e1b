#pragma once
// Small lookups over parsed spec data that other modules share.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/types/agent_kind.hpp"
#include "td-spec/objects/tree.hpp"

namespace td::spec {

// The projectedLabels of the Settings object of `kind`; empty when the tree
// has none, and always empty for taldrin-agent.
std::vector<std::string> projected_labels_for_agent_kind(const SpecTree& tree,
                                                         core::AgentKind kind);

// True when some string of some grant entry's `names` array, lowered to
// ASCII lower case and read as a glob, matches `name` (taken unchanged).
// Entries without a `names` array, elements that are not strings and
// patterns that do not compile contribute nothing.
bool grant_names_match(std::span<const boost::json::value> grants, std::string_view name);

}  // namespace td::spec
