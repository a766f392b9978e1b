#pragma once
// The membership part of a directory run's effect, the payload a held run
// keeps (the directory's answer, not the changes), and the apply of a held
// run against the links and members as they are when it is applied.

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "td-api/connections/directory/read.hpp"
#include "td-api/connections/driver.hpp"
#include "td-api/connections/inventory/plan.hpp"

namespace td::api::connections {

inline constexpr std::size_t MEMBER_CHANGES_KEPT = 100;

struct DirectoryPlan {
  Effect effect;
  // With records: their plan and the connection's label keys it used.
  std::optional<InventoryPlan> inventory;
  std::vector<std::string> label_keys;
};

// Reads only. Per team in ascending id: linked members the team lacks are
// "added", members whose entry is not in the group "removed" (each in
// ascending user id), unlinked member entries pending.
ApiResult<DirectoryPlan> plan_directory_run(state::AppState& state, store::Tx& tx,
                                            const core::Uuid& tenant_id,
                                            const store::ConnectionRecord& connection,
                                            const TeamMembership& membership,
                                            const std::optional<std::vector<InputRecord>>& records,
                                            std::span<const RecordProblem> read_problems = {});

// {"membership": {team id: {entry id: DN}}, "records": [...] or null}.
boost::json::value directory_run_payload(const TeamMembership& membership,
                                         const std::optional<std::vector<InputRecord>>& records);

// An object whose keys are UUID texts and whose values are objects of
// texts; the first fault is the message.
td::Result<TeamMembership, std::string> read_membership_payload(const boost::json::value& value);
// An array of records.
td::Result<std::vector<InputRecord>, std::string> read_records_payload(
    const boost::json::value& value);

// The writes of an applied run on the caller's transaction: every team's
// members, then the hosts.
ApiResult<void> apply_directory_plan(store::Tx& tx, const core::Uuid& tenant_id,
                                     const store::ConnectionRecord& connection,
                                     const TeamMembership& membership, DirectoryPlan plan);

// A held run's payload planned again and, once the caller accepts the
// effect, applied. A payload that does not read is 500 "internal", its
// reason logged.
ApiResult<Effect> apply_held_directory_run(state::AppState& state, store::Tx& tx,
                                           const core::Uuid& tenant_id,
                                           const store::ConnectionRecord& connection,
                                           const store::ConnectionRunRecord& held,
                                           const RunAcceptance& accept);

}  // namespace td::api::connections
