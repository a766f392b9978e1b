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

// For each report, as merge_reported_facts_at_commit does for one: the
// members set on the stored facts, the sighting recorded (last_seen_at
// never moves backwards), and a "hostname" member that differs from the
// host's name only in letter case respelling the host. Reports of one
// agent (and tenant) are merged first (later members win, the latest sighting counts);
// rows are visited in agent id order. One statement, sent with the
// transaction's COMMIT in its round trip (its failure fails the commit).
// Run on a platform transaction.
StoreResult<void> write_reported_facts(Tx& tx, const std::vector<ReportedFacts>& reports);

}  // namespace td::store
