// The bulk liveness write against the database: one statement for agents
// of several tenants, the time never moving backwards, the address kept
// when none is given.

#include "td-store/liveness.hpp"

#include <gtest/gtest.h>

#include "testing/store_fixture.hpp"

namespace td::store {
namespace {

using namespace std::chrono_literals;
using td::testing::ok;

// A fixed base time: the cases are offsets from it, so no result depends on the clock.
const Timestamp t0 = *core::parse_rfc3339("2025-03-01T10:00:00Z");

// Agents are spread over two tenants, so one batch has to reach both.
class LivenessWrite : public td::testing::StoreTest {
 protected:
  void SetUp() override {
    open_store();
    tenant_a_ = make_tenant("alpha");
    tenant_b_ = make_tenant("beta");
  }

  struct Seen {
    std::optional<Timestamp> at;
    std::optional<std::string> ip;
  };
  Seen stored(const Uuid& agent) {
    return ok(platform([&](Tx& tx) -> StoreResult<Seen> {
      auto at = tx.query_value<std::optional<Timestamp>>(
          "SELECT last_seen_at FROM agent_instance WHERE id = $1", agent);
      if (!at) return store_fail(std::move(at.error()));
      // host() drops the netmask, so masklen is added to show that a single host was stored, /32
      // or /128. A NULL address makes the whole text NULL and gives an empty optional.
      auto ip = tx.query_value<std::optional<std::string>>(
          "SELECT host(last_source_ip) || '/' || masklen(last_source_ip) FROM agent_instance "
          "WHERE id = $1",
          agent);
      if (!ip) return store_fail(std::move(ip.error()));
      return Seen{*at, *ip};
    }));
  }

  std::int64_t write(const std::vector<AgentSeen>& seen) {
    return ok(platform([&](Tx& tx) { return write_agent_liveness(tx, seen); }));
  }

  Uuid tenant_a_, tenant_b_;
};

TEST_F(LivenessWrite, EachRowFollowsTheGreaterOfItsTimeAndTheBatchTime) {
  struct Case {
    const char* name;
    std::optional<Timestamp> stored_at;
    std::optional<std::string> stored_ip;
    Timestamp batch_at;
    std::optional<std::string> batch_ip;
    Timestamp want_at;
    std::optional<std::string> want_ip;
  };
  // Time and address follow different rules: in the third case the stored time is later and stays,
  // yet the address still changes to the one in the batch.
  const std::vector<Case> cases = {
      {"never seen: the batch time", {}, {}, t0, "192.0.2.1", t0, "192.0.2.1/32"},
      {"an earlier time moves on", t0, "192.0.2.1", t0 + 5s, "192.0.2.9", t0 + 5s, "192.0.2.9/32"},
      {"a later stored time stays", t0 + 1h, "192.0.2.1", t0, "192.0.2.9", t0 + 1h, "192.0.2.9/32"},
      {"no address keeps the stored one", t0, "192.0.2.1", t0 + 1s, {}, t0 + 1s, "192.0.2.1/32"},
      {"an IPv6 address as a single host", {}, {}, t0, "2001:db8::7", t0, "2001:db8::7/128"},
  };
  std::vector<Uuid> agents;
  std::vector<AgentSeen> batch;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Even cases belong to alpha and odd ones to beta.
    const Uuid agent = make_agent(i % 2 ? tenant_b_ : tenant_a_, "host-" + std::to_string(i));
    agents.push_back(agent);
    // Cases without a stored time keep the row as make_agent left it.
    if (c.stored_at)
      sql("UPDATE agent_instance SET last_seen_at = $2, last_source_ip = $3::inet WHERE id = $1",
          agent, *c.stored_at, c.stored_ip);
    // Stays empty when the case has no batch address, which tells the write to keep the stored
    // one.
    std::optional<InetAddress> ip;
    if (c.batch_ip) ip = InetAddress::parse(*c.batch_ip);
    batch.push_back({agent, c.batch_at, ip});
  }
  batch.push_back({Uuid::v7(), t0, std::nullopt});  // no such agent: ignored
  // Six entries go in and five rows are updated: the unknown id is not counted.
  EXPECT_EQ(write(batch), static_cast<std::int64_t>(cases.size()));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto seen = stored(agents[i]);
    EXPECT_EQ(seen.at, cases[i].want_at);
    EXPECT_EQ(seen.ip, cases[i].want_ip);
  }
}

// The function returns 0 before it builds any statement.
TEST_F(LivenessWrite, AnEmptyBatchRunsNoStatement) { EXPECT_EQ(write({}), 0); }

}  // namespace
}  // namespace td::store
