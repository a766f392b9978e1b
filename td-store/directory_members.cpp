/*
 * Brings a team's stored membership in line with a directory group by comparing two sorted id
 * lists and writing just the differences. The connection's links split the found entries: a linked
 * entry counts towards the team's rows, an unlinked one becomes a pending row. Nothing here
 * commits or rolls back, so after an error the caller must abandon the transaction.
 */
#include "td-store/directory_members.hpp"

#include <algorithm>
#include <iterator>
#include <set>

#include "td-store/connections.hpp"
#include "td-store/identity.hpp"

namespace td::store {

std::vector<Uuid> collect_linked_user_ids(const DirectoryMembers& members,
                                          const std::map<std::string, Uuid>& links) {
  // Two entries may link to one user; the set keeps that user once and yields the ascending order
  // the comparison below depends on.
  std::set<Uuid> users;
  for (const auto& [entry, dn] : members)
    if (auto it = links.find(entry); it != links.end()) users.insert(it->second);
  return {users.begin(), users.end()};
}

StoreResult<void> sync_directory_team_members(Tx& tx, const Uuid& tenant_id,
                                              const Uuid& connection_id, const Uuid& team_id,
                                              const DirectoryMembers& members) {
  auto links = list_directory_links(tx, tenant_id, connection_id);
  if (!links) return store_fail(std::move(links.error()));
  const std::vector<Uuid> desired = collect_linked_user_ids(members, *links);
  auto current = list_team_member_ids(tx, tenant_id, team_id);
  if (!current) return store_fail(std::move(current.error()));
  std::vector<Uuid> have = *current;
  // set_difference needs both inputs sorted the same way, and the query's order is not relied on.
  std::sort(have.begin(), have.end());

  std::vector<Uuid> added;
  std::vector<Uuid> removed;
  // With desired {1, 2, 4} and have {2, 3}, added becomes {1, 4} and removed {3}; user 2 is not
  // touched.
  std::set_difference(desired.begin(), desired.end(), have.begin(), have.end(),
                      std::back_inserter(added));
  std::set_difference(have.begin(), have.end(), desired.begin(), desired.end(),
                      std::back_inserter(removed));
  for (const auto& user : added) {
    auto done = tx.execute(
        "INSERT INTO team_member (tenant_id, team_id, user_id) VALUES ($1, $2, $3) ON CONFLICT "
        "DO NOTHING",
        tenant_id, team_id, user);
    if (!done) return store_fail(std::move(done.error()));
  }
  for (const auto& user : removed) {
    auto done = tx.execute(
        "DELETE FROM team_member WHERE tenant_id = $1 AND team_id = $2 AND user_id = $3",
        tenant_id, team_id, user);
    if (!done) return store_fail(std::move(done.error()));
  }
  auto dropped = tx.execute(
      "DELETE FROM directory_pending_member WHERE tenant_id = $1 AND team_id = $2", tenant_id,
      team_id);
  if (!dropped) return store_fail(std::move(dropped.error()));

  // Parallel arrays: UNNEST pairs them by position, so each entry must be pushed together with its
  // DN. Two empty arrays insert no rows.
  std::vector<std::string> entries;
  std::vector<std::string> dns;
  for (const auto& [entry, dn] : members) {
    if (links->contains(entry)) continue;
    entries.push_back(entry);
    dns.push_back(dn);
  }
  auto pending = tx.execute(
      "INSERT INTO directory_pending_member (tenant_id, connection_id, entry_id, team_id, dn)\n"
      "         SELECT $1, $2, e, $3, d FROM UNNEST($4::text[], $5::text[]) AS x(e, d)",
      tenant_id, connection_id, team_id, entries, dns);
  if (!pending) return store_fail(std::move(pending.error()));
  return {};
}

}  // namespace td::store
