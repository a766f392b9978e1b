/*
 * Declares three checks that take one object each and return nothing: problems are appended to
 * `out`, so a caller that needs a verdict compares its size before and after.
 */
#pragma once
// Single-object rules of Pipeline, Placement and RolloutPolicy objects.

#include <string_view>

#include "td-spec/check/rules_common.hpp"
#include "td-spec/objects/pipeline.hpp"
#include "td-spec/objects/placement.hpp"
#include "td-spec/objects/policy.hpp"

namespace td::spec {

void check_pipeline_object(std::string_view file, const Pipeline& pipeline, Diagnostics& out);
void check_placement_object(std::string_view file, const Placement& placement, Diagnostics& out);
void check_rollout_policy_object(std::string_view file, const RolloutPolicy& policy,
                                 Diagnostics& out);

}  // namespace td::spec
