/*
 * Runs one tenant's retention pass against a real database and checks which rows are left and
 * which blob prefixes are queued. Each test writes rows of chosen ages directly into the tables,
 * sometimes first storing Settings for the tenant, then calls the blocking entry point and reads
 * the tables back as text. Rows must be committed before the pass, because it works through its
 * own database access and not through the test's transaction. The ids, hashes and labels of the
 * rows are chosen so that a survivor can be recognised from the query result alone.
 */
#include "td-controllers/jobs/retention.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "td-store/spec.hpp"
#include "testing/controllers.hpp"

namespace td::controllers {
namespace {

using Strings = std::vector<std::string>;

// Part days are cut, not rounded: 36h is a day and a half and gives 1, and 48h is the first case
// to give 2. Zero and 12h would cut to 0, so they show the lower bound of 1.
TEST(RetentionDays, WholeDaysAndAtLeastOne) {
  const std::pair<const char*, std::int32_t> cases[] = {{"0", 1},   {"12h", 1},  {"36h", 1},
                                                        {"48h", 2}, {"90d", 90}, {"36500d", 36500}};
  for (const auto& [text, days] : cases) {
    auto period = core::parse_duration(text);
    // Must stop the test on a failed parse, since the next line dereferences the result.
    ASSERT_TRUE(period) << text;
    EXPECT_EQ(retention_days(*period), days) << text;
  }
}

// Gives each test a fresh context and tenant "t". The helpers split by access: settings() goes
// through the spec store in a tenant transaction, insert() writes raw SQL as admin, and texts()
// reads through a platform transaction.
class TenantRetention : public testing::ControllerTest {
 protected:
  void SetUp() override {
    testing::ControllerTest::SetUp();
    context_ = make_context("retention");
    tenant_ = make_tenant("t");
  }

  // The tenant's next revision holds these Settings objects (name, spec).
  void settings(std::initializer_list<std::pair<std::string, std::string>> objects) {
    // ASSERT_TRUE needs a void function, and on failure it returns from this helper only; the
    // calling test goes on.
    store::SpecRevisionChanges changes;
    for (const auto& [name, spec] : objects) {
      store::SpecFileWrite file;
      file.object.kind = core::SpecKind::Settings;
      file.object.name = name;
      file.object.owner_team = "platform";
      // The doubled braces are fmt escapes for single ones. The spec is pasted in unquoted, so
      // callers pass a complete TOML inline table such as { suiteRunsKept = 1 }.
      file.canonical_text = fmt::format(
          "apiVersion = \"v1\"\nkind = \"Settings\"\nmetadata = {{ name = \"{}\", owner = "
          "\"platform\" }}\nspec = {}\n",
          name, spec);
      changes["settings/" + name + ".toml"] = std::move(file);
    }
    auto tx = tenant(tenant_);
    // The counter is locked and the revision written in one transaction, so the head read here is
    // still the head when the new revision is built on it.
    auto head = store::lock_revision_counter(tx, tenant_);
    ASSERT_TRUE(head) << head.error().message;
    ASSERT_TRUE(
        store::write_spec_revision(tx, tenant_, *head, {}, "settings", std::nullopt, changes));
    // Without the commit the settings would be rolled back when tx goes out of scope, and the pass
    // would run on its defaults.
    ASSERT_TRUE(tx.commit());
  }
  void insert(const std::string& statements) {
    // In the replica role PostgreSQL does not fire ordinary triggers, foreign key checks included,
    // so rows may name parents that do not exist, such as a gen_random_uuid() agent. Both SET
    // commands are sent together with the statements because they hold for the session that runs
    // them.
    admin("SET session_replication_role = replica; SET search_path = taldrin; " + statements);
  }
  // Returns the first column of each row. That column must be text and not null, since it is read
  // as a string and dereferenced; this is why the queries cast counts and ids with ::text.
  Strings texts(std::string_view query) {
    auto rows = platform([&](store::Tx& tx) -> StoreResult<Strings> {
      auto result = tx.query(query);
      if (!result) return store_fail(result.error());
      Strings out;
      for (const auto& row : *result) out.push_back(*row.get<std::string>(0));
      return out;
    });
    // ASSERT macros cannot be used in a function that returns a value; an exception also makes the
    // running test fail.
    if (!rows) throw std::runtime_error(rows.error().message);
    return *rows;
  }
  std::string t() const { return tenant_.to_string(); }

  // Rows of the three periodic tables, each named by its age.
  void aged_rows(std::initializer_list<const char*> ages) {
    // The age serves both as the interval taken from now() and as the row's text, so a row stored
    // with "47 hours" can be recognised later without computing with timestamps.
    std::string sql;
    for (const char* age : ages)
      sql += fmt::format(
          "INSERT INTO agent_status_event (tenant_id, agent_instance_id, ts, field, to_value) "
          "VALUES ('{0}', gen_random_uuid(), now() - interval '{1}', 'health', '{1}');"
          "INSERT INTO agent_log_entry (tenant_id, agent_instance_id, ts, level, source, message) "
          "VALUES ('{0}', gen_random_uuid(), now() - interval '{1}', 'info', 's', '{1}');"
          "INSERT INTO secret_delivery (tenant_id, secret_name, version, agent_instance_id, "
          "channel, assurance, ts) VALUES ('{0}', '{1}', 1, gen_random_uuid(), 'config', 'low', "
          "now() - interval '{1}');",
          t(), age);
    insert(sql);
  }
  Strings kept_ages() {
    // One string per table, in the order status events, agent logs, secret deliveries, with the
    // youngest row first. An emptied table gives an empty string, so the result has three elements
    // in every case.
    return {fmt::format("{}", fmt::join(texts("SELECT to_value FROM agent_status_event "
                                              "ORDER BY ts DESC"),
                                        ",")),
            fmt::format("{}", fmt::join(texts("SELECT message FROM agent_log_entry "
                                              "ORDER BY ts DESC"),
                                        ",")),
            fmt::format("{}", fmt::join(texts("SELECT secret_name FROM secret_delivery "
                                              "ORDER BY ts DESC"),
                                        ","))};
  }

  std::shared_ptr<ControllerContext> context_;
  Uuid tenant_;
};

TEST_F(TenantRetention, PeriodsComeFromTheSettingsWithDefaultsOtherwise) {
  // The ages come in pairs around the limits under test: 20 and 30 hours around one day, 47 and 50
  // hours around two, 6 and 8 days around 7, 89 and 91 around 90, 364 and 366 around 365.
  const auto ages = {"20 hours", "30 hours", "47 hours", "50 hours", "6 days",
                     "8 days",   "89 days",  "91 days",  "364 days", "366 days"};
  aged_rows(ages);
  // No spec revision with settings: 90, 7 and 365 days.
  ASSERT_TRUE(run_tenant_retention_now(*context_, tenant_));
  EXPECT_EQ(
      kept_ages(),
      (Strings{"20 hours,30 hours,47 hours,50 hours,6 days,8 days,89 days",
               "20 hours,30 hours,47 hours,50 hours,6 days",
               "20 hours,30 hours,47 hours,50 hours,6 days,8 days,89 days,91 days,364 days"}));

  // Shorter than a day counts as a day, whole days are cut, and periods
  // not set keep their defaults.
  settings({{"retention", R"({ statusEvents = "12h", agentLogs = "48h" })"}});
  // This pass works on what the first one left. 12h becomes 1 day, so only the 20 hour event
  // stays; 48h is exactly 2 days, so the 47 hour log entry stays and the 50 hour one goes.
  // Deliveries have no setting here and are trimmed at 365 days again, which removes nothing more.
  ASSERT_TRUE(run_tenant_retention_now(*context_, tenant_));
  EXPECT_EQ(kept_ages(), (Strings{"20 hours", "20 hours,30 hours,47 hours",
                                  "20 hours,30 hours,47 hours,50 hours,6 days,8 days,89 days,"
                                  "91 days,364 days"}));
}

TEST_F(TenantRetention, ArtifactsGoOnlyWhenNothingNamesThem) {
  // Artifacts unused for 31 days (one for 29), each named by one holder.
  std::string sql;
  // Each artifact's hash is the bytes of its own name, so the holders below can refer to it by a
  // plain literal and the final query can turn it back into text.
  for (const char* name :
       {"desired", "served", "applied", "class_default", "class_served", "expired_class_served",
        "agent_action", "impact_before", "impact_after", "unnamed", "young"})
    sql += fmt::format(
        "INSERT INTO artifact (tenant_id, hash, agent_kind, content, size, last_used_at) VALUES "
        "('{}', '{}'::bytea, 'vector', '', 0, now() - interval '{}');",
        t(), name, std::string_view(name) == "young" ? "29 days" : "31 days");
  // One agent row names three artifacts and one impact row names two; the other holders name one
  // each. The two class_served rows differ in age: one was served now, the other 31 days ago.
  sql += fmt::format(
      "INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, desired_artifact, "
      "served_artifact, applied_artifact) VALUES (gen_random_uuid(), '{0}', gen_random_uuid(), "
      "'vector', 'a', 'desired', 'served', 'applied');"
      "INSERT INTO class_default (tenant_id, enrollment_token_id, agent_version, "
      "desired_artifact) VALUES ('{0}', gen_random_uuid(), '1', 'class_default');"
      "INSERT INTO class_served (tenant_id, enrollment_token_id, address, artifact, served_at) "
      "VALUES ('{0}', gen_random_uuid(), '10.0.0.1', 'class_served', now()), "
      "('{0}', gen_random_uuid(), '10.0.0.2', 'expired_class_served', "
      "now() - interval '31 days');"
      "INSERT INTO agent_action (id, tenant_id, agent_instance_id, type, artifact) VALUES "
      "(gen_random_uuid(), '{0}', gen_random_uuid(), 'POLICY_CHANGE', 'agent_action');"
      "INSERT INTO change_set_impact (tenant_id, change_set_id, agent_instance_id, "
      "before_artifact, after_artifact) VALUES ('{0}', gen_random_uuid(), gen_random_uuid(), "
      "'impact_before', 'impact_after');",
      t());
  insert(sql);

  ASSERT_TRUE(run_tenant_retention_now(*context_, tenant_));
  // Two are gone. "unnamed" had no holder, and "expired_class_served" was named only by a served
  // record of 31 days, which is too old to hold it. "young" has no holder either and stays because
  // it was used 29 days ago.
  EXPECT_EQ(texts("SELECT convert_from(hash, 'UTF8') FROM artifact ORDER BY 1"),
            (Strings{"agent_action", "applied", "class_default", "class_served", "desired",
                     "impact_after", "impact_before", "served", "young"}));
}

TEST_F(TenantRetention, OldDiagnosticsBundlesGoAndTheirChunkPrefixesAreQueued) {
  // With two days kept, bundle 1 at 3 days is too old and bundle 2 at 1 day is not.
  settings({{"retention", R"({ diagnostics = "2d" })"}});
  // The prefix of bundle 1 is put in the queue beforehand, so the pass meets an entry that exists
  // already and must neither fail on it nor add a second one.
  insert(fmt::format(
      "INSERT INTO agent_diagnostics (id, tenant_id, agent_instance_id, action_id, file_name, "
      "size, chunk_size, created_at) VALUES "
      "('00000000-0000-7000-8000-000000000001', '{0}', gen_random_uuid(), gen_random_uuid(), "
      "'f', 0, 1, now() - interval '3 days'), "
      "('00000000-0000-7000-8000-000000000002', '{0}', gen_random_uuid(), gen_random_uuid(), "
      "'f', 0, 1, now() - interval '1 day');"
      "INSERT INTO blob_delete (key) VALUES "
      "('tenants/{0}/diagnostics/00000000-0000-7000-8000-000000000001/');",
      t()));
  ASSERT_TRUE(run_tenant_retention_now(*context_, tenant_));
  EXPECT_EQ(texts("SELECT right(id::text, 1) FROM agent_diagnostics"), Strings{"2"});
  // Queued once, even when it already was.
  EXPECT_EQ(
      texts("SELECT key FROM blob_delete"),
      Strings{fmt::format("tenants/{}/diagnostics/00000000-0000-7000-8000-000000000001/", t())});
}

TEST_F(TenantRetention, TestRunsBeyondTheKeptCountsGoWithTheirEvidencePrefixes) {
  // Failed and passed runs have separate counts, so many failures cannot push out the last passed
  // run. A run with result "error" is counted among the failed ones.
  settings({{"tests", "{ failedRunsKept = 2, passedRunsKept = 1 }"}});
  // Runs of test "a", newest first by number; run 6 is named by a suite case.
  const std::pair<int, const char*> runs[] = {{1, "failed"}, {2, "passed"}, {3, "error"},
                                              {4, "passed"}, {5, "failed"}, {6, "failed"},
                                              {7, "failed"}};
  std::string sql;
  // Run n started n hours ago and its id ends in n, so run 1 is the newest and a higher digit
  // means an older run.
  for (const auto& [n, result] : runs)
    sql += fmt::format(
        "INSERT INTO test_run (id, tenant_id, test_name, agent_instance_id, revision_id, "
        "script_hash, result, started_at, duration_ms) VALUES "
        "('00000000-0000-7000-8000-00000000000{}', '{}', 'a', gen_random_uuid(), 1, '', '{}', "
        "now() - interval '{} hours', 1);",
        n, t(), result, n);
  // The only run of test "b" is a failed one from a year ago. It shows that the number of runs
  // decides and not their age, and that each test is counted by itself.
  sql += fmt::format(
      "INSERT INTO test_run (id, tenant_id, test_name, agent_instance_id, revision_id, "
      "script_hash, result, started_at, duration_ms) VALUES "
      "('00000000-0000-7000-9000-000000000001', '{0}', 'b', gen_random_uuid(), 1, '', 'failed', "
      "now() - interval '1 year', 1);"
      "INSERT INTO suite_run_case (id, tenant_id, run_id, test_name, test_path, test_blob, "
      "script_hash, desktop, eligible, test_run_id) VALUES (gen_random_uuid(), '{0}', "
      "gen_random_uuid(), 'a', 'a', '', '', false, '{{}}', "
      "'00000000-0000-7000-8000-000000000006');",
      t());
  insert(sql);

  ASSERT_TRUE(run_tenant_retention_now(*context_, tenant_));
  // Kept: passed 2 (newest passed); failed/error 1, 3 (newest two others
  // not named by a case); 6 (named); test b's only run.
  EXPECT_EQ(texts("SELECT right(id::text, 1) FROM test_run WHERE test_name = 'a' ORDER BY id"),
            (Strings{"1", "2", "3", "6"}));
  // Were the counts shared between tests, this run would come after the five failed or error runs
  // of "a" and be removed.
  EXPECT_EQ(texts("SELECT count(*)::text FROM test_run WHERE test_name = 'b'"), Strings{"1"});
  // Of the failed or error runs 1, 3, 5, 6 and 7 the newest two are kept and 6 is held by its
  // case, which leaves 5 and 7; of the passed runs 2 and 4 the older goes. Prefixes are queued for
  // exactly the deleted runs.
  EXPECT_EQ(
      texts("SELECT key FROM blob_delete ORDER BY key"),
      (Strings{fmt::format("tenants/{}/evidence/00000000-0000-7000-8000-000000000004/", t()),
               fmt::format("tenants/{}/evidence/00000000-0000-7000-8000-000000000005/", t()),
               fmt::format("tenants/{}/evidence/00000000-0000-7000-8000-000000000007/", t())}));
}

TEST_F(TenantRetention, FinishedSuiteRunsBeyondTheKeptCountGoWithTheirCasesTestRuns) {
  settings({{"tests", "{ suiteRunsKept = 1 }"}});
  // Suite runs 1 (newest, finished), 2 (running), 3 (finished, with a
  // case whose test run is recent).
  std::string sql;
  // The first pair's type is written out so that the list's element type can be deduced; the
  // others are converted to it. Only finished runs get a result and a finish time.
  for (const auto& [n, state] : {std::pair{1, "finished"}, {2, "running"}, {3, "finished"}})
    sql += fmt::format(
        "INSERT INTO suite_run (id, tenant_id, source, revision_id, requested_by, request_hash, "
        "queue_timeout_s, state, result, finished_at, created_at) VALUES "
        "('00000000-0000-7000-8000-00000000000{0}', '{1}', 'revision', 1, gen_random_uuid(), '', "
        "60, '{2}', {3}, {4}, now() - interval '{0} hours');",
        n, t(), state, std::string_view(state) == "finished" ? "'passed'" : "NULL",
        std::string_view(state) == "finished" ? "now()" : "NULL");
  // This test run started just now and is the only one of test "a", so the kept counts for test
  // runs would spare it. It can go only by way of its case in suite run 3.
  sql += fmt::format(
      "INSERT INTO test_run (id, tenant_id, test_name, agent_instance_id, revision_id, "
      "script_hash, result, started_at, duration_ms) VALUES "
      "('00000000-0000-7000-9000-000000000003', '{0}', 'a', gen_random_uuid(), 1, '', 'passed', "
      "now(), 1);"
      "INSERT INTO suite_run_case (id, tenant_id, run_id, test_name, test_path, test_blob, "
      "script_hash, desktop, eligible, test_run_id) VALUES (gen_random_uuid(), '{0}', "
      "'00000000-0000-7000-8000-000000000003', 'a', 'a', '', '', false, '{{}}', "
      "'00000000-0000-7000-9000-000000000003');",
      t());
  insert(sql);

  ASSERT_TRUE(run_tenant_retention_now(*context_, tenant_));
  // Run 1 uses up the single place for finished runs, so 3 goes. Run 2 is still running: it is
  // neither removed nor counted.
  EXPECT_EQ(texts("SELECT right(id::text, 1) FROM suite_run ORDER BY id"), (Strings{"1", "2"}));
  EXPECT_EQ(texts("SELECT count(*)::text FROM test_run"), Strings{"0"});
  EXPECT_EQ(texts("SELECT count(*)::text FROM suite_run_case"), Strings{"0"});
  // The queued prefix carries the id of the test run (9000 group), not that of the suite run (8000
  // group), because evidence is stored per test run.
  EXPECT_EQ(texts("SELECT key FROM blob_delete"),
            Strings{fmt::format("tenants/{}/evidence/00000000-0000-7000-9000-000000000003/", t())});
}

}  // namespace
}  // namespace td::controllers
