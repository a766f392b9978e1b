/*
 * Checks how the wait of a suite case for a runner is explained, how the facts a runner reports
 * are read and served, and that the untrusted-desktop mark stays once it is set. The wait tests
 * work in memory: runner() builds an agent from a JSON text of facts, Scenario collects agents
 * into one RunnerWaitInputs with a fixed clock, and explain_one hands back just the message. The
 * fact tests pass parsed JSON straight to the readers. The last test goes through the store: it
 * merges check-in reports one at a time and compares two readers after each merge.
 */
#include "td-store/runners.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "td-core/json_write.hpp"
#include "td-core/time.hpp"
#include "td-store/reconcile_rows.hpp"
#include "td-store/runner_cases.hpp"
#include "testing/store_suite_runs.hpp"

namespace td::store {
namespace {

using std::chrono::seconds;

// Expected messages hold times worked out from this instant, so it is a constant and not the real
// clock: 180 seconds earlier prints as 2026-03-01T11:57:00Z.
const Timestamp now = *core::parse_rfc3339("2026-03-01T12:00:00Z");
const Uuid run_id = *Uuid::parse("0190c0de-1111-7000-8000-000000000001");
// The first eight digits differ from those of run_id and show up in a message as "run abcdef12…".
const Uuid other_run = *Uuid::parse("abcdef12-2222-7000-8000-000000000002");

// Only the last byte carries n, so ids are distinct for n from 0 to 255; 256 would give the same
// id as 0. Byte 6 holds the version digit 7.
Uuid id_of(int n) {
  Uuid id{};
  id.bytes[15] = static_cast<std::uint8_t>(n);
  id.bytes[6] = 0x70;
  return id;
}

// A ready runner: approved, seen just now, test API 3, a browser.
AgentInstance runner(std::string_view facts = R"({"test_api":3,"browser":{"available":true}})") {
  AgentInstance a;
  a.kind = core::AgentKind::taldrin_agent;
  a.approved_at = now - seconds(3600);
  // Five seconds is far inside the 180 seconds after which a runner counts as offline.
  a.last_seen_at = now - seconds(5);
  a.version = "1.4.0";
  a.facts = boost::json::parse(facts);
  return a;
}

// Inputs for one waiting case. It asks for test API 3, which runner() reports by default, so an
// agent added unchanged is not turned away as too old.
struct Scenario {
  RunnerWaitInputs in;
  Scenario(bool desktop = false) {
    in.suite_case.desktop = desktop;
    in.run_id = run_id;
    in.test_api = 3;
    in.now = now;
  }
  // Enters the runner in two places under the same id: the eligible list of the case and the map
  // of enrolled runners. An id found only in the list counts as no longer enrolled. Returns the
  // scenario so that calls can be chained.
  Scenario& add(int n, std::string name, AgentInstance agent) {
    in.suite_case.eligible.push_back(id_of(n));
    in.runners[id_of(n)] = WaitRunner{std::move(agent), std::move(name)};
    return *this;
  }
  SuiteRunCaseWaiting explain() const { return explain_suite_case_runner_wait(in); }
};

// Explains a case whose sole eligible runner is id_of(1), named win-01. Held cases go in under
// that same id, or they would not count against it; an empty list leaves the map without an entry.
std::string explain_one(AgentInstance agent, bool desktop = false,
                        std::optional<DesktopTrust> trust = std::nullopt,
                        std::vector<HeldCase> held = {}) {
  Scenario s(desktop);
  s.in.suite_case.desktop_trust = trust;
  s.add(1, "win-01", std::move(agent));
  if (!held.empty()) s.in.busy_cases[id_of(1)] = std::move(held);
  return s.explain().message;
}

// Each expectation spoils a ready runner in one or two ways. Where two rules apply, the message
// shows which comes first: missing approval before quarantine, and offline before drained.
TEST(RunnerWait, EachRuleInItsPlace) {
  const std::string p = "waiting for a runner: ";
  // Starts from a fresh runner on each call, so a change made for one expectation cannot reach the
  // next.
  auto with = [](auto change) {
    auto a = runner();
    change(a);
    return a;
  };
  EXPECT_EQ(explain_one(runner()), p + "win-01 takes it at its next poll");
  EXPECT_EQ(explain_one(with([](AgentInstance& a) {
              a.approved_at.reset();
              a.quarantined_at = now;
            })),
            p + "win-01 not approved");
  EXPECT_EQ(explain_one(with([](AgentInstance& a) { a.quarantined_at = now; })),
            p + "win-01 quarantined");
  EXPECT_EQ(explain_one(with([](AgentInstance& a) {
              a.quarantined_at = now;
              a.quarantine_reason = "flaky";
            })),
            p + "win-01 quarantined: flaky");
  EXPECT_EQ(explain_one(with([](AgentInstance& a) { a.last_seen_at.reset(); })),
            p + "win-01 never seen");
  // 180 seconds is offline; a drained runner that is offline shows as offline.
  EXPECT_EQ(explain_one(with([](AgentInstance& a) {
              a.last_seen_at = now - seconds(180);
              a.drained_at = now;
            })),
            p + "win-01 offline since 2026-03-01T11:57:00Z");
  EXPECT_EQ(explain_one(with([](AgentInstance& a) {
              // One microsecond short of 180 seconds still counts as seen, so the drain is
              // reported this time.
              a.last_seen_at = now - std::chrono::microseconds(179'999'999);
              a.drained_at = now;
            })),
            p + "win-01 drained");
  EXPECT_EQ(explain_one(with([](AgentInstance& a) {
              a.drained_at = now;
              a.drain_reason = "patching";
            })),
            p + "win-01 drained (patching)");
  // A last-seen time ten minutes ahead of the clock counts as recent, not as offline.
  EXPECT_EQ(explain_one(with([](AgentInstance& a) { a.last_seen_at = now + seconds(600); })),
            p + "win-01 takes it at its next poll");
  // A runner that reports no test_api counts as older than the required 3, and a runner without a
  // version is described in words.
  EXPECT_EQ(
      explain_one(with([](AgentInstance& a) {
        a.facts.as_object().erase("test_api");
        a.version.reset();
      })),
      p + "taldrin-agent of an unknown version on win-01 is older than this server's test API 3; upgrade it");
  EXPECT_EQ(
      explain_one(runner(), true, DesktopTrust::untrusted),
      p + "win-01 has a trusted desktop, and unreviewed desktop code runs only on one that explores desktop apps");
  // The reverse of the case above: exploring desktop apps makes the desktop untrusted, so a
  // trusted case is refused there.
  EXPECT_EQ(explain_one(runner(R"({"test_api":3,"explore":{"desktop":true}})"), true,
                        DesktopTrust::trusted),
            p + "win-01 has an untrusted desktop, and the case's secrets need a trusted one");
  // The untrusted_desktop member is enough by itself, with no explore report beside it.
  EXPECT_EQ(explain_one(runner(R"({"test_api":3,"untrusted_desktop":true})"), true,
                        DesktopTrust::untrusted),
            p + "win-01 takes it at its next poll");
}

// Walks through the shapes of the desktop fact. No fact at all raises no objection, a desktop that
// is not enabled or not available is explained by its state and message, and an available one may
// still have a holder. A holder without a kind is ignored, while one without a name leaves an
// empty name in the text.
TEST(RunnerWait, DesktopCases) {
  const std::string p = "waiting for a runner: win-01 ";
  struct Case {
    std::string facts, expected;
  } cases[] = {
      {R"({"test_api":3})", "takes it at its next poll"},
      {R"({"test_api":3,"desktop":{"enabled":false}})", "desktop not configured for desktop tests"},
      {R"({"test_api":3,"desktop":{"enabled":true,"available":false,"state":"locked"}})",
       "desktop locked"},
      {R"({"test_api":3,"desktop":{"enabled":true,"available":false,"state":"locked","message":"screen saver"}})",
       "desktop locked: screen saver"},
      {R"({"test_api":3,"desktop":{"enabled":true,"available":false,"message":"no session"}})",
       "desktop no session"},
      {R"({"test_api":3,"desktop":{"enabled":true}})", "desktop not available"},
      {R"({"test_api":3,"desktop":{"enabled":true,"available":true,"state":"active","holder":{"kind":"trial","name":"ann"}}})",
       "runs trial run of ann"},
      {R"({"test_api":3,"desktop":{"enabled":true,"available":true,"holder":{"kind":"repair"}}})",
       "runs repair "},
      {R"({"test_api":3,"desktop":{"enabled":true,"available":true,"holder":{"name":"x"}}})",
       "takes it at its next poll"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.facts);
    EXPECT_EQ(explain_one(runner(c.facts), true), p + c.expected);
  }
  // Held desktop cases come before the holders map, which comes before the facts.
  auto facts =
      R"({"test_api":3,"desktop":{"enabled":true,"available":true,"holder":{"kind":"session","name":"bo"}}})";
  // browse is no desktop case and is passed over. Of the two desktop cases only the first,
  // sap-login, is named.
  EXPECT_EQ(
      explain_one(runner(facts), true, std::nullopt,
                  {{"browse", run_id, false}, {"sap-login", run_id, true}, {"x", other_run, true}}),
      p + "runs case sap-login of this run");
  Scenario s(true);
  s.add(1, "win-01", runner(facts));
  // The map holds finished text, which is printed in place of the session of bo from the facts.
  s.in.desktop_holders[id_of(1)] = "live view of cy";
  EXPECT_EQ(s.explain().message, p + "runs live view of cy");
  EXPECT_EQ(explain_one(runner(facts), true), p + "runs exploration session of bo");
}

// A case without a desktop needs a browser and a free slot. A missing browser fact prints "none
// found", while a message that is present but empty prints as empty parentheses.
TEST(RunnerWait, BrowserCases) {
  const std::string p = "waiting for a runner: win-01 ";
  EXPECT_EQ(explain_one(runner(R"({"test_api":3})")), p + "has no browser (none found)");
  EXPECT_EQ(explain_one(runner(R"({"test_api":3,"browser":{"available":false,"message":""}})")),
            p + "has no browser ()");
  EXPECT_EQ(
      explain_one(runner(
          R"({"test_api":3,"browser":{"available":true},"load":{"cases":{"busy":4,"total":4}}})")),
      p + "runs 4 of 4 case slots");
  // The facts count 1 of 2 slots as busy, but two browser cases, a and b, are held, and these are
  // named. The desktop case d is left out of the list.
  EXPECT_EQ(
      explain_one(
          runner(
              R"({"test_api":3,"browser":{"available":true},"load":{"cases":{"busy":1,"total":2}}})"),
          false, std::nullopt,
          {{"a", run_id, false}, {"d", run_id, true}, {"b", other_run, false}}),
      p + "runs case a of this run, case b of run abcdef12\u2026");
  // One busy case out of a total of 0 does not make the runner full.
  EXPECT_EQ(
      explain_one(runner(
          R"({"test_api":3,"browser":{"available":true},"load":{"cases":{"busy":1,"total":0}}})")),
      p + "takes it at its next poll");
  EXPECT_EQ(
      explain_one(runner(
          R"({"test_api":3,"browser":{"available":true},"load":{"cases":{"busy":-1,"total":1}}})")),
      p + "takes it at its next poll");
}

// Every third runner was never seen. The ready ones come first by name: r01, r02, r04, r05, r07,
// r08, r10 and r11 take places 0 to 7, then r03 and r06 fill the list of ten. r09 and r12 are left
// for the count of 2 more.
TEST(RunnerWait, OrdersListsTenAndCountsTheRest) {
  Scenario s;
  for (int i = 12; i >= 1; --i) {
    auto a = runner();
    if (i % 3 == 0) a.last_seen_at.reset();  // offline: order 3
    s.add(i, fmt::format("r{:02}", i), a);
  }
  s.in.suite_case.eligible.push_back(id_of(5));    // listed twice, shown once
  s.in.suite_case.eligible.push_back(Uuid::v7());  // no longer enrolled
  auto w = s.explain();
  EXPECT_EQ(w.reason, "runners");
  ASSERT_EQ(w.runners.size(), 10u);
  EXPECT_EQ(w.more, 2u);
  EXPECT_EQ(w.runners[0].runner_name, "r01");
  EXPECT_EQ(w.runners[7].runner_name, "r11");
  EXPECT_EQ(w.runners[8].runner_name, "r03");
  EXPECT_EQ(w.runners[8].state, RunnerWaitState::offline);
  EXPECT_TRUE(w.message.ends_with("; r06 never seen; 2 more")) << w.message;

  // The sole eligible id has no runner behind it, which leaves the list empty and gives a sentence
  // of its own.
  Scenario none;
  none.in.suite_case.eligible.push_back(Uuid::v7());
  auto empty = none.explain();
  EXPECT_TRUE(empty.runners.empty());
  EXPECT_EQ(empty.more, 0u);
  EXPECT_EQ(empty.message,
            "waiting for a runner: none of its eligible runners is enrolled any more");
}

// Values of the wrong type or range are read without an error: 99999999999 is cut to 4294967295,
// the largest 32-bit number, while -1 and the string "7" read as 0.
TEST(RunnerFacts, Readers) {
  EXPECT_EQ(runner_test_api(runner(R"({"test_api":7})")), 7u);
  EXPECT_EQ(runner_test_api(runner(R"({"test_api":99999999999})")), 4294967295u);
  EXPECT_EQ(runner_test_api(runner(R"({"test_api":-1})")), 0u);
  EXPECT_EQ(runner_test_api(runner(R"({"test_api":"7"})")), 0u);
  // A runner exactly at the required level is new enough; one level below is refused.
  EXPECT_FALSE(runner_too_old_message(runner(R"({"test_api":3})"), "h", 3));
  EXPECT_EQ(runner_too_old_message(runner(R"({"test_api":2})"), "h", 3),
            "taldrin-agent 1.4.0 on h is older than this server's test API 3; upgrade it");
  // A desktop fact that is not an object gives no reason against the desktop, and a flag that is
  // not a boolean does not count as set.
  EXPECT_FALSE(desktop_unusable_reason(runner(R"({"desktop":"on"})")));
  EXPECT_FALSE(agent_allows_untrusted_desktop(runner(R"({"explore":{"desktop":"yes"}})")));
  AgentInstance never = runner();
  never.last_seen_at.reset();
  EXPECT_FALSE(runner_seen_recently(never, now));
}

// The capabilities a runner reports are served in their records' order,
// nested records too, whatever order the stored facts give (jsonb puts
// shorter keys first); what is stored is neither added to nor dropped.
TEST(RunnerFacts, CapabilitiesServedInTheirRecordsOrder) {
  const auto facts = boost::json::parse(R"({
    "load": {"cases": {"busy": 1, "total": 2}, "monitors": {"total": 4, "busy": 0},
             "sessions": {"total": 1, "busy": 1}},
    "usage": {"error": "denied", "products": 3, "last_collection": 1700000000},
    "browser": {"product": "chrome", "version": "1.2", "message": null, "available": true,
                "concurrency": 2},
    "desktop": {"apps": ["*"], "state": "active", "enabled": true, "message": null,
                "available": true},
    "explore": {"desktop": true, "sessions": 2},
    "upgrade": {"zeta": 1, "alpha": 2.5},
    "live": true,
    "odd": null
  })");
  // Texts are compared character by character, which pins the member order. An absent key gives no
  // value at all, unlike odd, whose stored null is served as null.
  const struct {
    const char* key;
    std::optional<std::string> served;
  } cases[] = {
      {"browser", R"({"available":true,"product":"chrome","version":"1.2","concurrency":2,)"
                  R"("message":null})"},
      {"desktop", R"({"enabled":true,"available":true,"state":"active","apps":["*"],)"
                  R"("message":null})"},
      {"usage", R"({"last_collection":1700000000,"error":"denied","products":3})"},
      {"explore", R"({"sessions":2,"desktop":true})"},
      {"load", R"({"monitors":{"busy":0,"total":4},"cases":{"busy":1,"total":2},)"
               R"("sessions":{"busy":1,"total":1}})"},
      {"upgrade", R"({"zeta":1,"alpha":2.5})"},
      {"live", "true"},
      {"odd", "null"},
      {"missing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto served = runner_fact(facts, c.key);
    ASSERT_EQ(served.has_value(), c.served.has_value());
    if (served) {
      EXPECT_EQ(core::to_json_text(*served), *c.served);
    }
  }
  // Members the record does not name follow; a value no record would read
  // stays as it is; a desktop's holder and screen are records of their own.
  const auto odd = boost::json::parse(
      R"({"browser":{"zeta":1,"available":"maybe"},"explore":[1],)"
      R"("desktop":{"holder":{"name":"n","kind":"monitor"},"screen":{"height":2,"width":1},)"
      R"("enabled":true}})");
  // available moves ahead of zeta although its value is not a boolean, so the order goes by member
  // name.
  EXPECT_EQ(core::to_json_text(*runner_fact(odd, "browser")), R"({"available":"maybe","zeta":1})");
  EXPECT_EQ(core::to_json_text(*runner_fact(odd, "explore")), "[1]");
  EXPECT_EQ(core::to_json_text(*runner_fact(odd, "desktop")),
            R"({"enabled":true,"screen":{"width":1,"height":2},)"
            R"("holder":{"kind":"monitor","name":"n"}})");
}

// Every reader of the untrusted mark gives the same answer after any
// sequence of exploration reports: untrusted from the first report that
// the runner explores desktop apps on, whatever it reports later.
using td::testing::ok;
class UntrustedDesktopMark : public td::testing::SuiteStoreTest {};

TEST_F(UntrustedDesktopMark, OnceUntrustedAlwaysUntrustedForEveryReader) {
  // A check-in's exploration report: none, or its desktop flag.
  enum Report { absent, explores, does_not };
  // For example, does_not then explores expects false, then true; explores followed by three other
  // reports expects true all four times.
  const std::vector<std::vector<Report>> sequences = {
      {does_not},           {explores},           {explores, does_not},
      {explores, absent},   {does_not, explores}, {explores, does_not, absent, does_not},
      {absent, does_not},
  };
  int n = 0;
  for (const auto& sequence : sequences) {
    SCOPED_TRACE(n);
    // A runner of its own for each sequence, so that no mark carries over from the one before.
    const Uuid agent = add_runner("r" + std::to_string(n++));
    bool expected = false;
    for (Report report : sequence) {
      RunnerFactsMerge merge;
      // A check-in without a report still sends the member, as an explicit null.
      merge.members["explore"] =
          report == absent ? boost::json::value(nullptr)
                           : boost::json::value({{"sessions", 1}, {"desktop", report == explores}});
      merge.untrusted_desktop = report == explores;
      merge.since = core::format_rfc3339_micros(core::now());
      ok(in_tenant([&](Tx& tx) { return merge_runner_checkin_facts(tx, tenant_, agent, merge); }));
      // The expected mark is an "or" over the reports so far, so it cannot fall back to false.
      expected = expected || report == explores;

      auto row = ok(in_tenant([&](Tx& tx) { return find_agent_instance_by_id(tx, tenant_, agent); }));
      ASSERT_TRUE(row.has_value());
      EXPECT_EQ(agent_allows_untrusted_desktop(*row), expected);
      // The reconcile rows are a second way to the same mark and must agree with the runner's own
      // row after each report, not just at the end.
      auto rows = ok(in_tenant([&](Tx& tx) { return list_reconcile_agents(tx, tenant_); }));
      auto found = std::find_if(rows.begin(), rows.end(),
                                [&](const ReconcileAgent& a) { return a.id == agent; });
      ASSERT_NE(found, rows.end());
      EXPECT_EQ(found->untrusted_desktop, expected);
    }
  }
}

}  // namespace
}  // namespace td::store
