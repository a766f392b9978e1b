/*
 * Checks the type filter on plain records, then the joined list against stored actions and
 * bundles. The fixture creates one agent, and its helpers insert rows at chosen seconds so that
 * the expected order is fixed. The cases cover the ways a request and a bundle combine, the exact
 * JSON of a finished item, and the limit on how many actions are looked at.
 */
#include "td-api/views/diagnostics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "td-core/enum_text.hpp"
#include "td-core/record/core.hpp"
#include "testing/result_matchers.hpp"
#include "testing/store_views.hpp"

namespace td::api::views {
namespace {

using core::Uuid;
using testing::ok;

// The lower-case spelling must be dropped, which shows that the comparison is exact. Of the five
// actions, those at positions 1 and 3 remain.
TEST(KeepDiagnosticsRequests, OnlyTheExactTypeInOrder) {
  std::vector<store::AgentAction> actions(5);
  const std::vector<std::string> types = {"UPGRADE", "REQUEST_DIAGNOSTICS", "SETTINGS",
                                          "REQUEST_DIAGNOSTICS", "request_diagnostics"};
  for (std::size_t i = 0; i < actions.size(); ++i) {
    actions[i].id = Uuid::v7();
    actions[i].type = types[i];
  }
  auto kept = keep_diagnostics_requests(actions);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, actions[1].id);
  EXPECT_EQ(kept[1].id, actions[3].id);
}

class DiagnosticsList : public testing::StoreViewsTest {
 protected:
  // The base setup runs first because creating the agent needs its tenant. The commit makes the
  // agent visible to the later transactions.
  void SetUp() override {
    StoreViewsTest::SetUp();
    auto t = tx();
    agent_ = create_agent(t, tenant_, "elastic-agent", "web-1");
    ok(t.commit());
  }
  // The second is an offset from a fixed epoch time, so a larger number means a newer action.
  Uuid action(std::int64_t second, std::string_view type = "REQUEST_DIAGNOSTICS",
              std::optional<std::string> ack_error = std::nullopt,
              std::optional<Uuid> by = std::nullopt) {
    auto id = Uuid::v7();
    sql("INSERT INTO agent_action (id, tenant_id, agent_instance_id, type, data, created_by, "
        "created_at, ack_error) VALUES ($1, $2, $3, $4, '{}', $5, to_timestamp(1700000000 + $6), $7)",
        id, tenant_, agent_, type, by, second, ack_error);
    return id;
  }
  // Every bundle gets a file name and a size, but only the state ready gets a completion time, 100
  // seconds after the base time.
  void bundle(const Uuid& action_id, std::string_view state,
              std::optional<std::string> error = std::nullopt) {
    sql("INSERT INTO agent_diagnostics (id, tenant_id, agent_instance_id, action_id, state, error, "
        "file_name, size, chunk_size, completed_at) VALUES ($1, $2, $3, $4, $5, $6, 'diag.zip', "
        "2048, 1024, CASE WHEN $5 = 'ready' THEN to_timestamp(1700000100) END)",
        Uuid::v7(), tenant_, agent_, action_id, state, error);
  }
  core::api::ItemList<DiagnosticsBundle> list() {
    auto t = tx();
    auto r = list_agent_diagnostics_view(t, tenant_, agent_);
    EXPECT_THAT(r, testing::IsOk());
    // A failed load has already been recorded above, and the empty list lets the test go on
    // without reading a missing value.
    return r ? *r : core::api::ItemList<DiagnosticsBundle>{};
  }
  Uuid agent_;
};

TEST_F(DiagnosticsList, RequestsWithTheirBundlesNewestFirst) {
  const Uuid ann = user("Ann");
  const Uuid ready = action(1, "REQUEST_DIAGNOSTICS", std::nullopt, ann);
  const Uuid refused = action(2, "REQUEST_DIAGNOSTICS", "no space left");
  const Uuid pending = action(3);
  const Uuid upload_failed = action(4, "REQUEST_DIAGNOSTICS", "upload aborted");
  const Uuid upgrade = action(5, "UPGRADE");
  bundle(ready, "ready");
  bundle(upload_failed, "failed");
  bundle(upgrade, "uploading");  // not a diagnostics request: not listed

  auto items = list().items;
  ASSERT_EQ(items.size(), 4u);
  struct Case {
    Uuid action;
    std::string state;
    std::optional<std::string> error;
    bool bundle;
  };
  // Newest first, so the actions of seconds 4, 3, 2 and 1. The first has a bundle without an error
  // of its own and takes the text from the action. The third has no bundle at all, yet its
  // acknowledgement error makes it failed rather than requested.
  const std::vector<Case> cases = {{upload_failed, "failed", "upload aborted", true},
                                   {pending, "requested", std::nullopt, false},
                                   {refused, "failed", "no space left", false},
                                   {ready, "ready", std::nullopt, true}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(items[i].action_id, cases[i].action) << i;
    EXPECT_EQ(core::enum_text(items[i].state), cases[i].state) << i;
    EXPECT_EQ(items[i].error, cases[i].error) << i;
    EXPECT_EQ(items[i].file_name.has_value(), cases[i].bundle) << i;
    EXPECT_EQ(items[i].size.has_value(), cases[i].bundle) << i;
  }
  // The last item is the only one with a requester and a completion time, so it shows the full
  // form. Its unset error is written as null.
  EXPECT_EQ(core::to_json(items[3]),
            "{\"action_id\":\"" + ready.to_string() +
                "\",\"state\":\"ready\",\"requested_by\":{"
                "\"id\":\"" +
                ann.to_string() +
                "\",\"kind\":\"human\",\"display_name\":\"Ann\"},"
                "\"requested_at\":\"" +
                core::format_rfc3339(at(1)) +
                "\",\"file_name\":\"diag.zip\",\"size\":2048,\"completed_at\":\"" +
                core::format_rfc3339(at(100)) + "\",\"error\":null}");
  // An action stored without a creator has no requester, rather than a placeholder actor.
  EXPECT_EQ(items[1].requested_by, std::nullopt);
}

TEST_F(DiagnosticsList, NoRequestsAndRequestsBeyondTheWindow) {
  EXPECT_EQ(core::to_json(list()), "{\"items\":[]}");
  const Uuid old = action(0);
  bundle(old, "ready");
  // Adds exactly as many newer actions as the window holds, from 2 to 501 seconds after the base
  // time. The request at second 0 is then the 501st newest and drops out, although its bundle is
  // ready.
  sql("INSERT INTO agent_action (id, tenant_id, agent_instance_id, type, data, created_at) "
      "SELECT gen_random_uuid(), $1, $2, 'SETTINGS', '{}', to_timestamp(1700000001 + g) "
      "FROM generate_series(1, $3) g",
      tenant_, agent_, kDiagnosticsActionWindow);
  EXPECT_EQ(list().items.size(), 0u);
}

}  // namespace
}  // namespace td::api::views
