/*
 * Exercises the tenant jobs against PostgreSQL: how a connection's interval text becomes seconds,
 * which connections get a queued run, and what a failure leaves behind. Cases insert connection
 * rows with a chosen next_run_at, run the jobs, then read the schedule and the queued operations
 * back as lines of text. The failure cases plant triggers that raise inside the jobs' own
 * statements, so they show what is rolled back or not reached.
 */
#include "td-controllers/jobs/tenant_jobs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "testing/controllers.hpp"

namespace td::controllers {
namespace {

using Strings = std::vector<std::string>;

TEST(ConnectionRunInterval, WholeSecondsOfTheTextWithAFloorAndAFallback) {
  // The floor applies after parsing: "30s" and "0" are readable and rise to 60, while the number
  // 3600 is no text and falls back to 900. "90.5s" loses its fraction.
  const std::pair<const char*, std::int64_t> cases[] = {
      {R"({})", 900},
      {R"({"interval": "2h"})", 7200},
      {R"({"interval": "30s"})", 60},
      {R"({"interval": "0"})", 60},
      {R"({"interval": "90.5s"})", 90},
      {R"({"interval": 3600})", 900},
      {R"({"interval": "soon"})", 900},
      {R"([])", 900},
  };
  for (const auto& [config, seconds] : cases)
    EXPECT_EQ(connection_run_interval(boost::json::parse(config)), seconds) << config;
}

class TenantJobs : public testing::ControllerTest {
 protected:
  void SetUp() override {
    testing::ControllerTest::SetUp();
    context_ = make_context("jobs");
    tenant_ = make_tenant("t");
  }
  // Each query selects one text per row, as only column 0 is read. A failed query throws and so
  // ends the test, which lets callers compare plain lists.
  Strings texts(std::string_view query) {
    auto rows = platform([&](store::Tx& tx) -> StoreResult<Strings> {
      auto result = tx.query(query);
      if (!result) return store_fail(result.error());
      Strings out;
      for (const auto& row : *result) out.push_back(*row.get<std::string>(0));
      return out;
    });
    if (!rows) throw std::runtime_error(rows.error().message);
    return *rows;
  }
  // next_run is pasted in as an SQL expression, so a case can pass NULL or an offset from now().
  // The other texts go between single quotes and must not contain one.
  void connection(const char* name, const char* kind, const char* config, bool enabled,
                  const char* next_run) {
    sql(fmt::format("INSERT INTO connection (id, tenant_id, name, kind, config, enabled, "
                    "next_run_at) VALUES (gen_random_uuid(), $1, '{}', '{}', '{}', {}, {})",
                    name, kind, config, enabled ? "true" : "false", next_run),
        tenant_);
  }
  // name and seconds from now to next_run_at (rounded), or "-".
  Strings schedule() {
    // Rounding absorbs the moment between the job's now() and this one: a run moved on by 900
    // seconds may read 899.9 here and still gives 900.
    return texts(
        "SELECT name || ' ' || coalesce(round(extract(epoch FROM next_run_at - now()))::text, "
        "'-') FROM connection ORDER BY name");
  }
  Strings queued() {
    return texts(
        "SELECT c.name || ' ' || o.params::text FROM operation o JOIN connection c "
        "ON c.id::text = o.object_id WHERE o.kind = 'connection.run' ORDER BY c.name");
  }

  std::shared_ptr<ControllerContext> context_;
  Uuid tenant_;
};

TEST_F(TenantJobs, QueuesRunsOfDueConnectionsAndMovesTheirNextRunOn) {
  connection("dir", "directory", R"({"interval": "2h"})", true, "NULL");
  connection("git", "git", R"({"interval": "30s"})", true, "now() - interval '1 minute'");
  connection("later", "vault", "{}", true, "now() + interval '1 hour'");
  // These stay unscheduled although next_run_at is NULL: the inventory kind, a disabled
  // connection, and a grafana-cloud one whose config has no "management" member. The member's
  // presence decides, as cloud-managed is queued with a null there.
  connection("inventory", "inventory", "{}", true, "NULL");
  connection("off", "git", "{}", false, "NULL");
  connection("cloud", "grafana-cloud", "{}", true, "NULL");
  connection("cloud-managed", "grafana-cloud", R"({"management": null})", true, "NULL");

  ASSERT_TRUE(run(run_tenant_jobs(*context_, tenant_)));
  EXPECT_EQ(schedule(), (Strings{"cloud -", "cloud-managed 900", "dir 7200", "git 60",
                                 "inventory -", "later 3600", "off -"}));
  EXPECT_EQ(queued(),
            (Strings{R"(cloud-managed {"trigger": "schedule"})", R"(dir {"trigger": "schedule"})",
                     R"(git {"trigger": "schedule"})"}));

  // Due again with its run still queued: no second run, but the next one
  // waits a full interval.
  sql("UPDATE connection SET next_run_at = now() - interval '1 second' WHERE name = 'git'");
  // "off" still has a NULL next_run_at, so enabling it makes it due at once. Its run takes the
  // operations from 3 to 4, which shows that git added none.
  sql("UPDATE connection SET enabled = true WHERE name = 'off'");
  ASSERT_TRUE(schedule_connection_runs(*context_, tenant_));
  EXPECT_EQ(texts("SELECT count(*)::text FROM operation"), Strings{"4"});
  // The lines are sorted by name, which puts git at index 3 and off at index 6.
  EXPECT_EQ(schedule()[3], "git 60");
  EXPECT_EQ(schedule()[6], "off 900");
}

TEST_F(TenantJobs, AFailureSchedulesNothing) {
  // Five due connections let two inserts succeed before the trigger raises. Finding no operation
  // and no moved schedule afterwards shows that those two were rolled back as well.
  for (const char* name : {"a", "b", "c", "d", "e"}) connection(name, "git", "{}", true, "NULL");
  // The third operation insert fails.
  admin(
      "CREATE FUNCTION taldrin.third() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF (SELECT count(*) FROM taldrin.operation) >= 2 THEN RAISE EXCEPTION 'full'; END IF; "
      "RETURN NEW; END $$;"
      "CREATE TRIGGER third BEFORE INSERT ON taldrin.operation FOR EACH ROW "
      "EXECUTE FUNCTION taldrin.third();");
  auto ran = run(run_tenant_jobs(*context_, tenant_));
  ASSERT_FALSE(ran);
  EXPECT_NE(ran.error().message.find("full"), std::string::npos) << ran.error().message;
  EXPECT_EQ(texts("SELECT count(*)::text FROM connection WHERE next_run_at IS NOT NULL"),
            Strings{"0"});
  EXPECT_EQ(texts("SELECT count(*)::text FROM operation"), Strings{"0"});
}

TEST_F(TenantJobs, AFailedRetentionSchedulesNothing) {
  connection("git", "git", "{}", true, "NULL");
  // A statement-level trigger fires even when the DELETE matches no row, so the test needs no
  // status events. Retention comes before scheduling, hence the due connection keeps its NULL
  // next_run_at.
  admin(
      "CREATE FUNCTION taldrin.refuse() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'refused by test'; END $$;"
      "CREATE TRIGGER refuse BEFORE DELETE ON taldrin.agent_status_event "
      "FOR EACH STATEMENT EXECUTE FUNCTION taldrin.refuse();");
  auto ran = run(run_tenant_jobs(*context_, tenant_));
  ASSERT_FALSE(ran);
  EXPECT_NE(ran.error().message.find("refused by test"), std::string::npos);
  EXPECT_EQ(schedule(), Strings{"git -"});
}

}  // namespace
}  // namespace td::controllers
