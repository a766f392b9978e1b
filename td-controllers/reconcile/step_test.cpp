/*
 * Runs reconcile passes against a PostgreSQL test tenant and checks what they leave in agents,
 * stored artifacts, status events, agent actions, class defaults and notifications. A test commits
 * its input rows, calls `pass()`, or `reconcile_tenant` directly where an error is expected, and
 * reads the result back through helpers that open transactions of their own. The base fixture owns
 * the tree cache, key memo and renderer table that its options point to, so several passes in one
 * test share them while tests stay apart. Stub renderers, steered between passes, stand in for the
 * real ones except in the connector test. The two derived fixtures run the base `SetUp` first and
 * then add Elastic Agent or Telegraf rows to the same tenant.
 */
#include "td-controllers/reconcile/step.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "td-core/encoding.hpp"
#include "td-store/artifacts.hpp"

#include "testing/result_matchers.hpp"
#include "testing/spec_rows.hpp"
#include "testing/store_agents.hpp"
#include "testing/store_spec.hpp"
#include "testing/test_renderers.hpp"

namespace td::controllers {
namespace {

using td::testing::IsErr;
using td::testing::ok;
using td::testing::spec_file_text;
using td::testing::SpecRow;

// Writes the composed instance keys; fails while told to.
class ListingRenderer : public td::testing::ComposingRenderer {
 public:
  // `render` is const and may run on a render thread, so the switch is atomic and sits behind a
  // pointer the test keeps hold of. It is read at each rendering, so a flip takes effect with the
  // next pass.
  std::shared_ptr<std::atomic<bool>> failing = std::make_shared<std::atomic<bool>>(false);

  // On success the text depends on the configuration alone. Two agents with different contexts can
  // therefore count as two renderings and still get equal text, so tests about contexts count
  // renderings instead of comparing artifacts.
  spec::RenderOutcome render(const spec::EffectiveConfig& config, const spec::AgentRenderContext&,
                             const spec::SecretVersions&) const override {
    // Two findings, not one, so that a test can check both how their messages are joined and that
    // their order is kept.
    if (*failing) {
      core::Diagnostic a, b;
      a.code = "test.one";
      a.message = "first problem";
      b.code = "test.two";
      b.message = "second problem";
      return std::unexpected(render::Diagnostics{a, b});
    }
    return td::testing::instance_key_lines(config);
  }
};

// Builds a Vector layer with an empty selector and a single instance, so adding one visibly
// changes the key listing. `from` is the first revision that holds the file; without `to` it stays
// valid in later ones. The instance name is quoted in the table header because it contains dots,
// which TOML would otherwise read as nested tables.
SpecRow layer_row(std::string name, std::string instance, std::int64_t from,
                  std::optional<std::int64_t> to = {}) {
  return SpecRow{"Layer",
                 name,
                 "layers/" + name + ".toml",
                 spec_file_text("Layer", name,
                                "agentKind = \"vector\"\nprecedence = 1\nselector = {}\n"
                                "[spec.instances.\"" +
                                    instance + "\".options]\nuri = \"http://x\"\n"),
                 from,
                 to,
                 "vector"};
}

// Snapshot of one agent's row. The fields stand in the order of the SELECT in `row()`, which fills
// them by position, so a new column has to be added in both places.
struct AgentRow {
  std::optional<std::int64_t> desired_revision;
  std::optional<std::string> desired_artifact;  // hex
  std::optional<std::string> desired_since;
  std::string sync;
  std::optional<std::string> sync_reason;
  std::optional<std::int64_t> applied_revision;
  std::vector<std::string> flags;
  // PostgreSQL's id of the transaction that wrote this row version. An UPDATE changes it even when
  // it sets the same values, so an equal xmin proves that the row was not written.
  std::string xmin;
};

// Four Vector agents on four hosts: two that get renderings, one quarantined and one too old. That
// is why most summaries below start with 4 loaded agents but count at most 2 changed ones.
class ReconcileStepTest : public td::testing::StoreTenantTest {
 protected:
  void SetUp() override {
    StoreTenantTest::SetUp();
    table_.set(core::AgentKind::vector, renderer_);
    // Own cache and key memo instead of the process-wide defaults: nothing kept by one test can
    // reach another, yet passes within a test do share them.
    options_.trees = &cache_;
    options_.keys = &keys_;
    options_.renderers = &table_;
    options_.agent_base_url = "https://agents.example";
    options_.render_threads = 3;
    auto t = tx();
    // Revisions up to 4 exist from the start, while the layer begins at 2. Tests can move a
    // release or pin an agent to 3 or 4 without adding revisions first.
    td::testing::add_spec_revisions(t, tenant_, 4);
    td::testing::put_spec_row(t, tenant_, layer_row("base", "sinks.http.out", 2));
    // No filter on the agent kind: each release row of the tenant moves to 2, the Telegraf one
    // included, which the class default tests rely on.
    ok(t.execute("UPDATE release SET revision_id = 2 WHERE tenant_id = $1", tenant_));
    a_ = create_agent(t, tenant_, "vector", "host-a");
    b_ = create_agent(t, tenant_, "vector", "host-b");
    quarantined_ = create_agent(t, tenant_, "vector", "host-q");
    old_ = create_agent(t, tenant_, "vector", "host-o");
    ok(t.execute(
        "UPDATE agent_instance SET quarantined_at = now(), quarantine_reason = 'test' WHERE id = $1",
        quarantined_));
    // Below what the reconcile step supports; the first test expects `unsupported_version` for it.
    ok(t.execute("UPDATE agent_instance SET version = '0.50.0' WHERE id = $1", old_));
    // The pass works in a transaction of its own and sees nothing of this one until it is
    // committed. The same holds for each block below that prepares rows.
    ok(t.commit());
  }

  ReconcileSummary pass() { return ok(reconcile_tenant(pool(), tenant_, options_), "pass"); }

  // Reads in a fresh transaction, so it shows what the last pass committed. Calls before and after
  // a pass give independent snapshots.
  AgentRow row(const Uuid& agent) {
    auto t = tx();
    auto r = ok(t.query_one(
        "SELECT desired_revision_id, encode(desired_artifact, 'hex'), desired_since::text, "
        "sync::text, sync_reason, applied_revision_id, flags, xmin::text "
        "FROM agent_instance WHERE id = $1",
        agent));
    return AgentRow{
        ok(r.get<std::optional<std::int64_t>>(0)), ok(r.get<std::optional<std::string>>(1)),
        ok(r.get<std::optional<std::string>>(2)),  ok(r.get<std::string>(3)),
        ok(r.get<std::optional<std::string>>(4)),  ok(r.get<std::optional<std::int64_t>>(5)),
        ok(r.get<std::vector<std::string>>(6)),    ok(r.get<std::string>(7))};
  }

  // "from>to" of every sync event of the agent, oldest first.
  std::vector<std::string> sync_events(const Uuid& agent) {
    auto t = tx();
    // An event may have no earlier value, and in SQL a NULL operand makes the whole concatenation
    // NULL. The coalesce turns such an event into ">updating", say, instead of a NULL that could
    // not be read as a string.
    auto rows =
        ok(t.query("SELECT coalesce(from_value, '') || '>' || to_value FROM agent_status_event "
                   "WHERE agent_instance_id = $1 AND field = 'sync' ORDER BY id",
                   agent));
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(ok(r.get<std::string>(0)));
    return out;
  }

  std::int64_t artifact_count() {
    // Counts the tenant's stored artifacts, not references to them: two agents sharing a rendering
    // add one, and an artifact that no agent wants any more still counts.
    auto t = tx();
    return ok(
        t.query_value<std::int64_t>("SELECT count(*) FROM artifact WHERE tenant_id = $1", tenant_));
  }

  render::SpecTreeCache cache_;
  RenderKeyMemo keys_;
  render::RendererTable table_;
  std::shared_ptr<ListingRenderer> renderer_ = std::make_shared<ListingRenderer>();
  ReconcileOptions options_;
  Uuid a_, b_, quarantined_, old_;
};

TEST_F(ReconcileStepTest, DesiredStateFollowsRenderingsAndUnchangedPassesWriteNothing) {
  // First pass: both agents share one rendering; the quarantined and the
  // too old agents keep their desired state but get their flags.
  EXPECT_EQ(pass(), (ReconcileSummary{4, 1, 2, 0}));
  // Two agents changed but one artifact was stored, since both point to the same rendering.
  EXPECT_EQ(artifact_count(), 1);
  auto a1 = row(a_);
  EXPECT_EQ(a1.desired_revision, 2);
  ASSERT_TRUE(a1.desired_artifact);
  EXPECT_EQ(row(b_).desired_artifact, a1.desired_artifact);
  EXPECT_EQ(a1.sync, "updating");
  EXPECT_EQ(a1.flags, std::vector<std::string>{"catalog_mismatch"});
  EXPECT_FALSE(row(quarantined_).desired_artifact);
  EXPECT_EQ(row(quarantined_).flags, std::vector<std::string>{"catalog_mismatch"});
  EXPECT_FALSE(row(old_).desired_artifact);
  EXPECT_EQ(row(old_).flags, (std::vector<std::string>{"catalog_mismatch", "unsupported_version"}));
  // The agent stands at `updating` without an event; the later moves to and from `render_error`
  // each log one.
  EXPECT_TRUE(sync_events(a_).empty());

  // Nothing changed: no row is written.
  std::vector<std::string> before;
  // The quarantined and the old agent are included because their flags were written by the first
  // pass and must not be written again.
  for (const Uuid& id : {a_, b_, quarantined_, old_}) before.push_back(row(id).xmin);
  // The rendering still counts as 1: kept keys save computing the key, not the entry in this
  // number. What drops to 0 is `changed`.
  EXPECT_EQ(pass(), (ReconcileSummary{4, 1, 0, 0}));
  std::vector<std::string> after;
  for (const Uuid& id : {a_, b_, quarantined_, old_}) after.push_back(row(id).xmin);
  EXPECT_EQ(after, before);

  // The rendering fails: render_error once, with the findings, and the
  // desired artifact and its time are kept.
  *renderer_->failing = true;
  // One failed rendering is shared by two agents, so both `changed` and `render_errors` count 2
  // while `renders` stays 1.
  EXPECT_EQ(pass(), (ReconcileSummary{4, 1, 2, 2}));
  auto a2 = row(a_);
  EXPECT_EQ(a2.sync, "render_error");
  EXPECT_EQ(a2.desired_artifact, a1.desired_artifact);
  EXPECT_EQ(a2.desired_since, a1.desired_since);
  EXPECT_EQ(sync_events(a_), std::vector<std::string>{"updating>render_error"});
  {
    auto t = tx();
    auto detail = ok(t.query_value<std::string>(
        "SELECT detail::text FROM agent_status_event WHERE agent_instance_id = $1", a_));
    auto json = boost::json::parse(detail);
    // The messages are joined with "; " for reading, while the separate findings stay available
    // with their codes under `diagnostics`.
    EXPECT_EQ(json.at("error"), "first problem; second problem");
    EXPECT_EQ(json.at("diagnostics").as_array().size(), 2u);
    EXPECT_EQ(json.at("diagnostics").at(1).at("code"), "test.two");
  }
  // Still failing: counted, but not rewritten.
  EXPECT_EQ(pass(), (ReconcileSummary{4, 1, 0, 2}));
  // The error count is taken afresh in each pass, but the row keeps its xmin and no second event
  // appears, so a lasting failure does not fill the event table.
  EXPECT_EQ(row(a_).xmin, a2.xmin);
  EXPECT_EQ(sync_events(a_).size(), 1u);

  // It renders again, to the kept artifact: back to updating.
  *renderer_->failing = false;
  EXPECT_EQ(pass(), (ReconcileSummary{4, 1, 2, 0}));
  EXPECT_EQ(row(a_).sync, "updating");
  // The artifact is the same as before the failure, so its time is not restarted by the detour
  // through `render_error`.
  EXPECT_EQ(row(a_).desired_since, a1.desired_since);
  EXPECT_EQ(sync_events(a_),
            (std::vector<std::string>{"updating>render_error", "render_error>updating"}));
}

TEST_F(ReconcileStepTest, AnAgentRunningTheArtifactGoesInSyncWhenOnlyTheRevisionMoves) {
  pass();
  const auto artifact = *row(a_).desired_artifact;
  {
    auto t = tx();
    // Plays the agent's part: it reports running exactly the desired artifact, yet is marked out
    // of sync with a reason. The next pass has to clear both by comparing artifacts.
    ok(
        t.execute("UPDATE agent_instance SET applied_artifact = desired_artifact, "
                  "applied_revision_id = 2, sync = 'out_of_sync', sync_reason = 'reload_failed' "
                  "WHERE id = $1",
                  a_));
    // Revision 3 holds the same files: a new revision, the same artifact.
    ok(t.execute("UPDATE release SET revision_id = 3 WHERE tenant_id = $1", tenant_));
    ok(t.commit());
  }
  // Both agents count as changed although nothing new was rendered for them, because moving the
  // desired revision from 2 to 3 is a write too.
  EXPECT_EQ(pass(), (ReconcileSummary{4, 1, 2, 0}));
  auto a = row(a_);
  EXPECT_EQ(a.desired_revision, 3);
  EXPECT_EQ(a.desired_artifact, artifact);
  EXPECT_EQ(a.sync, "in_sync");
  EXPECT_EQ(a.sync_reason, std::nullopt);
  // The applied revision follows as well: the files the agent runs are those of revision 3,
  // although it last reported 2.
  EXPECT_EQ(a.applied_revision, 3);
  EXPECT_EQ(sync_events(a_), std::vector<std::string>{"out_of_sync>in_sync"});
  // The other agent only moves its revision.
  EXPECT_EQ(row(b_).sync, "updating");
  // This agent never reported an artifact, so there is nothing to match and its applied revision
  // stays empty.
  EXPECT_EQ(row(b_).applied_revision, std::nullopt);

  // A new artifact that the agent does not run yet.
  {
    auto t = tx();
    // Written revisions never change: the new file comes with revision 5.
    td::testing::add_spec_revisions(t, tenant_, 5);
    td::testing::put_spec_row(t, tenant_, layer_row("more", "sinks.http.more", 5));
    ok(t.execute("UPDATE release SET revision_id = 5 WHERE tenant_id = $1", tenant_));
    ok(t.commit());
  }
  EXPECT_EQ(pass(), (ReconcileSummary{4, 1, 2, 0}));
  EXPECT_NE(row(a_).desired_artifact, artifact);
  EXPECT_EQ(row(a_).sync, "updating");
  // The agent still runs the old artifact, so its applied revision stays at 3 while the desired
  // one is 5.
  EXPECT_EQ(row(a_).applied_revision, 3);
  // The first artifact stays stored next to the new one.
  EXPECT_EQ(artifact_count(), 2);
}

// The new layer starts at revision 4 and the release stays at 2, so the pin alone makes `b_` see
// it. That gives two keys, revision 2 for `a_` and 4 for `b_`, and two different artifacts.
TEST_F(ReconcileStepTest, AgentsOnDifferentRevisionsRenderApart) {
  {
    auto t = tx();
    td::testing::put_spec_row(t, tenant_, layer_row("more", "sinks.http.more", 4));
    ok(
        t.execute("INSERT INTO pin (id, tenant_id, agent_instance_id, revision_id, reason) "
                  "VALUES ($1, $2, $3, 4, 'try')",
                  Uuid::v7(), tenant_, b_));
    ok(t.commit());
  }
  EXPECT_EQ(pass(), (ReconcileSummary{4, 2, 2, 0}));
  EXPECT_EQ(row(b_).desired_revision, 4);
  EXPECT_NE(row(b_).desired_artifact, row(a_).desired_artifact);
}

TEST_F(ReconcileStepTest, AgentsOfOneHostShareARenderingOnlyWhenTheirContextsAgree) {
  // Besides a_, on its host: a twin of it and one of another version.
  {
    auto t = tx();
    // Copies the row of `a_` once per array element, on the same host. The version is appended to
    // the external id so that the copies differ from the original and from each other. With the
    // fixture's four agents that makes six, of which four get a desired state.
    ok(t.execute(
        "INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, version, "
        "identity_subject, identity_fingerprint, identity_anchor_id, identity_not_after) "
        "SELECT gen_random_uuid(), tenant_id, host_id, kind, external_id || '-' || v, v, NULL, "
        "NULL, NULL, NULL FROM agent_instance, unnest(ARRAY['1.2.3', '0.99.0']) AS v "
        "WHERE id = $1",
        a_));
    ok(t.commit());
  }
  // a_ and its twin share b_'s key (equal labels); the other version renders
  // apart.
  EXPECT_EQ(pass(), (ReconcileSummary{6, 2, 4, 0}));
}

// The memo lives in the fixture and survives from pass to pass. Each step changes an input of the
// key behind its back, and a stale key would show up as a wrong number of renderings or an
// unchanged artifact.
TEST_F(ReconcileStepTest, KeysKeptFromThePreviousPassFollowHostsAndAgents) {
  {
    auto t = tx();
    td::testing::put_spec_row(
        t, tenant_,
        SpecRow{"Layer", "dev", "layers/dev.toml",
                spec_file_text("Layer", "dev",
                               "agentKind = \"vector\"\nprecedence = 2\n"
                               "selector = { matchLabels = { env = \"dev\" } }\n"
                               "[spec.instances.\"sinks.http.dev\".options]\nuri = \"http://d\"\n"),
                2, std::nullopt, "vector"});
    ok(t.commit());
  }
  // No host is labelled `env = dev` yet, so the new layer applies to nobody and both agents still
  // share one key.
  EXPECT_EQ(pass().renders, 1u);
  const auto prod = row(a_).desired_artifact;
  // Replaces the host's labels without touching the agent's row, so a key kept by the agent's row
  // alone would go stale unnoticed.
  auto set_env = [&](std::string_view env) {
    auto t = tx();
    ok(t.execute(
        "UPDATE host SET labels = jsonb_build_object('env', $2::text) "
        "WHERE id = (SELECT host_id FROM agent_instance WHERE id = $1)",
        a_, std::string(env)));
    ok(t.commit());
  };
  // a_'s host moves to dev: its layers change, b_'s do not.
  set_env("dev");
  // Two keys now, but one changed agent: `b_` is rendered again to the artifact it already has.
  EXPECT_EQ(pass(), (ReconcileSummary{4, 2, 1, 0}));
  EXPECT_NE(row(a_).desired_artifact, prod);
  EXPECT_EQ(row(b_).desired_artifact, prod);
  // And back.
  set_env("prod");
  EXPECT_EQ(pass(), (ReconcileSummary{4, 1, 1, 0}));
  // Returning to the earlier labels leads back to the very same artifact, and both agents share a
  // key again.
  EXPECT_EQ(row(a_).desired_artifact, prod);
  // Members of the agent's own row count too: an admin desktop gets a key
  // of its own.
  {
    auto t = tx();
    ok(t.execute("UPDATE agent_instance SET facts = '{\"admin_desktop\": true}' WHERE id = $1",
                 b_));
    ok(t.commit());
  }
  // The first pass has to notice the changed facts; the second runs on an unchanged tenant and
  // must not fall back to the shared key.
  EXPECT_EQ(pass().renders, 2u);
  EXPECT_EQ(pass().renders, 2u);
}

// The unparsable file is valid from revision 4, which `b_` alone is pinned to. `a_` at revision 2
// does not need it, but the pass is one transaction, so the error leaves nothing written for any
// agent.
TEST_F(ReconcileStepTest, AFailingPassLeavesEveryAgentAsItWas) {
  {
    auto t = tx();
    td::testing::put_spec_row(
        t, tenant_,
        SpecRow{"Layer", "broken", "layers/broken.toml", "kind = [", 4, std::nullopt, "vector"});
    ok(
        t.execute("INSERT INTO pin (id, tenant_id, agent_instance_id, revision_id, reason) "
                  "VALUES ($1, $2, $3, 4, 'try')",
                  Uuid::v7(), tenant_, b_));
    ok(t.commit());
  }
  // Called directly, because `pass()` expects success and this test needs the error itself.
  auto failed = reconcile_tenant(pool(), tenant_, options_);
  ASSERT_THAT(failed, IsErr());
  EXPECT_THAT(failed.error().message, ::testing::HasSubstr("stored file layers/broken.toml"));
  for (const Uuid& id : {a_, b_, old_}) {
    auto r = row(id);
    EXPECT_FALSE(r.desired_artifact);
    // A successful pass gives these agents at least `catalog_mismatch`, so empty flags show that
    // flag updates were undone or never made.
    EXPECT_TRUE(r.flags.empty());
  }
  EXPECT_EQ(artifact_count(), 0);
}

TEST_F(ReconcileStepTest, TheTelegrafReleaseIsReadEvenWithoutClasses) {
  // No agent runs revision 4, and no class is known; its broken file still
  // fails the pass, since class defaults are rendered at the Telegraf release.
  {
    auto t = tx();
    td::testing::put_spec_row(
        t, tenant_,
        SpecRow{"Layer", "broken", "layers/broken.toml", "kind = [", 4, std::nullopt, "telegraf"});
    // Moves the Telegraf release alone; the Vector agents stay at revision 2, where the broken
    // file is not yet valid.
    ok(t.execute("UPDATE release SET revision_id = 4 WHERE tenant_id = $1 AND agent_kind = "
                 "'telegraf'",
                 tenant_));
    ok(t.commit());
  }
  auto failed = reconcile_tenant(pool(), tenant_, options_);
  ASSERT_THAT(failed, IsErr());
  EXPECT_THAT(failed.error().message, ::testing::HasSubstr("stored file layers/broken.toml"));
  EXPECT_FALSE(row(a_).desired_artifact);
}

TEST_F(ReconcileStepTest, KindsWithoutARendererAreRenderErrors) {
  // An empty table. The options hold a plain pointer to it, so it has to outlive the pass below.
  const render::RendererTable none;
  options_.renderers = &none;
  const auto summary = pass();
  // Two, not four: the quarantined and the too old agent are not rendered, so they cannot fail
  // either.
  EXPECT_EQ(summary.render_errors, 2u);
  EXPECT_EQ(row(a_).sync, "render_error");
  auto t = tx();
  auto detail = ok(t.query_value<std::string>(
      "SELECT detail->'diagnostics'->0->>'code' FROM agent_status_event WHERE agent_instance_id = $1",
      a_));
  EXPECT_EQ(detail, "render.unsupported_kind");
}

// With the real Vector renderer: an agent that a connector comes to serve
// gets another desired artifact, one that reaches the agent API through the
// connector's relay.
TEST_F(ReconcileStepTest, AnAgentAttachedToAConnectorIsRenderedForItsRelay) {
  // Replaces the fixture's stub table, since the stub ignores the context and would give the same
  // text with and without a connector.
  options_.renderers = &render::builtin_renderers();
  const Uuid connector = Uuid::v7();
  {
    auto t = tx();
    td::testing::put_spec_row(
        t, tenant_,
        SpecRow{"Layer", "stdin", "layers/stdin.toml",
                spec_file_text("Layer", "stdin",
                               "agentKind = \"vector\"\nprecedence = 1\nselector = {}\n"
                               "[spec.instances.\"sources.stdin.in\"]\noptions = {}\n"),
                3, std::nullopt, "vector"});
    // Ends the fixture's layer where the new one begins, so revision 3 holds `stdin` instead of
    // `base`, not both.
    ok(t.execute("UPDATE spec_object SET valid_to = 3 WHERE tenant_id = $1 AND name = 'base'",
                 tenant_));
    ok(t.execute("UPDATE release SET revision_id = 3 WHERE tenant_id = $1", tenant_));
    ok(
        t.execute("INSERT INTO connector (id, tenant_id, cluster, namespace, local_url) "
                  "VALUES ($1, $2, 'prod', 'monitoring', 'http://taldrin-connector:8080')",
                  connector, tenant_));
    ok(t.commit());
  }
  // Turns the hex form that `row()` returns back into the hash bytes and loads the stored text. If
  // either step finds nothing it records a failure and returns an empty string, so the test goes
  // on without reading a missing value.
  const auto content = [&](const std::string& hex) {
    auto t = tx();
    auto hash = core::hex_decode(hex);
    EXPECT_TRUE(hash.has_value());
    if (!hash) return std::string();
    auto record = ok(store::fetch_artifact(t, tenant_, *hash));
    EXPECT_TRUE(record.has_value());
    return record ? std::string(record->content.begin(), record->content.end()) : std::string();
  };
  pass();
  const auto direct = row(a_);
  ASSERT_EQ(direct.desired_revision, 3);
  ASSERT_TRUE(direct.desired_artifact) << direct.sync << " " << direct.sync_reason.value_or("");
  const std::string direct_text = content(*direct.desired_artifact);
  EXPECT_THAT(direct_text,
              ::testing::HasSubstr("uri = \"https://agents.example/agent/v1/vector/heartbeat\"\n"));
  EXPECT_THAT(direct_text, ::testing::Not(::testing::HasSubstr("[api]")));

  {
    auto t = tx();
    // The agent's row is the only thing changed here; release, layers and host stay as they were.
    // The next pass must still arrive at a new rendering for it.
    ok(t.execute("UPDATE agent_instance SET connector_id = $1 WHERE id = $2", connector, a_));
    ok(t.commit());
  }
  pass();
  const auto relayed = row(a_);
  ASSERT_TRUE(relayed.desired_artifact);
  EXPECT_NE(relayed.desired_artifact, direct.desired_artifact);
  EXPECT_EQ(row(b_).desired_artifact, direct.desired_artifact) << "b is not served by it";
  const std::string text = content(*relayed.desired_artifact);
  EXPECT_THAT(text, ::testing::HasSubstr("uri = \"http://taldrin-connector:8080/heartbeat\"\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("\n[api]\nenabled = true\n"));
  // The public base URL must be gone entirely, not just from the heartbeat, or the agent would
  // still try to reach it past the relay.
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("agents.example")));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("tls.crt_file")));
}

TEST_F(ReconcileStepTest, EveryPassAnnouncesTheTenantsAgents) {
  // Created before the passes, since PostgreSQL delivers a notification only to sessions already
  // listening when it is sent.
  td::testing::PayloadListener listener(db_, "td_events");
  pass();
  pass();
  const std::string payload = R"({"tenant":")" + tenant_.to_string() + R"(","topic":"agents"})";
  // The second pass finds an unchanged tenant and writes no agent row, yet it announces the agents
  // just like the first.
  EXPECT_EQ(listener.payloads(), (std::vector<std::string>{payload, payload}));
}

}  // namespace
}  // namespace td::controllers

namespace td::controllers {
namespace {

// An Elastic Agent policy whose text and upgrade request the test sets.
class PolicyRenderer : public ListingRenderer {
 public:
  // Shared so that the test can replace the text between passes although `render` is const.
  std::shared_ptr<std::string> policy = std::make_shared<std::string>("{}");

  bool composes_pipelines() const override { return false; }
  spec::RenderOutcome render(const spec::EffectiveConfig&, const spec::AgentRenderContext&,
                             const spec::SecretVersions&) const override {
    return *policy;
  }
};

// One row of `agent_action`, cut down to what the tests compare. A policy change carries a
// sequence number and no version, an upgrade the reverse.
struct Action {
  std::string type;
  std::optional<std::int64_t> seq;
  std::optional<std::string> version;
  bool superseded;

  friend bool operator==(const Action&, const Action&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `Action`. It prints a missing sequence as -1 and a missing version as "-".
void PrintTo(const Action& a, std::ostream* os) {
  *os << a.type << " seq=" << a.seq.value_or(-1) << " v=" << a.version.value_or("-")
      << (a.superseded ? " superseded" : "");
}

class ElasticActionsTest : public ReconcileStepTest {
 protected:
  void SetUp() override {
    ReconcileStepTest::SetUp();
    // Works after the base `SetUp` because the options point to `table_` itself and not to a copy
    // of it.
    table_.set(core::AgentKind::elastic_agent, elastic_);
    auto t = tx();
    elastic_agent_ = create_agent(t, tenant_, "elastic-agent", "host-e");
    // Lower than the versions the policies ask for, so that the first pass has an upgrade to
    // request.
    ok(t.execute("UPDATE agent_instance SET version = '9.1.0' WHERE id = $1", elastic_agent_));
    ok(t.commit());
  }

  // `upgrade_to` goes into the JSON as it stands, so the caller decides its type: "\"9.2.0\""
  // becomes a string and "9.4" a number. A new `n` makes the text, and with it the artifact,
  // differ even when the version stays the same.
  void policy(int n, std::string_view upgrade_to) {
    *elastic_->policy = "{\"n\":" + std::to_string(n) +
                        ",\"upgrade\":{\"version\":" + std::string(upgrade_to) +
                        ",\"source_uri\":\"https://x\"}}";
  }

  // Ordered by id; the tests pick actions by position and expect new ones at the end.
  std::vector<Action> actions() {
    auto t = tx();
    auto rows =
        ok(t.query("SELECT type, policy_seq, data->>'version', superseded_by IS NOT NULL "
                   "FROM agent_action WHERE agent_instance_id = $1 ORDER BY id",
                   elastic_agent_));
    std::vector<Action> out;
    for (const auto& r : rows)
      out.push_back({ok(r.get<std::string>(0)), ok(r.get<std::optional<std::int64_t>>(1)),
                     ok(r.get<std::optional<std::string>>(2)), ok(r.get<bool>(3))});
    return out;
  }

  std::shared_ptr<PolicyRenderer> elastic_ = std::make_shared<PolicyRenderer>();
  Uuid elastic_agent_;
};

TEST_F(ElasticActionsTest, NewPoliciesAndUpgradesBecomeActions) {
  const Action p1{"POLICY_CHANGE", 1, std::nullopt, false};
  policy(1, "\"9.2.0\"");
  td::testing::PayloadListener listener(db_, "agent_actions");
  pass();
  EXPECT_EQ(actions(), (std::vector<Action>{p1, {"UPGRADE", std::nullopt, "9.2.0", false}}));
  // Both actions wake the agent; equal notifications of one transaction
  // arrive once.
  EXPECT_EQ(listener.payloads(), std::vector<std::string>{elastic_agent_.to_string()});
  pass();  // unchanged: nothing new
  EXPECT_EQ(actions().size(), 2u);

  // A new policy asking for the same version: the policy change replaces
  // the older one, the pending upgrade stays.
  policy(2, "\"9.2.0\"");
  pass();
  auto now = actions();
  // Positions so far: 0 is policy 1, 1 the upgrade to 9.2.0, 2 is policy 2.
  ASSERT_EQ(now.size(), 3u);
  EXPECT_TRUE(now[0].superseded);
  EXPECT_FALSE(now[1].superseded);
  EXPECT_EQ(now[2], (Action{"POLICY_CHANGE", 2, std::nullopt, false}));

  // Another version: a new upgrade withdraws the undelivered one.
  policy(3, "\"9.3.0\"");
  pass();
  now = actions();
  // Two more: policy 3 at position 3 and the upgrade to 9.3.0 at position 4.
  ASSERT_EQ(now.size(), 5u);
  EXPECT_TRUE(now[1].superseded);
  EXPECT_EQ(now[4], (Action{"UPGRADE", std::nullopt, "9.3.0", false}));

  // An upgrade acknowledged with an error is asked for again.
  {
    auto t = tx();
    // Acknowledges the one upgrade still open, the one to 9.3.0, with an error. The superseded
    // request for 9.2.0 is left alone by the last condition.
    ok(
        t.execute("UPDATE agent_action SET ack_error = 'failed', acked_at = now() "
                  "WHERE agent_instance_id = $1 AND type = 'UPGRADE' AND superseded_by IS NULL",
                  elastic_agent_));
    ok(t.commit());
  }
  policy(4, "\"9.3.0\"");
  pass();
  now = actions();
  // Policy 4 is at position 5 and the repeated upgrade at 6. Without the error the same version
  // would not have been requested twice, as policy 2 showed.
  ASSERT_EQ(now.size(), 7u);
  EXPECT_EQ(now[6], (Action{"UPGRADE", std::nullopt, "9.3.0", false}));

  // The agent runs the version asked for; a numeric version asks nothing.
  {
    auto t = tx();
    ok(t.execute("UPDATE agent_instance SET version = '9.3.0' WHERE id = $1", elastic_agent_));
    ok(t.commit());
  }
  policy(5, "\"9.3.0\"");
  pass();
  policy(6, "9.4");
  pass();
  now = actions();
  // Seven plus one policy change for each of the two passes. Policy 5 names the running version
  // and policy 6 gives a number instead of a string, so neither adds an upgrade.
  ASSERT_EQ(now.size(), 9u);
  EXPECT_EQ(now[7], (Action{"POLICY_CHANGE", 5, std::nullopt, true}));
  EXPECT_EQ(now[8], (Action{"POLICY_CHANGE", 6, std::nullopt, false}));
}

TEST_F(ElasticActionsTest, AnAgentAlreadyRunningTheArtifactGetsNoPolicyChange) {
  policy(1, "\"9.2.0\"");
  {
    auto t = tx();
    // Stores the text the renderer will return before the pass does, and marks it as applied. The
    // pass must arrive at the same hash for the agent to count as already running it.
    const auto hash = ok(
        store::insert_artifact(t, tenant_, core::AgentKind::elastic_agent, *elastic_->policy, {}));
    ok(t.execute("UPDATE agent_instance SET applied_artifact = $2 WHERE id = $1", elastic_agent_,
                 store::Bytes(hash.begin(), hash.end())));
    ok(t.commit());
  }
  pass();
  // The two kinds of action are decided separately: the policy is already running, but the agent's
  // version is 9.1.0 and the policy asks for 9.2.0.
  EXPECT_EQ(actions(), (std::vector<Action>{{"UPGRADE", std::nullopt, "9.2.0", false}}));
  EXPECT_EQ(row(elastic_agent_).sync, "in_sync");
  // A failed rendering asks for nothing.
  *renderer_->failing = true;
  *elastic_->failing = true;
  pass();
  EXPECT_EQ(actions().size(), 1u);
}

// One active and one revoked class-mode token, with Telegraf agents and stored class rows under
// each. A class is a token together with an agent version.
class ClassDefaultsTest : public ReconcileStepTest {
 protected:
  void SetUp() override {
    ReconcileStepTest::SetUp();
    // The same renderer object as for Vector, so its one switch makes the class defaults fail too.
    table_.set(core::AgentKind::telegraf, renderer_);
    auto t = tx();
    // The id also serves as name and as source of the hash, which keeps both distinct between
    // tokens. The CASE has no ELSE, so a token that is not revoked gets NULL.
    auto token = [&](const Uuid& id, bool revoked) {
      ok(
          t.execute("INSERT INTO enrollment_token (id, tenant_id, name, agent_kind, token_prefix, "
                    "token_hash, mode, revoked_at) VALUES ($1, $2, $1::text, 'telegraf', 'p', "
                    "sha256($1::text::bytea), 'class', CASE WHEN $3 THEN now() END)",
                    id, tenant_, revoked));
    };
    token(active_, false);
    token(revoked_, true);
    // Two agents share 1.40.0 and must end up as one class, so this loop yields two classes from
    // three agents.
    for (const char* version : {"1.40.0", "1.40.0", "1.39.2"}) {
      auto agent = create_agent(t, tenant_, "telegraf");
      ok(t.execute("UPDATE agent_instance SET version = $2, enrollment_token_id = $3 WHERE id = $1",
                   agent, version, active_));
    }
    auto other = create_agent(t, tenant_, "telegraf");
    ok(
        t.execute("UPDATE agent_instance SET version = '1.41.0', enrollment_token_id = $2 "
                  "WHERE id = $1",
                  other, revoked_));
    // A class known only from its row.
    ok(
        t.execute("INSERT INTO class_default (tenant_id, enrollment_token_id, agent_version) "
                  "VALUES ($1, $2, '1.38.0'), ($1, $3, '1.41.0')",
                  tenant_, active_, revoked_));
    ok(t.commit());
  }

  struct ClassRow {
    std::string token_version;
    std::optional<std::int64_t> revision;
    bool has_artifact;
    std::optional<std::string> since;
    friend bool operator==(const ClassRow&, const ClassRow&) = default;
  };

  // Puts the token's state before the version and sorts by that text: the active classes come
  // first, then the revoked one, which fixes the positions the test uses.
  std::vector<ClassRow> classes() {
    auto t = tx();
    auto rows = ok(t.query(
        "SELECT CASE WHEN enrollment_token_id = $2 THEN 'active ' ELSE 'revoked ' END || "
        "agent_version, desired_revision_id, desired_artifact IS NOT NULL, desired_since::text "
        "FROM class_default WHERE tenant_id = $1 ORDER BY 1",
        tenant_, active_));
    std::vector<ClassRow> out;
    for (const auto& r : rows)
      out.push_back({ok(r.get<std::string>(0)), ok(r.get<std::optional<std::int64_t>>(1)),
                     ok(r.get<bool>(2)), ok(r.get<std::optional<std::string>>(3))});
    return out;
  }

  // Created with each fixture object, so every test has tokens of its own.
  const Uuid active_ = Uuid::v7();
  const Uuid revoked_ = Uuid::v7();
};

TEST_F(ClassDefaultsTest, KnownClassesOfActiveTokensAreRenderedAtTheTelegrafRelease) {
  pass();
  auto rows = classes();
  // Three for the active token: 1.38.0 from its stored row, 1.39.2 and 1.40.0 from agents. The
  // fourth is the revoked token's row, which existed before the pass.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].token_version, "active 1.38.0");
  EXPECT_EQ(rows[1].token_version, "active 1.39.2");
  EXPECT_EQ(rows[2].token_version, "active 1.40.0");
  for (int i = 0; i < 3; ++i) {
    // The Telegraf release, which the base `SetUp` moved to 2 with the others.
    EXPECT_EQ(rows[i].revision, 2) << i;
    EXPECT_TRUE(rows[i].has_artifact) << i;
  }
  // Exactly as inserted: neither the agent at 1.41.0 nor the stored row gets a class of a revoked
  // token rendered.
  EXPECT_EQ(rows[3], (ClassRow{"revoked 1.41.0", std::nullopt, false, std::nullopt}));

  // A failing rendering clears the artifact and restarts the time; an
  // unchanged one keeps it.
  pass();
  EXPECT_EQ(classes(), rows);
  *renderer_->failing = true;
  pass();
  auto failed = classes();
  // Unlike an agent, which keeps its last desired artifact when rendering fails, a class default
  // loses it.
  EXPECT_FALSE(failed[1].has_artifact);
  EXPECT_NE(failed[1].since, rows[1].since);
}

}  // namespace
}  // namespace td::controllers
