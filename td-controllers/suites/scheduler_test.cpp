/*
 * Runs scheduler passes against a test store at chosen instants and reads back the run keys and
 * the last recorded slot. Spec files are written first, then pass() gets a baseline, which stands
 * for the process start, and the instant taken as now. Deleting the state row between passes
 * imitates a process that has not yet seen the Suite recorded. The cases cover missed slots, a key
 * already held and slots that have to be skipped.
 */
#include "td-controllers/suites/scheduler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "td-core/time.hpp"
#include "testing/log_capture.hpp"
#include "testing/spec_revision.hpp"
#include "testing/store_suite_runs.hpp"

namespace td::controllers::suites {
namespace {

// The text must be valid RFC 3339, since the result is dereferenced unchecked.
core::Timestamp at(std::string_view text) { return *core::parse_rfc3339(text); }

std::string browser_test(std::string_view name) {
  return testing::spec_file("Test", name,
                            "timeout = \"30s\"\nscript = \"console.log(1);\"\n"
                            "[spec.browser]\nstartUrl = \"https://shop.example/\"\n");
}

class SuiteScheduler : public testing::SuiteStoreTest {
 protected:
  void write(const testing::SpecFileTexts& files) {
    testing::write_spec_files(*pool_, tenant_, files, "suites");
  }

  store::StoreResult<void> pass(core::Timestamp baseline, core::Timestamp now) {
    // A new cache for each pass, so no tree read by an earlier one carries over.
    trees_ = std::make_unique<render::SpecTreeCache>();
    return schedule_suites({&*pool_, trees_.get(), baseline}, tenant_, now);
  }

  // "key trigger" of the tenant's runs, oldest first.
  std::vector<std::string> runs() {
    // In SQL, joining a null key gives null, so this expects every run to have a key.
    return testing::ok(in_tenant([&](store::Tx& tx) -> store::StoreResult<std::vector<std::string>> {
      auto rows = tx.query(
          "SELECT idempotency_key || ' ' || trigger::text FROM suite_run ORDER BY created_at, id");
      if (!rows) return store::store_fail(rows.error());
      std::vector<std::string> out;
      for (const auto& r : *rows) out.push_back(*r.get<std::string>(0));
      return out;
    }));
  }

  // None when the Suite has no state row yet.
  std::optional<std::string> last_slot(std::string_view suite) {
    auto state = testing::ok(in_tenant([&](store::Tx& tx) {
      return store::get_suite_schedule_state(tx, tenant_, suite);
    }));
    if (!state) return std::nullopt;
    return core::format_rfc3339(state->last_scheduled_at);
  }

  std::unique_ptr<render::SpecTreeCache> trees_;
};

TEST_F(SuiteScheduler, GivesOnlyTheLatestDueSlotOneRun) {
  add_runner("runner-1");
  write({{"tests/login.toml", browser_test("login")},
         {"suites/hourly.toml",
          testing::spec_file("Suite", "hourly", "tests = [\"login\"]\nschedule = \"0 * * * *\"\n")}});
  // First sight: nothing fired since the start-up, the pass's instant is kept.
  ASSERT_TRUE(pass(at("2025-06-02T09:10:00Z"), at("2025-06-02T09:20:00Z")));
  // The window from 09:10 to 09:20 contains no full hour, so there is no slot to run.
  EXPECT_TRUE(runs().empty());
  EXPECT_EQ(last_slot("hourly"), "2025-06-02T09:20:00Z");
  // Hours later: one run, for 13:00 only.
  ASSERT_TRUE(pass(at("2025-06-02T09:10:00Z"), at("2025-06-02T13:20:00Z")));
  // The search starts at the stored 09:20, which leaves 10:00, 11:00, 12:00 and 13:00 due. Only
  // the last gets a run; the other three are passed over.
  EXPECT_EQ(runs(), std::vector<std::string>{"schedule:hourly:2025-06-02T13:00:00Z schedule"});
  EXPECT_EQ(last_slot("hourly"), "2025-06-02T13:00:00Z");
  // Again a minute later: nothing new.
  ASSERT_TRUE(pass(at("2025-06-02T09:10:00Z"), at("2025-06-02T13:21:00Z")));
  // With 13:00 recorded, the next slot is 14:00, still ahead of 13:21.
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(SuiteScheduler, ASlotWhoseKeyARecentRunHoldsGetsNoSecondRun) {
  add_runner("runner-1");
  write({{"tests/login.toml", browser_test("login")},
         {"suites/hourly.toml",
          testing::spec_file("Suite", "hourly", "tests = [\"login\"]\nschedule = \"0 * * * *\"\n")}});
  // No state row exists yet, so the baseline 12:30 is the lower bound and 13:00 is the slot found.
  ASSERT_TRUE(pass(at("2025-06-02T12:30:00Z"), at("2025-06-02T13:05:00Z")));
  ASSERT_EQ(runs().size(), 1u);
  // Another process, with an older start, meets the same slot.
  testing::ok(in_tenant([&](store::Tx& tx) -> store::StoreResult<void> {
    // Without the row the search falls back to 12:30 and finds 13:00 again, so only the key stands
    // against a second run.
    auto r = tx.execute("DELETE FROM suite_schedule_state WHERE tenant_id = $1", tenant_);
    if (!r) return store::store_fail(r.error());
    return {};
  }));
  ASSERT_TRUE(pass(at("2025-06-02T12:30:00Z"), at("2025-06-02T13:06:00Z")));
  EXPECT_EQ(runs().size(), 1u);
  // The slot is recorded again although this pass created no run.
  EXPECT_EQ(last_slot("hourly"), "2025-06-02T13:00:00Z");
  // The key is the run's for 24 hours only.
  testing::ok(in_tenant([&](store::Tx& tx) -> store::StoreResult<void> {
    // The run's row is aged directly, because the instants given to pass() lie only minutes apart.
    // The state row goes too, or 13:00 would not be searched again.
    auto r = tx.execute(
        "UPDATE suite_run SET created_at = now() - interval '25 hours' WHERE tenant_id = $1",
        tenant_);
    if (!r) return store::store_fail(r.error());
    auto d = tx.execute("DELETE FROM suite_schedule_state WHERE tenant_id = $1", tenant_);
    if (!d) return store::store_fail(d.error());
    return {};
  }));
  ASSERT_TRUE(pass(at("2025-06-02T12:30:00Z"), at("2025-06-02T13:07:00Z")));
  // Slot and key text are the same as before, yet the aged run no longer holds the key.
  EXPECT_EQ(runs().size(), 2u);
}

TEST_F(SuiteScheduler, SkipsWhatCannotBeScheduledWithItsWarning) {
  // Set up before the pass so that its warnings are captured.
  testing::LogCapture log;
  write({{"tests/login.toml", browser_test("login")},
         {"suites/zone.toml",
          testing::spec_file("Suite", "zone",
                             "tests = [\"login\"]\nschedule = \"0 * * * *\"\n"
                             "timezone = \"Europe/Berlin\"\n")},
         {"suites/none.toml",
          testing::spec_file("Suite", "none", "tests = [\"log*\"]\nschedule = \"0 * * * *\"\n"
                                              "setup = \"missing\"\n")}});
  // No runner at all: the slot passes with its warning and no run.
  ASSERT_TRUE(pass(at("2025-06-02T12:30:00Z"), at("2025-06-02T13:05:00Z")));
  EXPECT_TRUE(runs().empty());
  // Berlin is two hours ahead of UTC in June, so 13:00 UTC is 15:00 there, a full hour in both
  // zones. The slot is recorded even though it was skipped.
  EXPECT_EQ(last_slot("zone"), "2025-06-02T13:00:00Z");
  EXPECT_EQ(last_slot("none"), "2025-06-02T13:00:00Z");
  // This warning comes from the Suite "none", whose setup names a Test that was never written. The
  // one below is for "zone", whose Test exists but finds no runner.
  EXPECT_FALSE(log.lines_starting("warning scheduled suite hook test missing; skipping slot").empty());
  EXPECT_FALSE(
      log.lines_starting(
             "warning scheduled suite test has no eligible runner seen within 24 hours; skipping slot")
          .empty());
}

}  // namespace
}  // namespace td::controllers::suites
