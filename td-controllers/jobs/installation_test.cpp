/*
 * Tests whole runs of the installation jobs against a real database and an in-memory blob store.
 * Rows are inserted just before and just after each time limit, one run is made, and the tables
 * are read back as text. Database notifications are collected with a listener opened before the
 * run and closed off by a marker sent after it. Further tests make a phase fail, let the store
 * refuse a key, and drive the sweep gate with chosen times instead of waiting.
 */
#include "td-controllers/jobs/installation.hpp"

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/controllers.hpp"
#include "testing/log_capture.hpp"
#include "testing/memory_blobs.hpp"

namespace td::controllers {
namespace {

using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// Fixture with one tenant, one user and a context that uses the memory blob store. Tests write
// rows with insert, start the jobs with run_once and read the outcome with texts.
class InstallationJobs : public testing::ControllerTest {
 protected:
  void SetUp() override {
    testing::ControllerTest::SetUp();
    context_ = make_context("jobs");
    context_->blob_store = blobs_;
    tenant_ = make_tenant("t");
    user_ = make_user("u");
  }

  // Set-up rows whose parents the run never reads are inserted without them.
  void insert(const std::string& statements) {
    // The replica role turns off the foreign key triggers for these statements, so a session can
    // name an agent that does not exist. The search path lets the statements leave out the schema
    // name.
    admin("SET session_replication_role = replica; SET search_path = taldrin; " + statements);
  }
  // The first column of each row, as text.
  Strings texts(std::string_view query) {
    auto rows = platform([&](store::Tx& tx) -> StoreResult<Strings> {
      auto result = tx.query(query);
      if (!result) return store_fail(result.error());
      Strings out;
      // The first column is dereferenced without a check, so a query must not return null there.
      // That is why the queries below wrap nullable columns in coalesce.
      for (const auto& row : *result) out.push_back(*row.get<std::string>(0));
      return out;
    });
    // Throwing lets the helper return plain strings for use inside EXPECT_EQ. GoogleTest reports
    // the exception as a failure of the running test.
    if (!rows) throw std::runtime_error(rows.error().message);
    return *rows;
  }

  // Passes the real clock, so a new gate lets the sweep run and a gate used within the hour does
  // not.
  Result<void> run_once(BlobSweepGate& gate) {
    return run_installation_jobs_now(*context_, gate, BlobSweepGate::Clock::now());
  }

  std::string t() const { return tenant_.to_string(); }

  std::shared_ptr<testing::MemoryBlobStore> blobs_ = std::make_shared<testing::MemoryBlobStore>();
  std::shared_ptr<ControllerContext> context_;
  Uuid tenant_, user_;
};

// One run over all the row clean-ups at once. For each kind of row there is one past its limit
// and, where a limit applies, one just short of it, so a limit that moves in either direction
// changes an expected list.
TEST_F(InstallationJobs, ClosesExpiresAndDeletesWhatIsDue) {
  // Exploration sessions, named by their id's last digits.
  const auto session = [&](int n, const char* created, const char* used, const char* closed) {
    // The number is padded to two digits at the end of the id, which is what right(id::text, 2)
    // reads back later. A null closed argument writes NULL for both the closing time and the
    // reason, giving an open session.
    return fmt::format(
        "INSERT INTO explore_session (id, tenant_id, agent_instance_id, kind, created_by, "
        "start_url, created_at, last_used_at, closed_at, close_reason) VALUES "
        "('00000000-0000-7000-8000-0000000000{:02}', '{}', gen_random_uuid(), 'session', '{}', "
        "'https://x', now() - interval '{}', now() - interval '{}', {}, {});",
        n, t(), user_.to_string(), created, used,
        closed ? fmt::format("now() - interval '{}'", closed) : "NULL",
        closed ? "'stopped'" : "NULL");
  };
  const auto request = [&](int n, int session_n, const char* op) {
    // The second number picks the parent session by the same two digits. Requests and sessions
    // differ in the fourth group of the id, so their numbers may overlap.
    return fmt::format(
        "INSERT INTO explore_request (id, tenant_id, session_id, agent_instance_id, op) VALUES "
        "('00000000-0000-7000-9000-0000000000{:02}', '{}', "
        "'00000000-0000-7000-8000-0000000000{:02}', gen_random_uuid(), '{}');",
        n, t(), session_n, op);
  };
  // Requests 1 to 3 belong to the idle session, 4 to the one that is deleted and 5 to the one that
  // stays open. Closing must therefore answer 1 and 3, leave the close request 2 and the open
  // session's request 5 alone, and 4 must vanish with its session.
  insert(session(1, "40 minutes", "1 minute", nullptr) +    // expired
         session(2, "20 minutes", "15 minutes", nullptr) +  // idle
         session(3, "20 minutes", "5 minutes", nullptr) +   // stays open
         session(4, "3 hours", "3 hours", "59 minutes") +   // stays closed
         session(5, "3 hours", "3 hours", "61 minutes") +   // deleted
         request(1, 2, "do") + request(2, 2, "close") + request(3, 2, "observe") +
         request(4, 5, "do") + request(5, 3, "do"));

  // Agent sessions.
  const auto agent_session = [&](int n, const char* state, const char* connector,
                                 const char* expires, const char* ends, const char* finished) {
    // The expiry and end intervals are added to the current time, so a minus sign puts them in the
    // past, while the finished interval is subtracted and is written without one. The sample count
    // of 4 returns later as the event count in the result of session 3.
    return fmt::format(
        "INSERT INTO agent_session (id, tenant_id, connector_id, agent_instance_id, kind, state, "
        "created_by, expires_at, ends_at, finished_at, sample_count) VALUES "
        "('00000000-0000-7000-a000-0000000000{:02}', '{}', {}, gen_random_uuid(), 'tap', '{}', "
        "'{}', now() + interval '{}', {}, {}, 4);",
        n, t(), connector ? "gen_random_uuid()" : "NULL", state, user_.to_string(), expires,
        ends ? fmt::format("now() + interval '{}'", ends) : "NULL",
        finished ? fmt::format("now() - interval '{}'", finished) : "NULL");
  };
  // Sessions 5 and 6 are both past their expiry, yet only the one overdue by 61 seconds fails,
  // since a connector gets some time to report the end. Sessions 7 and 8 expired two hours ago but
  // are already done, so for them only the finishing time counts.
  insert(agent_session(1, "queued", nullptr, "-1 second", nullptr, nullptr) +    // expired
         agent_session(2, "queued", nullptr, "1 minute", nullptr, nullptr) +     // stays
         agent_session(3, "running", nullptr, "1 hour", "-1 second", nullptr) +  // done
         agent_session(4, "running", nullptr, "1 hour", "1 minute", nullptr) +   // stays
         agent_session(5, "running", "c", "-61 seconds", nullptr, nullptr) +     // failed
         agent_session(6, "running", "c", "-50 seconds", nullptr, nullptr) +     // stays
         agent_session(7, "done", nullptr, "-2 hours", nullptr, "61 minutes") +  // deleted
         agent_session(8, "done", nullptr, "-2 hours", nullptr, "59 minutes"));  // stays

  // Live views, web sessions, and rows of a day.
  const auto view = [&](const char* name, const char* kind, const char* watched,
                        const char* ended) {
    // The target doubles as the row's name in the check below. A watched interval of zero seconds
    // equals the time of the insert and has already passed when the run begins.
    return fmt::format(
        "INSERT INTO live_view (id, tenant_id, agent_instance_id, target_kind, target, frames, "
        "created_by, watched_until, ended_at) VALUES (gen_random_uuid(), '{}', gen_random_uuid(), "
        "'{}', '{}', false, '{}', now() + interval '{}', {});",
        t(), kind, name, user_.to_string(), watched,
        ended ? fmt::format("now() - interval '{}'", ended) : "NULL");
  };
  // An ended case view is dropped after 61 seconds but not after 50, while the monitor view that
  // ended a day ago stays. The operation rows are in a plain literal and use single braces,
  // whereas the last part goes through fmt, where braces are placeholders.
  insert(view("monitor-ended", "monitor", "1 minute", "1 day") +
         view("case-ended", "case", "1 minute", "61 seconds") +
         view("case-ending", "case", "1 minute", "50 seconds") +
         view("unwatched", "session", "0 seconds", nullptr) +
         "INSERT INTO web_session (id, data, expiry_date) VALUES "
         "('expired', '', now() - interval '1 second'), ('live', '', now() + interval '1 hour');"
         "INSERT INTO operation (id, kind, object_id, state, finished_at, result) VALUES "
         "(gen_random_uuid(), 'old', 'x', 'succeeded', now() - interval '25 hours', '{}'),"
         "(gen_random_uuid(), 'recent', 'x', 'succeeded', now() - interval '23 hours', '{}');" +
         fmt::format(
             "INSERT INTO idempotency_key (principal_id, key, request_hash, response_status, "
             "response_body, created_at) VALUES (gen_random_uuid(), 'old', '', 200, '', "
             "now() - interval '25 hours'), (gen_random_uuid(), 'recent', '', 200, '', "
             "now() - interval '23 hours');"
             "INSERT INTO test_run_receipt (tenant_id, run_id, agent_instance_id, received_at) "
             "VALUES ('{0}', gen_random_uuid(), gen_random_uuid(), now() - interval '25 hours'),"
             "('{0}', '00000000-0000-7000-b000-000000000001', gen_random_uuid(), "
             "now() - interval '23 hours');",
             t()));

  // Opened before the run, because PostgreSQL delivers a notification only to sessions that are
  // already listening.
  testing::NotifyListener listener(db_.app_conninfo, {"agent_actions"});
  BlobSweepGate gate;
  ASSERT_TRUE(run_once(gate));

  // The third word tells a session closed by this run from one closed before: session 4 was closed
  // 59 minutes ago and gives false. The open session has no closing time, so its text ends in a
  // blank.
  EXPECT_EQ(
      texts("SELECT right(id::text, 2) || ' ' || coalesce(close_reason, 'open') || ' ' || "
            "coalesce((closed_at > now() - interval '1 minute')::text, '') FROM explore_session "
            "ORDER BY id"),
      (Strings{"01 expired true", "02 idle true", "03 open ", "04 stopped false"}));
  EXPECT_EQ(texts("SELECT right(id::text, 2) || ' ' || coalesce(answer::text, '-') "
                  "FROM explore_request ORDER BY id"),
            (Strings{R"x(01 {"error": "the session ended (idle)"})x", "02 -",
                     R"x(03 {"error": "the session ended (idle)"})x", "05 -"}));
  // Shows the result if there is one, then the error, then a dash. Expired session 1 has neither,
  // the finished tap has a result and the overdue connector session has an error text.
  EXPECT_EQ(
      texts("SELECT right(id::text, 2) || ' ' || state || ' ' || "
            "coalesce(result::text, error, '-') FROM agent_session ORDER BY id"),
      (Strings{"01 expired -", "02 queued -", R"(03 done {"events":4})", "04 running -",
               "05 failed the connector did not finish the session", "06 running -", "08 done -"}));
  EXPECT_EQ(texts("SELECT target FROM live_view ORDER BY target"),
            (Strings{"case-ending", "monitor-ended"}));
  EXPECT_EQ(texts("SELECT id FROM web_session"), Strings{"live"});
  EXPECT_EQ(texts("SELECT kind FROM operation"), Strings{"recent"});
  EXPECT_EQ(texts("SELECT key FROM idempotency_key"), Strings{"recent"});
  EXPECT_EQ(texts("SELECT run_id::text FROM test_run_receipt"),
            Strings{"00000000-0000-7000-b000-000000000001"});

  // The answered requests' waiters and the finished tap's, in that order.
  sql("SELECT pg_notify('agent_actions', 'marker')");
  // Exploration sessions are closed before agent sessions are settled, which fixes this order.
  // Neither the expired session 1 nor the failed session 5 appears in the list.
  EXPECT_EQ(listener.until("marker"),
            (Strings{"00000000-0000-7000-9000-000000000001", "00000000-0000-7000-9000-000000000003",
                     "00000000-0000-7000-a000-000000000003"}));
}

// Covers the two ways an agent is removed, by silence after pairing and by removal from its
// connector, and in both cases whether its host goes too.
TEST_F(InstallationJobs, ForgetsSilentPairedAgentsAndRemovedConnectorAgents) {
  // name, host, facts, last seen, enrolled, connector flags
  struct Agent {
    const char* name;
    const char* host;
    std::string facts;
    const char* last_seen;  // interval ago, or null
    const char* enrolled;
    // When set, the row gets a connector id and the removed flag; the time of removal comes from
    // the facts.
    bool removed;
  };
  // The time is taken from the database, the clock the clean-up queries are measured against, and
  // placed in the JSON as text.
  const std::string removed_2h =
      R"({"removed_at": ")" + texts("SELECT (now() - interval '2 hours')::text")[0] + R"("})";
  const std::string removed_30m =
      R"({"removed_at": ")" + texts("SELECT (now() - interval '30 minutes')::text")[0] + R"("})";
  // Pairing is told by the presence of the paired_by key: "silent" has it with a null value and is
  // forgotten, "unpaired" lacks it and stays, though neither was ever seen. Being seen 50 minutes
  // ago saves "recent", and 61 minutes is too long for "shared-silent". Two agents leave h-gone
  // together, so the host goes with the second, while h-shared and h-kept each have another agent
  // that keeps them. "going" was removed only 30 minutes ago and stays.
  const Agent agents[] = {
      {"silent", "h-silent", R"({"paired_by": null})", nullptr, "2 hours", false},
      {"recent", "h-recent", R"({"paired_by": "u"})", "50 minutes", "2 hours", false},
      {"shared-silent", "h-shared", R"({"paired_by": "u"})", "61 minutes", "2 hours", false},
      {"shared-other", "h-shared", "{}", nullptr, "2 hours", false},
      {"unpaired", "h-unpaired", "{}", nullptr, "2 hours", false},
      {"gone-1", "h-gone", removed_2h, nullptr, "1 day", true},
      {"gone-2", "h-gone", removed_2h, nullptr, "1 day", true},
      {"gone-3", "h-kept", removed_2h, nullptr, "1 day", true},
      {"kept-3", "h-kept", "{}", nullptr, "1 day", false},
      {"going", "h-going", removed_30m, nullptr, "1 day", true},
  };
  // No connector row is created for this id, which works because insert skips the foreign key
  // checks.
  const Uuid connector = Uuid::v7();
  std::string sql_text;
  for (const char* host :
       {"h-silent", "h-recent", "h-shared", "h-unpaired", "h-gone", "h-kept", "h-going"})
    sql_text += fmt::format(
        "INSERT INTO host (id, tenant_id, name) VALUES (gen_random_uuid(), "
        "'{}', '{}');",
        t(), host);
  // Hosts come first in the statement text, since each agent finds its host by selecting on the
  // name. The agent's name also serves as its credential hash, so every agent starts with a hash
  // that can be dropped.
  for (const auto& a : agents)
    sql_text += fmt::format(
        "INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, facts, "
        "last_seen_at, enrolled_at, connector_id, flags, credential_hash) SELECT "
        "gen_random_uuid(), '{0}', id, 'vector', '{1}', '{2}', {3}, now() - interval '{4}', {5}, "
        "{6}, '{1}'::bytea FROM host WHERE name = '{7}';",
        t(), a.name, a.facts,
        a.last_seen ? fmt::format("now() - interval '{}'", a.last_seen) : "NULL", a.enrolled,
        a.removed ? "'" + connector.to_string() + "'" : "NULL", a.removed ? "'{removed}'" : "'{}'",
        a.host);
  insert(sql_text);

  // Read before the run, because afterwards these rows and their ids no longer exist. The text has
  // the form of the notification, so the two lists can be compared directly.
  const Strings forgotten = texts(
      "SELECT 'credential:' || id FROM agent_instance WHERE external_id IN "
      "('silent', 'shared-silent', 'gone-1', 'gone-2', 'gone-3') ORDER BY 1");
  testing::NotifyListener listener(db_.app_conninfo, {"td_cache"});
  BlobSweepGate gate;
  ASSERT_TRUE(run_once(gate));
  EXPECT_EQ(texts("SELECT external_id FROM agent_instance ORDER BY external_id"),
            (Strings{"going", "kept-3", "recent", "shared-other", "unpaired"}));
  EXPECT_EQ(texts("SELECT name FROM host ORDER BY name"),
            (Strings{"h-going", "h-kept", "h-recent", "h-shared", "h-unpaired"}));
  // Every forgotten agent's credential is dropped by every replica.
  sql("SELECT pg_notify('td_cache', 'marker')");
  // The set puts the notes in order and merges repeats, so the test does not depend on how often
  // or in which order an agent is announced.
  std::set<std::string> credentials;
  for (const auto& note : listener.until("marker"))
    if (note.starts_with("credential:")) credentials.insert(note);
  EXPECT_EQ(Strings(credentials.begin(), credentials.end()), forgotten);
}

// Deleting expired web sessions is the last clean-up step, so a failure there is the strongest
// case: all the earlier steps have already run and must be undone.
TEST_F(InstallationJobs, AFailingStatementLeavesEveryCleanUpUndone) {
  insert(fmt::format(
      "INSERT INTO web_session (id, data, expiry_date) VALUES ('expired', '', now() - interval "
      "'1 second');"
      "INSERT INTO operation (id, kind, object_id, state, finished_at, result) VALUES "
      "(gen_random_uuid(), 'old', 'x', 'succeeded', now() - interval '25 hours', '{{}}');"
      "INSERT INTO agent_session (id, tenant_id, agent_instance_id, kind, state, created_by, "
      "expires_at, ends_at) VALUES (gen_random_uuid(), '{}', gen_random_uuid(), 'tap', "
      "'running', '{}', now() + interval '1 hour', now() - interval '1 second');"
      "INSERT INTO blob_delete (key) VALUES ('a');",
      t(), user_.to_string()));
  // This put is the single call the store may show at the end, since neither the queue nor the
  // sweep is reached.
  ASSERT_TRUE(blobs_->put("a", "x"));
  // The trigger fires for each row, so it needs the expired session inserted above. Without a row
  // to delete the statement would succeed.
  admin(
      "CREATE FUNCTION taldrin.refuse() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'refused by test'; END $$;"
      "CREATE TRIGGER refuse BEFORE DELETE ON taldrin.web_session "
      "FOR EACH ROW EXECUTE FUNCTION taldrin.refuse();");

  testing::NotifyListener listener(db_.app_conninfo, {"agent_actions"});
  BlobSweepGate gate;
  auto ran = run_once(gate);
  ASSERT_FALSE(ran);
  EXPECT_NE(ran.error().message.find("refused by test"), std::string::npos) << ran.error().message;
  // The operation is 25 hours old and would be purged, and the tap is past its end and would
  // become done. Finding both unchanged shows that the earlier steps were rolled back.
  EXPECT_EQ(texts("SELECT kind FROM operation"), Strings{"old"});
  EXPECT_EQ(texts("SELECT state FROM agent_session"), Strings{"running"});
  // The later phases did not run.
  EXPECT_EQ(texts("SELECT key FROM blob_delete"), Strings{"a"});
  EXPECT_TRUE(blobs_->calls().size() == 1u);  // the put above
  sql("SELECT pg_notify('agent_actions', 'marker')");
  // PostgreSQL sends notifications at commit, so the one for the finished tap disappears with the
  // transaction and nothing precedes the marker.
  EXPECT_EQ(listener.until("marker"), Strings{});
}

// The refused key comes second in the queue, so the keys after it show that one refusal does not
// stop the batch.
TEST_F(InstallationJobs, DrainsTheBlobDeleteQueueKeepingWhatTheStoreRefuses) {
  // The queue times are a minute apart because the expected calls follow the age of the entries.
  // Rows with equal times would have no fixed order.
  insert(
      "INSERT INTO blob_delete (key, enqueued_at) VALUES "
      "('tenants/x/', now() - interval '4 minutes'), ('refused', now() - interval '3 minutes'), "
      "('', now() - interval '2 minutes'), ('catalog/one', now() - interval '1 minute');");
  // The object under "tenants/y/" has no queue entry and must survive, which shows that the prefix
  // deletion stays within "tenants/x/".
  for (const char* key : {"tenants/x/a", "tenants/x/b/c", "tenants/y/a", "catalog/one", "refused"})
    ASSERT_TRUE(blobs_->put(key, "x"));
  blobs_->refuse("refused");
  // Drops the puts from the record, so that the first calls checked below are the deletions of the
  // queue.
  blobs_->clear_calls();

  testing::LogCapture logs;
  BlobSweepGate gate;
  ASSERT_TRUE(run_once(gate));
  EXPECT_EQ(texts("SELECT key FROM blob_delete"), Strings{"refused"});
  EXPECT_EQ(blobs_->keys(), (Strings{"refused", "tenants/y/a"}));
  const Strings calls = blobs_->calls();
  // Only the first four calls are compared, because the new gate also lets the sweep run and its
  // listings follow in the record.
  EXPECT_EQ(
      Strings(calls.begin(), calls.begin() + 4),
      (Strings{"delete_prefix tenants/x/", "delete refused", "delete ", "delete catalog/one"}));
  // The second "refused" is the key: the store's message is the word refused followed by the key,
  // which here is the same word.
  EXPECT_EQ(logs.lines_starting("warning blob delete"),
            Strings{"warning blob delete failed key=refused error=refused refused"});
}

// Times are passed in as values, so an hour goes by without waiting. The first part tests the gate
// alone and the rest tests it through whole runs.
TEST_F(InstallationJobs, SweepsAtMostOnceAnHourAndStampsTheHourWithoutAStore) {
  const auto start = BlobSweepGate::Clock::now();
  struct Case {
    std::chrono::seconds since_first;
    bool sweeps;
  };
  BlobSweepGate gate;
  ASSERT_TRUE(gate.take(start));
  for (const Case c : {Case{59min, false}, Case{3599s, false}, Case{60min, true}}) {
    // Each case gets a gate stamped only at the start. With a shared one, a case that passes would
    // move the stamp and change the result of any case after it.
    BlobSweepGate copy;
    ASSERT_TRUE(copy.take(start));
    EXPECT_EQ(copy.take(start + c.since_first), c.sweeps) << c.since_first.count();
  }

  // Without a blob store the run still rotates keys and takes the hour.
  context_->blob_store = nullptr;
  BlobSweepGate fresh;
  ASSERT_TRUE(run_installation_jobs_now(*context_, fresh, start));
  // The refusal proves that the run stamped the gate at the start. An unstamped gate would let its
  // first caller through.
  EXPECT_FALSE(fresh.take(start + 59min));

  // With a store, the listing shows when the sweeper ran.
  context_->blob_store = blobs_;
  BlobSweepGate timed;
  // The run at 59 minutes is refused and does not move the stamp, so the one at 60 minutes is
  // measured from the start and sweeps again.
  for (const auto at : {start, start + 59min, start + 60min}) {
    ASSERT_TRUE(run_installation_jobs_now(*context_, timed, at));
  }
  Strings lists;
  for (const auto& call : blobs_->calls())
    if (call.starts_with("list catalog/")) lists.push_back(call);
  // Each sweep lists the catalog prefix exactly once, so two such calls mean two sweeps in three
  // runs.
  EXPECT_EQ(lists.size(), 2u);
}

}  // namespace
}  // namespace td::controllers
