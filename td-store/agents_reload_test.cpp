/*
 * Runs the failed-reload mark over a table of starting states and compares the visible row
 * afterwards, so a stray change to the applied columns shows up as well as a wrong sync. The cases
 * share one host and one uncommitted transaction, but each gets its own agent, which is marked
 * twice and must look the same after the second call.
 */
#include "td-store/agents_reload.hpp"

#include <gtest/gtest.h>

#include <string>

#include "td-core/encoding.hpp"
#include "td-store/artifacts.hpp"
#include "testing/store_agents.hpp"

namespace td::store {
namespace {

using td::testing::ok;
using td::testing::StoreAgentsTest;
using td::testing::tenant_a;

class AgentReloadRows : public StoreAgentsTest {
 protected:
  Bytes artifact(Tx& t, std::string_view content) {
    auto digest = ok(insert_artifact(t, tenant_a, core::AgentKind::alloy, content, {}));
    return Bytes(digest.begin(), digest.end());
  }

  // Flattens the row into one string: sync, reason, applied artifact in hex, applied revision, and
  // whether applied_at is set. The coalesce calls matter because joining a NULL with || would turn
  // the whole string into NULL.
  std::string row(Tx& t, const AgentInstance& a) {
    return ok(t.query_value<std::string>(
        "SELECT sync::text || ' ' || coalesce(sync_reason, '-') || ' ' || "
        "coalesce(encode(applied_artifact, 'hex'), 'none') || ' ' || "
        "coalesce(applied_revision_id::text, '-') || ' ' || (applied_at IS NOT NULL)::text "
        "FROM agent_instance WHERE id = $1",
        a.id));
  }
};

// A failed load leaves the applied configuration applied. An agent that has
// not applied what it should run is out of sync, once.
TEST_F(AgentReloadRows, AFailedLoadMovesOnlyAnAgentBehindItsDesiredConfiguration) {
  auto t = tx();
  auto h = host(t, "edge-1");
  const Bytes one = artifact(t, "// one\n");
  const Bytes two = artifact(t, "// two\n");
  const std::string one_hex = core::hex_encode(one);
  struct Case {
    const char* name;
    const Bytes* desired;
    std::string sync;  // before
    std::string after;
    std::optional<core::Sync> previous;
  };
  // All cases start with the first artifact applied, so its hex must appear in every expected row,
  // including the one that changes.
  const Case cases[] = {
      {"a new one failed, the old one runs", &two, "updating",
       "out_of_sync reload_failed " + one_hex + " - true", core::Sync::updating},
      {"the applied one is the desired one", &one, "in_sync", "in_sync - " + one_hex + " - true",
       std::nullopt},
      {"a render error stays", &two, "render_error", "render_error - " + one_hex + " - true",
       std::nullopt},
      {"nothing desired", nullptr, "updating", "updating - " + one_hex + " - true",
       std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = agent(t, h.id, "alloy", "a-" + std::to_string(++n));
    // A null pointer leaves the optional empty, so desired_artifact is stored as NULL and the
    // mark's IS NOT NULL condition drops the row.
    std::optional<Bytes> desired;
    if (c.desired) desired = *c.desired;
    ok(t.execute("UPDATE agent_instance SET desired_artifact = $2, applied_artifact = $3, "
                 "applied_at = now(), sync = $4::agent_sync WHERE id = $1",
                 a.id, desired, one, c.sync));
    auto mark = ok(mark_agent_reload_failed(t, tenant_a, a.id));
    EXPECT_EQ(row(t, a), c.after);
    EXPECT_EQ(mark.previous_sync, c.previous);
    // Marked again, nothing changes.
    auto again = ok(mark_agent_reload_failed(t, tenant_a, a.id));
    EXPECT_FALSE(again.previous_sync.has_value());
    EXPECT_EQ(row(t, a), c.after);
  }
}

}  // namespace
}  // namespace td::store
