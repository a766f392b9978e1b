#pragma once
// Merging a change set: the request, its audit trail, its events and its
// answer. The merge itself (the checks that decide whether it may happen
// and the writes that make the new revision) is the controllers' merge
// workflow, which `serve` hands to the application state as a
// MergeService; without one the route is not offered.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/http/router.hpp"
#include "td-api/mgmt/change_sets/errors.hpp"
#include "td-api/views/rollouts.hpp"
#include "td-core/api/change_sets.hpp"
#include "td-core/record/describe.hpp"
#include "td-store/rollouts.hpp"
#include "td-store/spec_change_sets.hpp"

namespace td::api::mgmt::change_sets {

// What a merge did, for the audit trail, the events and the answer.
struct MergeResult {
  std::int64_t revision = 0;
  std::vector<store::RolloutRecord> rollouts;  // in creation order
  // (secret name, version) in secret-name order.
  std::vector<std::pair<std::string, std::int32_t>> committed_secrets;
  std::vector<std::string> discarded_secret_values;
};

// Runs the merge in the request's transaction; commits nothing.
class MergeService {
 public:
  virtual ~MergeService() = default;
  virtual ChangeSetResult<MergeResult> merge(store::Tx& tx, const auth::TenantAuth& auth,
                                             const store::ChangeSetRecord& change_set,
                                             std::string_view digest, bool start_rollout) const = 0;
  // The merge's own check of the change set's overlay on its base, made
  // now against the current inventory, and then the caller's rights to
  // what it changes (every changed file, every Secret, every host whose
  // agents it reaches). The check's findings are not looked at. Submit
  // asks this before it puts a change set up for review.
  virtual ChangeSetResult<void> authorize_change(store::Tx& tx, const auth::TenantAuth& auth,
                                                 const store::ChangeSetRecord& change_set) const = 0;
};

struct Merged {
  std::int64_t revision = 0;
  std::vector<views::RolloutView> rollouts;
  static constexpr auto describe() {
    using core::field;
    return core::record<Merged>("Merged", {}, field("revision", &Merged::revision),
                                field("rollouts", &Merged::rollouts));
  }
};

common::HandlerAnswer merge_change_set(auth::TenantAuth& auth, const MergeService& service,
                                       std::string_view ref, const td::api::MergeBody& body);

// POST /api/v1/change-sets/{id}/merge, when the state holds a merge service.
void add_merge_route(http::Router& router, const std::shared_ptr<state::AppState>& state);

}  // namespace td::api::mgmt::change_sets
