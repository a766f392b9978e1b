// The suite-runs controller on the real `taldrin serve`: a Suite with a
// cron schedule in a time zone starts its runs by itself, one per slot,
// and a finished run is claimed once and each of its Suite's matching
// notification entries tried once and audited.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-core/time.hpp"
#include "td-store/reconcile.hpp"
#include "testing/enrollment_tokens.hpp"
#include "testing/fake_http.hpp"
#include "testing/fake_https.hpp"
#include "testing/served_fleet.hpp"
#include "testing/served_runners.hpp"
#include "testing/spec_revision.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
using core::Uuid;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view HOOK_SECRET = "hook-s3cret";

std::string browser_test(std::string_view name) {
  return spec_file("Test", name,
                   "timeout = \"30s\"\nscript = \"console.log(1);\"\n"
                   "[spec.browser]\nstartUrl = \"https://shop.example/\"\n");
}

// Polls `done` until it holds or the deadline passes; the controller's
// work has no event a test can wait on.
template <class F>
bool poll_until(F done, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(250ms);
  }
  return done();
}

class SuiteControllerServed : public ServedRunnersTest {
 protected:
  // The fakes live on the loopback.
  std::string extra_config() const override {
    return ServedRunnersTest::extra_config() + "[egress]\ndeny = []\nown_networks = false\n";
  }

  HttpReply runner_post(std::string_view path, std::string body,
                        std::string_view content_type = "application/json") {
    return ServedRunnersTest::runner_post(credential_, path, std::move(body), content_type);
  }

  void enroll_runner() {
    credential_ = ServedRunnersTest::enroll_runner(
                      token_, runner_enrollment("runner-1", "1.4.0",
                                                R"(,"browser":{"available":true,"product":"edge"})"),
                      R"({"version":"1.4.0","health":"healthy",)"
                      R"("browser":{"available":true,"product":"edge"},"test_api":1})")
                      .credential;
    ASSERT_FALSE(credential_.empty());
  }

  // The tenant's rows of one text query.
  std::vector<std::vector<std::string>> rows(std::string_view sql, std::size_t columns) {
    return in_tenant([&](store::Tx& tx) -> store::StoreResult<std::vector<std::vector<std::string>>> {
      auto found = tx.query(sql);
      if (!found) return std::unexpected(found.error());
      std::vector<std::vector<std::string>> out;
      for (const auto& row : *found) {
        std::vector<std::string> values;
        for (std::size_t i = 0; i < columns; ++i) {
          auto v = row.get<std::optional<std::string>>(static_cast<int>(i));
          values.push_back(v && *v ? **v : "");
        }
        out.push_back(std::move(values));
      }
      return out;
    });
  }

  HttpReply post_result(const json::value& job, std::string_view result) {
    const std::string run = fmt::format(
        R"({{"run_id":"{}","test":{},"revision":{},"script_hash":{},"started_at":"{}",)"
        R"("duration_ms":1200,"result":"{}","message":null,"steps":[],"output":"log",)"
        R"("evidence":[],"case":"{}","attempt":{}}})",
        Uuid::v7().to_string(), json::serialize(job.at("test").at("name")),
        job.at("revision").as_int64(), json::serialize(job.at("test").at("script_hash")),
        core::format_rfc3339(core::now()), result, std::string(job.at("case").as_string()),
        job.at("attempt").as_int64());
    return runner_post("results",
                       "--b\r\nContent-Disposition: form-data; name=\"results\"\r\nContent-Type: "
                       "application/json\r\n\r\n[" +
                           run + "]\r\n--b--\r\n",
                       "multipart/form-data; boundary=b");
  }

  std::string credential_;
};

TEST_F(SuiteControllerServed, AScheduledSuiteStartsOneRunPerSlotByItself) {
  ASSERT_NO_FATAL_FAILURE(enroll_runner());
  write_spec({{"tests/login.toml", browser_test("login")},
              {"suites/minutely.toml",
               spec_file("Suite", "minutely",
                         "tests = [\"login\"]\nschedule = \"* * * * *\"\n"
                         "timezone = \"Europe/Berlin\"\n")}});

  const std::string scheduled =
      "SELECT idempotency_key, id::text, trigger::text FROM suite_run "
      "WHERE suite_name = 'minutely' ORDER BY created_at";
  ASSERT_TRUE(poll_until([&] { return rows(scheduled, 3).size() >= 2; }, 200s))
      << server_->output();
  const auto runs = rows(scheduled, 3);
  std::set<std::string> keys;
  std::vector<core::Timestamp> slots;
  for (const auto& run : runs) {
    EXPECT_EQ(run[2], "schedule");
    ASSERT_TRUE(run[0].starts_with("schedule:minutely:")) << run[0];
    keys.insert(run[0]);
    auto slot = core::parse_rfc3339(run[0].substr(std::string("schedule:minutely:").size()));
    ASSERT_TRUE(slot) << run[0];
    slots.push_back(*slot);
  }
  EXPECT_EQ(keys.size(), runs.size()) << "a slot got two runs";
  EXPECT_EQ(slots[1] - slots[0], std::chrono::minutes(1));
  EXPECT_EQ(std::chrono::floor<std::chrono::minutes>(slots[0]), slots[0]);

  // The state holds the latest slot and its run; each run is audited.
  const auto state = rows(
      "SELECT to_char(last_scheduled_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), "
      "last_run_id::text FROM suite_schedule_state WHERE suite_name = 'minutely'",
      2);
  ASSERT_EQ(state.size(), 1u);
  const auto latest = rows(scheduled, 3).back();
  EXPECT_EQ("schedule:minutely:" + state[0][0], latest[0]);
  EXPECT_EQ(state[0][1], latest[1]);
  const auto audited = rows(
      "SELECT details->>'trigger', details->>'slot' FROM audit_event WHERE action = 'suite.run' "
      "ORDER BY seq",
      2);
  ASSERT_GE(audited.size(), 2u);
  EXPECT_EQ(audited[0][0], "schedule");
  EXPECT_EQ("schedule:minutely:" + audited[0][1], runs[0][0]);
}

TEST_F(SuiteControllerServed, AFinishedRunIsClaimedOnceAndEachMatchingEntryAudited) {
  // Spec files name https:// destinations only; these fakes' certificates
  // come from a CA the server does not trust, so every delivery fails at
  // the handshake, is audited with its error and is not tried again.
  // (What the requests carry is checked against plain-HTTP fakes where
  // delivery is tested on its own.)
  const auto accept = [](const SeenRequest&) { return Answer{204, ""}; };
  FakeHttpsServer hook(accept);
  FakeHttpsServer github(accept);
  ASSERT_NO_FATAL_FAILURE(enroll_runner());
  write_spec(
      {{"tests/login.toml", browser_test("login")},
       {"secrets/hook.toml", spec_file("Secret", "hook_key", "grant = {}\n")},
       {"suites/smoke.toml",
        spec_file("Suite", "smoke",
                  fmt::format("tests = [\"login\"]\n"
                              "[[spec.notify]]\nkind = \"webhook\"\nurl = \"{}\"\nsecretRef = \"hook_key\"\n"
                              "[[spec.notify]]\nkind = \"github\"\nurl = \"{}\"\nrepo = \"acme/shop\"\n"
                              "[[spec.notify]]\nkind = \"gitlab\"\nurl = \"{}\"\nrepo = \"acme/shop\"\n"
                              "[[spec.notify]]\nkind = \"webhook\"\nurl = \"{}\"\non = [\"passed\"]\n",
                              hook.url("/hooks/suite"), github.url("/api/v3"), github.url(),
                              hook.url("/only-passed")))}});
  ASSERT_NO_FATAL_FAILURE(write_secret_value("hook_key", HOOK_SECRET));

  // A run without a ref: the commit statuses are skipped.
  auto unlabelled = ask("POST", "/api/v1/suite-runs", R"({"suite":"smoke"})");
  ASSERT_EQ(unlabelled.status, 202) << unlabelled.body;
  const std::string first(json::parse(unlabelled.body).at("id").as_string());
  auto polled = runner_post("cases/poll", R"({"capacity":{"browser":1}})");
  ASSERT_EQ(polled.status, 200) << polled.body;
  auto jobs = json::parse(polled.body).at("cases").as_array();
  ASSERT_EQ(jobs.size(), 1u) << polled.body;
  ASSERT_EQ(post_result(jobs[0], "failed").status, 200);
  auto finished = ask("GET", "/api/v1/suite-runs/" + first + "?wait=30s");
  ASSERT_EQ(json::parse(finished.body).at("state"), "finished") << finished.body;

  const std::string notify_sql =
      "SELECT object_id, details->>'kind', details->>'url', details->>'result', "
      "details->>'status', details->>'error', actor_kind FROM audit_event "
      "WHERE action = 'suite.notify' ORDER BY seq";
  ASSERT_TRUE(poll_until([&] { return rows(notify_sql, 7).size() >= 3; }, 60s))
      << server_->output();
  auto audited = rows(notify_sql, 7);
  ASSERT_EQ(audited.size(), 3u);  // the passed-only webhook does not fire
  for (const auto& a : audited) {
    EXPECT_EQ(a[0], first);
    EXPECT_EQ(a[3], "failed");
    EXPECT_EQ(a[6], "system");
  }
  EXPECT_EQ(audited[0][1], "webhook");
  EXPECT_EQ(audited[0][2], hook.url("/hooks/suite"));
  EXPECT_EQ(audited[0][4], "error");
  EXPECT_NE(audited[0][5].find("certificate"), std::string::npos) << audited[0][5];
  EXPECT_EQ(audited[1][1], "github");
  EXPECT_EQ(audited[1][4], "skipped");
  EXPECT_EQ(audited[1][5], "suite run has no ref");
  EXPECT_EQ(audited[2][1], "gitlab");
  EXPECT_EQ(audited[2][4], "skipped");
  EXPECT_TRUE(hook.requests().empty());

  // A run with a ref: each status is tried once, as is the webhook.
  auto labelled = ask("POST", "/api/v1/suite-runs", R"({"suite":"smoke","ref":"abc123"})");
  ASSERT_EQ(labelled.status, 202) << labelled.body;
  const std::string second(json::parse(labelled.body).at("id").as_string());
  polled = runner_post("cases/poll", R"({"capacity":{"browser":1}})");
  jobs = json::parse(polled.body).at("cases").as_array();
  ASSERT_EQ(jobs.size(), 1u) << polled.body;
  ASSERT_EQ(post_result(jobs[0], "passed").status, 200);
  ASSERT_TRUE(poll_until([&] { return rows(notify_sql, 7).size() >= 7; }, 60s))
      << server_->output();
  audited = rows(notify_sql, 7);
  ASSERT_EQ(audited.size(), 7u);
  for (std::size_t i = 3; i < 7; ++i) {
    EXPECT_EQ(audited[i][0], second);
    EXPECT_EQ(audited[i][3], "passed");
    EXPECT_EQ(audited[i][4], "error") << audited[i][5];
  }
  EXPECT_EQ(audited[6][2], hook.url("/only-passed"));
  EXPECT_TRUE(rows("SELECT id FROM suite_run WHERE notified_at IS NULL", 1).empty());
}

}  // namespace
}  // namespace td::taldrin
