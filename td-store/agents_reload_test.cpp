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

  std::string row(Tx& t, const AgentInstance& a) {
    return ok(t.query_value<std::string>(
        "SELECT sync::text || ' ' || coalesce(sync_reason, '-') || ' ' || "
        "coalesce(encode(applied_artifact, 'hex'), 'none') || ' ' || "
        "coalesce(applied_revision_id::text, '-') || ' ' || (applied_at IS NOT NULL)::text "
        "FROM agent_instance WHERE id = $1",
        a.id));
  }
};

// A failed load of the applied configuration leaves nothing applied; one
// of another leaves the applied one running. Either way an agent that has
// not applied what it should run is out of sync, once.
TEST_F(AgentReloadRows, AFailedLoadSaysWhatTheAgentRuns) {
  auto t = tx();
  auto h = host(t, "edge-1");
  const Bytes one = artifact(t, "// one\n");
  const Bytes two = artifact(t, "// two\n");
  const std::string one_hex = core::hex_encode(one);
  struct Case {
    const char* name;
    const Bytes* desired;
    const Bytes* applied;
    std::optional<Bytes> failed;
    std::string sync;  // before
    std::string after;
    std::optional<core::Sync> previous;
    bool cleared;
  };
  const Case cases[] = {
      {"the applied one failed (a restart)", &one, &one, one, "in_sync",
       "out_of_sync reload_failed none - false", core::Sync::in_sync, true},
      {"a new one failed, the old one runs", &two, &one, two, "updating",
       "out_of_sync reload_failed " + one_hex + " - true", core::Sync::updating, false},
      {"no configuration named", &one, &one, std::nullopt, "in_sync",
       "in_sync - " + one_hex + " - true", std::nullopt, false},
      {"a render error stays, the applied one goes", &one, &one, one, "render_error",
       "render_error - none - false", std::nullopt, true},
      {"nothing desired", nullptr, &one, two, "updating", "updating - " + one_hex + " - true",
       std::nullopt, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = agent(t, h.id, "alloy", "a-" + std::to_string(++n));
    std::optional<Bytes> desired;
    if (c.desired) desired = *c.desired;
    ok(t.execute("UPDATE agent_instance SET desired_artifact = $2, applied_artifact = $3, "
                 "applied_at = now(), sync = $4::agent_sync WHERE id = $1",
                 a.id, desired, *c.applied, c.sync));
    auto mark = ok(mark_agent_reload_failed(t, tenant_a, a.id, c.failed));
    EXPECT_EQ(row(t, a), c.after);
    EXPECT_EQ(mark.previous_sync, c.previous);
    EXPECT_EQ(mark.cleared_applied.has_value(), c.cleared);
    if (c.cleared) EXPECT_EQ(*mark.cleared_applied, *c.applied);
    // Marked again, nothing changes.
    auto again = ok(mark_agent_reload_failed(t, tenant_a, a.id, c.failed));
    EXPECT_FALSE(again.previous_sync.has_value());
    EXPECT_FALSE(again.cleared_applied.has_value());
    EXPECT_EQ(row(t, a), c.after);
  }
}

}  // namespace
}  // namespace td::store
