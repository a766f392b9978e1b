#pragma once
// The members of a directory connection's synced teams: each team holds
// exactly the linked people of its group, and the people found there who
// have no user yet wait as pending members until they are linked.

#include <map>
#include <string>
#include <vector>

#include "td-core/uuid.hpp"
#include "td-store/pg/db.hpp"

namespace td::store {

// Entry id -> DN of the entries a run found in one team's group.
using DirectoryMembers = std::map<std::string, std::string>;

// The users linked to the member entries, ascending, each once.
std::vector<Uuid> collect_linked_user_ids(const DirectoryMembers& members,
                                          const std::map<std::string, Uuid>& links);

// On the caller's transaction: adds the linked members the team lacks,
// removes every member whose entry is not in the group (whoever added
// them), and replaces the team's pending members with the unlinked
// entries. The first failing statement ends it.
StoreResult<void> sync_directory_team_members(Tx& tx, const Uuid& tenant_id,
                                              const Uuid& connection_id, const Uuid& team_id,
                                              const DirectoryMembers& members);

}  // namespace td::store
