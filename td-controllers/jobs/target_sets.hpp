#pragma once
// Target sets computed from the inventory: a `Targets` object whose source
// selects hosts by their labels gets a new version whenever the matching
// hosts give other targets. Sets fed by connections are left to their
// runs.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "td-controllers/context.hpp"
#include "td-spec/objects/placement.hpp"
#include "td-store/targets.hpp"

namespace td::controllers {

struct HostTargets {
  std::vector<store::Endpoint> targets;  // by key
  std::vector<std::string> warnings;     // hosts left out, conflicting duplicates
};

// A host's labels (the JSON object of `host.labels`) into targets.
HostTargets build_host_targets(const spec::Targets& set,
                               const std::vector<boost::json::value>& host_labels);

// Blocking: one transaction for the tenant's host-derived sets.
Result<void> refresh_host_target_sets_now(ControllerContext& context, const Uuid& tenant);

boost::asio::awaitable<Result<void>> refresh_host_target_sets(ControllerContext& context,
                                                              const Uuid& tenant);

}  // namespace td::controllers
