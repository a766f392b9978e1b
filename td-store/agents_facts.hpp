#pragma once
// Reported facts of many agents written together: what a heartbeat that
// changes nothing but its facts writes, for a whole group of heartbeats in
// one statement.

#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "td-store/pg/db.hpp"

namespace td::store {

struct ReportedFacts {
  Uuid tenant_id;
  Uuid agent_id;
  boost::json::object members;
  Timestamp seen_at{};
  std::optional<InetAddress> source;  // none keeps the stored one
};

// A host whose name a report spells in another letter case.
struct HostRespelling {
  Uuid tenant_id;
  Uuid host_id;
  std::string name;

  friend bool operator==(const HostRespelling&, const HostRespelling&) = default;
};

// For each report, as merge_reported_facts_at_commit does for one: the
// members set on the stored facts and the sighting recorded (last_seen_at
// never moves backwards). Reports of one agent (and tenant) are merged
// first (later members win, the latest sighting counts). The agent rows
// are locked in id order before any is written, and no host row is
// touched: a writer that takes hosts before agents (an enrollment) or
// agents one at a time before their host (a full heartbeat) never waits
// on a group that waits on it, nor do two groups on each other. One
// statement sent with the transaction's COMMIT in its round trip; the
// transaction is finished either way. Answers the hosts a "hostname"
// member spells differently only in letter case, for respell_hosts to
// write once the group has committed. Run on a platform transaction.
StoreResult<std::vector<HostRespelling>> write_reported_facts_and_commit(
    Tx& tx, const std::vector<ReportedFacts>& reports);

// Renames each host to its new spelling (and its host.name label) where
// its name still differs from it only in letter case, locking the hosts in
// id order. Run on a platform transaction holding no agent row.
StoreResult<void> respell_hosts(Tx& tx, const std::vector<HostRespelling>& hosts);

}  // namespace td::store
