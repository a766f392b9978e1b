#pragma once
// What a directory run reads: the members of every mapped team's group
// and, with an inventory section, the host records of the computers.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "td-core/api/connections.hpp"
#include "td-store/directory_members.hpp"
#include "td-store/identity.hpp"

#include "td-api/connections/directory/access.hpp"

namespace td::api::connections {

struct DirectoryRead {
  // Team slug -> members; every mapped slug has a key.
  std::map<std::string, store::DirectoryMembers> membership;
  // None without an inventory section.
  std::optional<std::vector<InputRecord>> records;
  // Values of the computers that could not be kept (a host name or a
  // label value holding U+0000), in the order read: problems of the run.
  std::vector<RecordProblem> problems;
};

// Team id -> members.
using TeamMembership = std::map<core::Uuid, store::DirectoryMembers>;

// Blocking: opens the directory as its service account and reads it; no
// transaction is held while the directory is asked. Refusals: those of
// `open_directory_access`, and the directory's failures as
// `directory_error_to_api` answers them.
td::Result<DirectoryRead, ApiError> read_directory(const state::AppState& state,
                                                   const core::Uuid& tenant,
                                                   const store::ConnectionRecord& row);

// The read's membership by team id; slugs that name no team are dropped.
TeamMembership key_membership_by_team_id(const std::map<std::string, store::DirectoryMembers>& by_slug,
                                         std::span<const store::TeamRecord> teams);

}  // namespace td::api::connections
