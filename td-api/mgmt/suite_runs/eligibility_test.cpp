/*
 * Checks runner selection and the field checks of a start request on values built in memory, so no
 * store or server is needed. The selection tests build candidates with one helper and turn the
 * outcome into a single string with another; where order matters they read the returned ids
 * instead. Reasons are compared as whole texts, so rewording one in the code means changing it
 * here too. The start tests parse JSON bodies first and then check the limits, the defaults and
 * the normalised request text.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "td-api/mgmt/suite_runs/eligibility.hpp"
#include "td-api/mgmt/suite_runs/start.hpp"

namespace td::api::mgmt::suite_runs {
namespace {

namespace json = boost::json;

// Builds a candidate that may be explored unless a test says otherwise, so only the permission
// cases pass the last argument. The number fills the last twelve digits of the id, so different
// numbers give different ids.
RunnerCandidate runner(int n, std::string host, std::string facts, core::Labels labels = {},
                       bool may_explore = true) {
  RunnerCandidate c;
  // The fixed part holds letters because n adds only digits: without them, upper-casing an id
  // further down would change nothing.
  c.agent.id = *core::Uuid::parse(fmt::format("abcdef00-0000-7000-8000-{:012}", n));
  c.agent.facts = json::parse(facts);
  c.agent.version = "1.4.0";
  c.host_name = std::move(host);
  c.labels = std::move(labels);
  c.may_explore = may_explore;
  return c;
}

// Facts that pass both the browser and the test API condition, so a test using them fails only on
// what it sets itself.
constexpr std::string_view BROWSER = R"({"browser":{"available":true},"test_api":1})";

// Folds both outcomes into one string. The ids are dropped here, so tests of which runners remain,
// and in what order, call select_eligible_runners directly.
std::string reason(const std::vector<RunnerCandidate>& candidates, const CaseRunnerNeeds& needs) {
  auto r = select_eligible_runners(candidates, needs);
  if (const auto* text = std::get_if<std::string>(&r)) return *text;
  return "eligible";
}

TEST(SuiteRunEligibility, EarlierConditionsGiveTheReason) {
  const std::vector<RunnerCandidate> none;
  // With no candidates the selector's reason is given even though no selector is set.
  EXPECT_EQ(reason(none, {}), "no runner that checked in within 24 hours matches the selector");

  // Four runners fail but the expected text quotes only the first three, in candidate order, and
  // does not count the fourth.
  std::vector<RunnerCandidate> no_browser;
  for (int i = 0; i < 4; ++i)
    no_browser.push_back(runner(i, fmt::format("w{}", i),
                                fmt::format(R"({{"browser":{{"available":false,"message":"m{}"}}}})", i)));
  EXPECT_EQ(reason(no_browser, {}), "no matching runner has a browser (w0: m0; w1: m1; w2: m2)");
  // The browser reason wins over a requested runner that is missing.
  CaseRunnerNeeds named;
  named.runner = "elsewhere";
  EXPECT_EQ(reason(no_browser, named), "no matching runner has a browser (w0: m0; w1: m1; w2: m2)");

  // This runner has a browser and the test API but may not be explored, so each need below shows
  // which condition speaks before the permission one.
  const std::vector<RunnerCandidate> one = {runner(1, "Win-01", std::string(BROWSER), {}, false)};
  CaseRunnerNeeds unreviewed;
  unreviewed.unreviewed = true;
  // The runner fails on permission as well, so this text shows that the condition for unreviewed
  // code comes first.
  EXPECT_EQ(reason(one, unreviewed),
            "unreviewed code (a change set or files) runs on exploration runners only, and no "
            "matching runner is one");
  CaseRunnerNeeds by_host;
  // The host is "Win-01", so reaching the permission reason proves that host names match ignoring
  // case. "WIN-02" matches nothing and is reported before permission is looked at.
  by_host.runner = "win-01";
  EXPECT_EQ(reason(one, by_host), "you lack host.explore on every matching runner");
  by_host.runner = "WIN-02";
  EXPECT_EQ(reason(one, by_host), "runner \"WIN-02\" is not among the matching runners");
  // An id is compared with its case, unlike a host name: the upper-case form of the runner's own
  // id finds nothing, and the reason quotes it as requested.
  by_host.runner = one[0].agent.id.to_string();
  for (auto& c : by_host.runner.value()) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(reason(one, by_host), fmt::format("runner \"{}\" is not among the matching runners",
                                              *by_host.runner));

  // Facts without test_api count as older than version 1. The version in the text is the one the
  // helper gives every candidate.
  const std::vector<RunnerCandidate> old = {runner(1, "old-01", R"({"browser":{"available":true}})")};
  EXPECT_EQ(reason(old, {}),
            "taldrin-agent 1.4.0 on old-01 is older than this server's test API 1; upgrade it");
}

TEST(SuiteRunEligibility, QuarantineIsNamedWhereItIsWhyNoRunnerMatches) {
  const core::Labels web = {{"role", "web"}};
  const core::Labels db = {{"role", "db"}};
  // Only q1 has role db; q0, q2, q3 and q4 have role web. A web selector thus matches four, of
  // which three are named and the last becomes "and 1 more", while db names q1 alone.
  std::vector<RunnerCandidate> quarantined;
  for (int i = 0; i < 5; ++i)
    quarantined.push_back(runner(i, fmt::format("q{}", i), "{}", i == 1 ? db : web));
  CaseRunnerNeeds needs_web;
  needs_web.selector = *core::parse_selector_expression("role=web");
  CaseRunnerNeeds needs_db;
  needs_db.selector = *core::parse_selector_expression("role=db");
  CaseRunnerNeeds needs_none;
  needs_none.selector = *core::parse_selector_expression("role=none");
  const std::string no_match(NO_MATCHING_RUNNER);
  struct Case {
    std::string reason;
    std::vector<RunnerCandidate> quarantined;
    CaseRunnerNeeds needs;
    std::string expected;
  };
  // The reason is an input too, so the last row can pass another condition's text together with a
  // selector that does match a quarantined runner.
  const Case cases[] = {
      {no_match, quarantined, needs_db,
       no_match + ": the runners that match it are quarantined (q1); taldctl agent release HOST "
                  "returns one to service"},
      {no_match, quarantined, needs_web,
       no_match + ": the runners that match it are quarantined (q0, q2, q3 and 1 more); taldctl "
                  "agent release HOST returns one to service"},
      // Nothing quarantined matches: the reason stays as it was.
      {no_match, quarantined, needs_none, no_match},
      {no_match, {}, {}, no_match},
      // A later condition's reason is not about quarantine.
      {"no matching runner has a browser", quarantined, needs_db,
       "no matching runner has a browser"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(explain_quarantined_runners(c.reason, c.quarantined, c.needs), c.expected);
}

TEST(SuiteRunEligibility, SelectorsAndTrustNarrowInCandidateOrder) {
  // The first two share a site and differ in desktop trust: b explores desktop apps, a does not.
  // Its test_api of 2 also shows that a newer version than 1 is accepted.
  std::vector<RunnerCandidate> all = {
      runner(1, "a", std::string(BROWSER), {{"site", "ber"}}),
      runner(2, "b", R"({"browser":{"available":true},"test_api":2,"explore":{"desktop":true}})",
             {{"site", "ber"}}),
      runner(3, "c", std::string(BROWSER), {{"site", "muc"}})};
  CaseRunnerNeeds needs;
  needs.selector = *core::parse_selector_expression("site=ber");
  auto kept = select_eligible_runners(all, needs);
  ASSERT_TRUE(std::holds_alternative<std::vector<core::Uuid>>(kept));
  EXPECT_EQ(std::get<std::vector<core::Uuid>>(kept),
            (std::vector<core::Uuid>{all[0].agent.id, all[1].agent.id}));

  // The first selector stays set, so both must hold. Runner c would match the environment's
  // selector, but site=ber has already dropped it, and a and b fail the second.
  needs.environment = std::pair(std::string("prod"), *core::parse_selector_expression("site=muc"));
  EXPECT_EQ(reason(all, needs), "no matching runner matches the selector of environment prod");

  CaseRunnerNeeds trusted;
  trusted.desktop_trust = store::DesktopTrust::trusted;
  trusted.trusted_secrets = {"db", "sap"};
  // Runner b alone leaves no trusted desktop to fall back on, so the reason has to list the
  // secrets, joined in the order given.
  std::vector<RunnerCandidate> untrusted_only = {all[1]};
  EXPECT_EQ(reason(untrusted_only, trusted),
            "every matching runner has an untrusted desktop (it explores desktop apps, or did "
            "since it was enrolled), which gets no secret without allowInUnreviewed = true, and "
            "db, sap lacks it");
  // The opposite need keeps b and drops a and c, so trust is matched exactly: a trusted desktop
  // does not stand in for an untrusted one.
  CaseRunnerNeeds untrusted;
  untrusted.desktop_trust = store::DesktopTrust::untrusted;
  EXPECT_EQ(std::get<std::vector<core::Uuid>>(select_eligible_runners(all, untrusted)),
            std::vector<core::Uuid>{all[1].agent.id});
}

TEST(SuiteRunEligibility, DesktopApps) {
  struct Row {
    std::string desktop;
    std::string app;
    bool runs;
  };
  // In the first two rows, available must be present but may be false. An entry in apps is
  // compared with the lower-case stem, so "Notepad.EXE" becomes "notepad" and matches, while the
  // entry "Notepad" never equals it; app_names ignores case on the full name. From the "state"
  // rows on, apps allows everything, so a false result comes from the record not reading: a known
  // field of the wrong form spoils all of it, but an unknown key does not.
  const std::vector<Row> rows = {
      {R"({"enabled":true,"available":false,"apps":["*"]})", "anything", true},
      {R"({"enabled":true,"apps":["*"]})", "anything", false},  // available missing
      {R"({"enabled":true,"available":true,"apps":null})", "x", false},
      {R"({"enabled":true,"available":true,"apps":["notepad"]})", "Notepad.EXE", true},
      {R"({"enabled":true,"available":true,"app_names":["notepad.exe"]})", "NOTEPAD.EXE", true},
      {R"({"enabled":true,"available":true,"apps":["Notepad"]})", "notepad.exe", false},
      {R"({"enabled":false,"available":true,"apps":["*"]})", "x", false},
      {R"({"enabled":true,"available":true,"apps":["*"],"state":"nope"})", "x", false},
      {R"({"enabled":true,"available":true,"apps":["*"],"state":"logged-off"})", "x", true},
      {R"({"enabled":true,"available":true,"apps":["*"],"state":{"locked":null}})", "x", false},
      {R"({"enabled":true,"available":true,"apps":["*"],"screen":{"width":1920,"height":1080}})", "x", false},
      {R"({"enabled":true,"available":true,"apps":["*"],"unknown":[1,2]})", "x", true},
      {R"({"enabled":true,"available":true,"apps":["*"],"screen":{"width":1920,"height":1080,"scale":125}})", "x", true},
      {R"({"enabled":true,"available":true,"apps":["*"],"screen":{"width":1920,"height":1080,"scale":1.25}})", "x", false},
      {R"({"enabled":true,"available":true,"apps":["*"],"reconnected_at":"2025-03-01T10:00:00"})", "x", false},
      {R"({"enabled":true,"available":true,"apps":["*"],"reconnected_at":"2025-03-01T10:00:00Z"})", "x", true},
      {R"({"enabled":true,"available":true,"apps":["*"],"holder":{"kind":"case","name":"login"}})", "x", true},
      {R"({"enabled":true,"available":true,"apps":["*"],"holder":{"kind":{"case":null},"name":"login"}})", "x", false},
      {R"({"enabled":true,"available":true,"apps":["*"],"holder":{"kind":"lunch","name":"login"}})", "x", false},
      {R"({"enabled":true,"available":true,"apps":["*"],"holder":{"kind":"case"}})", "x", false},
      {R"("a desktop")", "x", false},
      {"null", "x", false},
  };
  for (const auto& r : rows) {
    // The desktop text is spliced in as raw JSON, so a row can also be a string or null instead of
    // an object.
    const auto facts = json::parse(R"({"desktop":)" + r.desktop + "}");
    EXPECT_EQ(runner_runs_desktop_app(facts, r.app), r.runs) << r.desktop << " " << r.app;
  }
  EXPECT_FALSE(runner_runs_desktop_app(json::parse("{}"), "x"));
  // This runner reports no browser either, yet the reason is about the app: for a desktop test the
  // browser reason does not come first.
  std::vector<RunnerCandidate> none_runs = {runner(1, "a", R"({"test_api":1})")};
  CaseRunnerNeeds desktop;
  // The quote in the name must come out escaped inside the quoted name of the reason.
  desktop.desktop_app = "sap\"gui";
  EXPECT_EQ(reason(none_runs, desktop),
            "no matching runner runs desktop tests with the app \"sap\\\"gui\" (desktop_apps)");
}

TEST(SuiteRunStart, FieldChecksInOrder) {
  struct Row {
    std::string body;
    std::string detail;  // empty: passes
  };
  const std::string ref256(256, 'r');
  // Each character here takes two bytes, 400 in all. The row passes the limit of 256, which shows
  // that characters are counted and not bytes.
  std::string ref200_wide;
  for (int i = 0; i < 200; ++i) ref200_wide += "\xC3\xA9";
  // Most limits are tried on both sides. For the timeout, 1h1s is 3601 seconds and 61m is 3660,
  // both over the hour; 3600.5s is refused too, so the fraction is not cut off before the
  // comparison.
  const std::vector<Row> rows = {
      {R"({"ref":")" + ref256 + R"("})", ""},
      {R"({"ref":")" + ref256 + R"(x"})", "ref has at most 256 characters"},
      {R"({"ref":")" + ref200_wide + R"("})", ""},
      {R"({"idempotency_key":""})", "idempotency_key has 1 to 255 characters"},
      {R"({"idempotency_key":")" + std::string(255, 'k') + R"("})", ""},
      {R"({"idempotency_key":")" + std::string(256, 'k') + R"("})",
       "idempotency_key has 1 to 255 characters"},
      {R"({"retries":2})", ""},
      {R"({"retries":3})", "retries is 0 to 2"},
      {R"({"max_parallel":0})", "max_parallel is at least 1"},
      {R"({"max_parallel":1})", ""},
      {R"({"queue_timeout":"1s"})", ""},
      {R"({"queue_timeout":"1h"})", ""},
      {R"({"queue_timeout":"0s"})", "queue_timeout 0s is not a duration of 1s to 1h"},
      {R"({"queue_timeout":"500ms"})", "queue_timeout 500ms is not a duration of 1s to 1h"},
      {R"({"queue_timeout":"1h1s"})", "queue_timeout 1h1s is not a duration of 1s to 1h"},
      {R"({"queue_timeout":"61m"})", "queue_timeout 61m is not a duration of 1s to 1h"},
      {R"({"queue_timeout":"3600.5s"})", "queue_timeout 3600.5s is not a duration of 1s to 1h"},
      {R"({"queue_timeout":"soon"})", "queue_timeout soon is not a duration of 1s to 1h"},
      {R"({"source":{"files":[]}})", "files has 1 to 100 files"},
      {R"({"source":{"files":[{"path":"../x.toml","content":""}]}})",
       "../x.toml is not a spec file path"},
  };
  for (const auto& r : rows) {
    auto body = core::from_json<api::StartBody>(json::parse(r.body), {});
    // Every body must parse, so a failure below comes from the field check and not from reading
    // the JSON.
    ASSERT_TRUE(body) << r.body;
    auto checked = check_start_fields(*body);
    if (r.detail.empty()) {
      EXPECT_TRUE(checked) << r.body;
    } else {
      ASSERT_FALSE(checked) << r.body;
      EXPECT_EQ(checked.error().detail, r.detail);
      EXPECT_EQ(checked.error().status, 422);
      EXPECT_EQ(checked.error().diagnostics.size(), 1u);
    }
  }
  // A passed check returns the queue timeout in whole seconds: 90.5s becomes 90, and a body
  // without one gets 600.
  auto half = core::from_json<api::StartBody>(json::parse(R"({"queue_timeout":"90.5s"})"), {});
  EXPECT_EQ(*check_start_fields(*half), 90);
  auto none = core::from_json<api::StartBody>(json::parse("{}"), {});
  EXPECT_EQ(*check_start_fields(*none), 600);
  // All 501 names are the same, so repeats count towards the limit. Only the error code is
  // compared here.
  std::string many = R"({"tests":[)";
  for (int i = 0; i < 501; ++i) many += std::string(i ? "," : "") + "\"same\"";
  auto too_many = core::from_json<api::StartBody>(json::parse(many + "]}"), {});
  EXPECT_EQ(check_start_fields(*too_many).error().code, "suite_run.too_many");
}

TEST(SuiteRunStart, RequestTextIgnoresLayoutButKeepsParamOrder) {
  // Parses and writes back, so two bodies compare equal when their request texts do.
  auto read = [](std::string_view text) {
    return start_request_text(*core::from_json<api::StartBody>(json::parse(text), {}));
  };
  const std::string a = read(R"({"suite":"s","params":{"a":1,"b":"x"},"retries":1})");
  // Spaces and the order of the top-level fields vanish because the text is written in one fixed
  // field order. The order inside params is kept, so swapping a and b gives a different text.
  EXPECT_EQ(a, read(R"({ "retries" : 1, "params" : {"a": 1, "b": "x"}, "suite": "s" })"));
  EXPECT_NE(a, read(R"({"suite":"s","params":{"b":"x","a":1},"retries":1})"));
  // Absent fields are written as null, so this text also pins the full field list and its order; a
  // new field changes it.
  EXPECT_EQ(read("{}"),
            R"({"suite":null,"tests":null,"source":null,"runner":null,"ref":null,)"
            R"("idempotency_key":null,"queue_timeout":null,"environment":null,"params":null,)"
            R"("retries":null,"max_parallel":null,"fail_fast":null,"evidence":null})");
  // An empty source stays an object, distinct from the null of an absent one.
  EXPECT_EQ(read(R"({"source":{}})").find(R"("source":{"revision":null})") != std::string::npos, true);
}

}  // namespace
}  // namespace td::api::mgmt::suite_runs
