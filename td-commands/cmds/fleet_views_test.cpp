/*
 * Runs whole command lines against a fake context and checks what they send, print and return. The
 * fake API hands out its queued answers in order and records the requests, so answers must be
 * queued in the order the command asks for them, before run_command_line is called. Every scenario
 * builds its own context, so requests[0] is the first call of that command line. The formatting
 * functions are also called directly on parsed JSON, where odd or absent members are easier to
 * cover.
 */
#include "td-commands/cmds/fleet_views.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "testing/command_runs.hpp"

namespace td::commands {
namespace {

namespace json = boost::json;
using td::testing::FakeCommandContext;
using td::testing::kJsonHeaders;
using td::testing::run_command_line;

// Shared by the listing and the detail test. It has no "served" member, and "applied" carries a
// hash without a revision, so the two views must show the gaps in their own way.
constexpr std::string_view kAgent = R"({
  "id": "a1", "host_name": "web-1", "kind": "vector", "version": "0.40.0", "health": "degraded",
  "health_message": "buffer full", "sync": "out_of_sync", "sync_reason": "reload_failed",
  "desired": {"revision": 42, "hash": "0123456789abcdef0123456789abcdef01234567"},
  "applied": {"hash": "fedcba9876543210"}, "pending_approval": true, "quarantined": true,
  "pin_id": null, "rollout_id": "ro-1", "flags": {}, "last_seen_at": "2026-01-02T03:04:05.123Z"})";

// Covers the request and the table of one listing, then a repeated option, then a selector that is
// refused.
TEST(AgentsListing, FiltersGoAsTypedAndRowsShowSyncRevisionsAndFlags) {
  FakeCommandContext f;
  f.api->answer(200, R"({"items": [)" + std::string(kAgent) + R"(], "next_cursor": null})",
                kJsonHeaders);
  ASSERT_EQ(run_command_line(f, "agents --kind vector,alloy --selector env=prod --sort -kind"), 0)
      << *f.err;
  // The query has a fixed order, selector first, whatever the order on the command line, and a
  // limit of 1000 that was not typed. The comma and the equals sign are escaped; the leading minus
  // of the sort key is not.
  EXPECT_EQ(f.api->requests[0].path,
            "/api/v1/agents?selector=env%3Dprod&kind=vector%2Calloy&sort=-kind&limit=1000");
  // The revision columns show the revision alone, so DESIRED is r42 while APPLIED is "-" although
  // that reference has a hash. FLAGS is built from the two booleans here, since the record's own
  // "flags" is empty.
  EXPECT_EQ(
      *f.out,
      "HOST   KIND    VERSION  HEALTH    SYNC                         DESIRED  APPLIED  FLAGS\n"
      "web-1  vector  0.40.0   degraded  out_of_sync (reload_failed)  r42      -        "
      "pending-approval,quarantined\n");

  // Repeating --kind must give the same comma-joined parameter as one list, so both spellings
  // reach the server alike.
  FakeCommandContext two;
  two.api->answer(200, R"({"items": []})", kJsonHeaders);
  ASSERT_EQ(run_command_line(two, "agents --kind vector --kind alloy"), 0);
  EXPECT_EQ(two.api->requests[0].path, "/api/v1/agents?kind=vector%2Calloy&limit=1000");

  // A malformed selector ends with status 2 before anything is sent, which is why no answer is
  // queued.
  FakeCommandContext bad;
  EXPECT_EQ(run_command_line(bad, "agents --selector =x"), 2);
  EXPECT_THAT(*bad.err, ::testing::StartsWith("error: invalid selector: "));
  EXPECT_TRUE(bad.api->requests.empty());
}

// Columns come from the keys given to --by and not from the answer, whose groups may lack some of
// them.
TEST(AgentsListing, SummaryColumnsFollowTheGroupingKeys) {
  FakeCommandContext f;
  // The second group has no "env", so its cell must become "-" and the count must stay under
  // AGENTS.
  f.api->answer(200, R"({"groups": [{"key": {"health": "ok", "env": "prod"}, "count": 3},
                                   {"key": {"health": "down"}, "count": 1}], "total": 4})",
                kJsonHeaders);
  ASSERT_EQ(run_command_line(f, "agents summary --by health,env --kind alloy"), 0) << *f.err;
  EXPECT_EQ(f.api->requests[0].path, "/api/v1/agents/summary?group_by=health%2Cenv&kind=alloy");
  EXPECT_EQ(*f.out,
            "HEALTH  ENV   AGENTS\n"
            "ok      prod  3\n"
            "down    -     1\n"
            "total: 4\n");
  // A key beyond ASCII is upper-cased as Unicode does it.
  FakeCommandContext wide;
  // The upper case of "ß" is "SS", so the five-letter key gets a six-letter heading. The "l" below
  // is followed by seven spaces, 6 + 2 in all, which shows that widths count characters: "GRÖSSE"
  // takes seven bytes in UTF-8 and would push the column one further.
  wide.api->answer(200, R"({"groups": [{"key": {"größe": "l"}, "count": 2}], "total": 2})",
                   kJsonHeaders);
  ASSERT_EQ(run_command_line(wide, "agents summary --by größe"), 0) << *wide.err;
  EXPECT_EQ(*wide.out, "GRÖSSE  AGENTS\nl       2\ntotal: 2\n");
}

// A revision's hash shows its first 12 characters, whatever they are.
TEST(AgentViews, RevisionReferences) {
  struct Case {
    const char* reference;
    const char* text;
  };
  // The cut counts characters and knows no digest prefix: "sha256:" uses 7 of the 12, leaving
  // "01234", and twelve umlauts remain although they take 24 bytes. A hash that is not text shows
  // as "-" after its revision. A revision of 1.5 is not an integer and counts as absent, so with
  // no hash either the whole reference is "-".
  const std::vector<Case> cases = {
      {R"({"revision": 42, "hash": "0123456789abcdef0123456789abcdef01234567"})",
       "r42 0123456789ab"},
      {R"({"revision": 7, "hash": "0123456789ABCDEF"})", "r7 0123456789AB"},
      {R"({"hash": "sha256:0123456789abcdef"})", "sha256:01234"},
      {R"({"hash": "äöüäöüäöüäöüäöü"})", "äöüäöüäöüäöü"},
      {R"({"hash": "abc"})", "abc"},
      {R"({"revision": 3, "hash": 5})", "r3 -"},
      {R"({"revision": 1.5})", "-"},
      {R"(null)", "-"},
  };
  for (const auto& c : cases) {
    // Names the input in a failure message, as the rows share one assertion.
    SCOPED_TRACE(c.reference);
    const json::value reference = json::parse(c.reference);
    EXPECT_EQ(revision_ref_text(&reference), c.text);
  }
  // A null pointer stands for a member that is absent and reads the same as a JSON null.
  EXPECT_EQ(revision_ref_text(nullptr), "-");
}

TEST(AgentViews, DetailOfOneAgent) {
  // The whole text is compared, so a new line or a longer label changes this expectation.
  // "applied" shows the first 12 characters of its hash because it has no revision, "served" is
  // absent and gives "-", and the fraction of the last-seen second is dropped. Being quarantined
  // without a reason reads "yes: -". The empty "flags" and the null "pin_id" add no line.
  EXPECT_EQ(print_agent_detail(json::parse(kAgent)),
            "host:             web-1\n"
            "kind:             vector\n"
            "version:          0.40.0\n"
            "id:               a1\n"
            "external id:      -\n"
            "health:           degraded: buffer full\n"
            "sync:             out_of_sync (reload_failed)\n"
            "desired:          r42 0123456789ab\n"
            "served:           -\n"
            "applied:          fedcba987654\n"
            "assurance:        -\n"
            "identity:         -\n"
            "pending approval: yes\n"
            "quarantined:      yes: -\n"
            "last seen:        2026-01-02T03:04:05Z\n"
            "source ip:        -\n"
            "rollout:          ro-1\n");
  // A nearly empty record tells the defaults apart: an absent approval is unknown and prints "-",
  // while an absent quarantine prints "no". A null health message adds nothing after the health.
  // Flags given as a list bring the last line that the full record above did not have.
  const json::value none = json::parse(R"({"health_message": null, "flags": ["x"]})");
  const std::string text = print_agent_detail(none);
  EXPECT_THAT(text, ::testing::HasSubstr("health:           -\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("pending approval: -\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("quarantined:      no\n"));
  EXPECT_THAT(text, ::testing::EndsWith("flags:            x\n"));
}

// Two agents of different kinds on one host, so a command has to choose by --kind and the id in
// the next path proves which one it took.
constexpr std::string_view kHost =
    R"({"name": "web-1", "agents": [{"id": "a1", "kind": "vector"}, {"id": "e1", "kind": "elastic-agent"}]})";

// Each view takes two requests: the host record, to find the agent's id, and then the view of that
// agent.
TEST(AgentViews, ShowConfigLogsAndEventsOnTheHostsAgent) {
  // The typed line, the second answer, the second path and the exact output. The first answer and
  // path are the same for all rows.
  struct Case {
    std::string line;
    std::string answer;
    std::string path;
    std::string out;
  };
  // Configuration is written as it came: the text already ends in a newline and gets no second
  // one, and a null content writes nothing at all. Without --served the desired configuration is
  // asked for. For the Elastic Agent the path changes to its components and --level is dropped
  // from the query.
  const std::vector<Case> cases = {
      {"agent config web-1 --kind vector", R"({"content": "[api]\n"})",
       "/api/v1/agents/a1/config?which=desired", "[api]\n"},
      {"agent config web-1 --kind vector --served", R"({"content": null})",
       "/api/v1/agents/a1/config?which=served", ""},
      {"agent logs web-1 --kind vector --level warn",
       R"({"items": [{"ts": "t1", "level": "warn", "source": "vector", "message": "slow"}]})",
       "/api/v1/agents/a1/logs?level=warn",
       "TIME  LEVEL  SOURCE  INSTANCE  MESSAGE\nt1    warn   vector  -         slow\n"},
      // An Elastic Agent's components instead of its log lines, without a level.
      {"agent logs web-1 --kind elastic-agent --level warn",
       R"({"items": [{"component_id": "c", "unit_id": "u", "unit_type": "input", "state": "HEALTHY"}]})",
       "/api/v1/agents/e1/components",
       "COMPONENT  UNIT  TYPE   STATE    UPDATED  MESSAGE\nc          u     input  HEALTHY  -        -\n"},
      {"agent events web-1 --kind vector",
       R"({"items": [{"ts": "t", "field": "sync", "from": "in_sync", "to": "out_of_sync"}]})",
       "/api/v1/agents/a1/events",
       "TIME  FIELD  FROM     TO           DETAIL\nt     sync   in_sync  out_of_sync  -\n"},
      // The members as they came: a whole digest is not cut.
      {"agent events web-1 --kind vector",
       R"({"items": [{"ts": "t", "field": "desired", "from": null,
                      "to": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"}]})",
       "/api/v1/agents/a1/events",
       "TIME  FIELD    FROM  TO                                                                "
       "DETAIL\n"
       "t     desired  -     9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08  "
       "-\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    FakeCommandContext f;
    // The host record must be queued first, since the agent's id is read from it before the second
    // request can be made.
    f.api->answer(200, std::string(kHost), kJsonHeaders);
    f.api->answer(200, c.answer, kJsonHeaders);
    ASSERT_EQ(run_command_line(f, c.line), 0) << *f.err;
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/hosts/web-1");
    EXPECT_EQ(f.api->requests[1].path, c.path);
    EXPECT_EQ(*f.out, c.out);
  }
  // Without --kind the choice between the two agents is open, so the command stops with status 2
  // after the host lookup and never asks for an agent.
  FakeCommandContext f;
  f.api->answer(200, std::string(kHost), kJsonHeaders);
  EXPECT_EQ(run_command_line(f, "agent show web-1"), 2);
  EXPECT_EQ(*f.err, "error: host web-1 has several agents; give --kind\n");
  EXPECT_EQ(f.api->requests.size(), 1u);
}

// Listed out of pool order, b before a, and the third record has neither labels nor a "runner", so
// ordering and gaps both show in one table.
constexpr std::string_view kRunners = R"({"items": [
  {"id": "r1", "host_name": "b-host", "version": "1.2", "labels": {"pool": "b"},
   "runner": {"online": true, "test_api": 3, "browser": {"available": true},
              "load": {"cases": {"busy": 1, "total": 4}}}},
  {"id": "r2", "host_name": "a-host", "labels": {"pool": "a"},
   "last_seen_at": "2026-01-02T03:04:05.5Z",
   "runner": {"browser": {"available": false}, "too_old": "needs 3",
              "desktop": {"enabled": true, "available": false,
                          "holder": {"kind": "session", "name": "alice"}}},
   "drain": {"state": "draining", "holds": 2}},
  {"id": "r3", "host_name": "c-host"}]})";

TEST(RunnerCommands, TheListGroupedByAPoolLabel) {
  FakeCommandContext f;
  f.api->answer(200, std::string(kRunners), kJsonHeaders);
  ASSERT_EQ(run_command_line(f, "runner list --group pool --selector env=prod"), 0) << *f.err;
  // The kind is set by the command itself, and --group stays out of the query: grouping happens on
  // the answer.
  EXPECT_EQ(f.api->requests[0].path,
            "/api/v1/agents?kind=taldrin-agent&selector=env%3Dprod&limit=1000");
  // Pools come out as a, b and then the runner without the label, although the answer starts with
  // b. A runner that is not online shows when it was last seen, or "never seen" without a time.
  // CASES joins busy and total as 1/4, but says "not available" when the browser is not. TRUST is
  // filled only for a-host, the one with a desktop.
  EXPECT_EQ(*f.out,
            "POOL  HOST    ONLINE                         VERSION  API          CASES          "
            "DESKTOP                                     TRUST    DRAIN\n"
            "a     a-host  no, seen 2026-01-02T03:04:05Z  -        - (too old)  not available  "
            "unavailable (exploration session of alice)  trusted  draining (2 held)\n"
            "b     b-host  yes                            1.2      3            1/4            "
            "-                                           -        -\n"
            "-     c-host  never seen                     -        -            -              "
            "-                                           -        -\n");
  // The label key is checked before any request; a capital letter is enough to refuse it. The
  // status here is 1, unlike the 2 of a malformed selector.
  FakeCommandContext bad;
  EXPECT_EQ(run_command_line(bad, "runner list --group Pool"), 1);
  EXPECT_EQ(*bad.err, "error: --group Pool: not a label key\n");
  EXPECT_TRUE(bad.api->requests.empty());
}

TEST(RunnerCommands, ShowOneRunnerInDetail) {
  // Sets nearly every optional member, and leaves out the screen's scale, the slots, the drain's
  // "holds" and the last-seen time to exercise their defaults.
  const json::value runner = json::parse(R"({"id": "r2", "host_name": "h", "health": "ok",
      "runner": {"test_api": 3, "too_old": "needs 4",
                 "browser": {"product": "chromium", "available": false, "message": "no display"},
                 "desktop": {"enabled": true, "state": "idle", "user": "kiosk", "session": 2,
                             "screen": {"width": 1920, "height": 1080}},
                 "untrusted_desktop": true, "untrusted_desktop_since": "2026-01-02T03:04:05.9Z",
                 "explore": {"desktop": true}, "paired": true},
      "drain": {"state": "draining", "since": "2026-01-03T00:00:00Z", "reason": "patching"},
      "labels": {"pool": "a", "n": 3}})");
  // The gaps fall back one by one: no scale prints 100 %, no load gives "-" for each slot, and no
  // "holds" counts as 0. The label "n" holds a number and not text, so its value prints empty as
  // "n=". The reasons from "too_old", the browser message and the drain are appended to their
  // lines.
  EXPECT_EQ(format_runner_detail(runner),
            "host:         h\n"
            "id:           r2\n"
            "version:      -\n"
            "test api:     3: needs 4\n"
            "online:       never seen\n"
            "health:       ok\n"
            "browser:      chromium, not available: no display\n"
            "slots:        monitors -, cases -, sessions -\n"
            "desktop:      idle\n"
            "desktop user: kiosk, session 2\n"
            "screen:       1920x1080 at 100 %\n"
            "trust:        untrusted since 2026-01-02T03:04:05Z: desktop tests get only Secrets "
            "with allowInUnreviewed\n"
            "explores:     browser and desktop apps\n"
            "paired:       yes\n"
            "drain:        draining since 2026-01-03T00:00:00Z: patching; holds 0 case(s) or "
            "session(s)\n"
            "labels:       pool=a,n=\n");
  // With no desktop its lines are left out entirely instead of showing "-". The label column then
  // shrinks to fit "explores:", hence the two spaces after "browser:".
  const std::string plain = format_runner_detail(json::parse(R"({"host_name": "h"})"));
  EXPECT_THAT(plain, ::testing::HasSubstr("browser:  -\n"));
  EXPECT_THAT(plain, ::testing::Not(::testing::HasSubstr("desktop")));
  EXPECT_THAT(plain, ::testing::HasSubstr("explores: no\ndrain:    no\nlabels:   -\n"));
  // A browser that is text and not an object counts as absent.
  EXPECT_THAT(format_runner_detail(json::parse(R"({"runner": {"browser": "chromium"}})")),
              ::testing::HasSubstr("browser:  -\n"));

  // With -o json the agent's own record is passed on, not the host lookup that came before it.
  // Both sides are compared as parsed values, so the layout of the output does not matter here.
  FakeCommandContext f;
  f.api->answer(200, R"({"agents": [{"id": "r2", "kind": "taldrin-agent"}]})", kJsonHeaders);
  f.api->answer(200, json::serialize(runner), kJsonHeaders);
  ASSERT_EQ(run_command_line(f, "-o json runner show h"), 0) << *f.err;
  EXPECT_EQ(f.api->requests[1].path, "/api/v1/agents/r2");
  EXPECT_EQ(json::parse(*f.out), runner);
}

TEST(AgentsListing, PipelinesRankedByAMeasure) {
  FakeCommandContext f;
  // A value of 0 is a measurement and must print as 0, while a null component and an absent health
  // print as "-".
  f.api->answer(200, R"({"items": [
      {"agent": {"host_name": "web-1", "kind": "vector", "health": "ok"}, "value": 12.5,
       "component_id": "out"},
      {"agent": {"host_name": "web-2", "kind": "telegraf"}, "value": 0, "component_id": null}],
      "history_status": "ok", "total": 2})",
                kJsonHeaders);
  ASSERT_EQ(run_command_line(f, "agents pipelines"), 0) << *f.err;
  // None of these three parameters was typed; they are the command's defaults.
  EXPECT_EQ(f.api->requests[0].path,
            "/api/v1/agents/pipelines?measure=errors&minutes=60&limit=20");
  EXPECT_EQ(*f.out,
            "HOST   KIND      HEALTH  VALUE  COMPONENT\n"
            "web-1  vector    ok      12.5   out\n"
            "web-2  telegraf  -       0      -\n"
            "history: ok, agents: 2\n");

  // Here too the query order is fixed, with minutes before kind and limit last. An empty answer
  // still prints the heading and the closing line, with "-" for the missing history and total.
  FakeCommandContext chosen;
  chosen.api->answer(200, R"({"items": []})", kJsonHeaders);
  ASSERT_EQ(run_command_line(chosen, "agents pipelines --measure utilization --minutes 5 "
                                     "--kind logstash --selector env=prod --limit 1"),
            0);
  EXPECT_EQ(chosen.api->requests[0].path,
            "/api/v1/agents/pipelines?measure=utilization&minutes=5&kind=logstash&"
            "selector=env%3Dprod&limit=1");
  EXPECT_EQ(*chosen.out, "HOST  KIND  HEALTH  VALUE  COMPONENT\nhistory: -, agents: -\n");

  // Numbers are parsed and written anew, so 0090 is sent as 90 and +5 as 5; passing the typed text
  // on would put a raw plus sign into the query.
  FakeCommandContext typed;
  typed.api->answer(200, R"({"items": []})", kJsonHeaders);
  ASSERT_EQ(run_command_line(typed, "agents pipelines --minutes 0090 --limit +5"), 0) << *typed.err;
  EXPECT_EQ(typed.api->requests[0].path,
            "/api/v1/agents/pipelines?measure=errors&minutes=90&limit=5");

  // The selector is checked here as in the listing, before anything is sent.
  FakeCommandContext bad;
  EXPECT_EQ(run_command_line(bad, "agents pipelines --selector =x"), 2);
  EXPECT_TRUE(bad.api->requests.empty());
}

TEST(RunnerCommands, DrainAndResume) {
  EXPECT_EQ(format_drain_result(json::parse(R"({"state": "draining", "holds": 2})"), "h"),
            "draining runner h: it takes nothing new and still holds 2 case(s) or session(s)\n");
  // An absent "holds" counts as 0, and the state alone decides the wording.
  EXPECT_EQ(format_drain_result(json::parse(R"({"state": "draining"})"), "h"),
            "draining runner h: it takes nothing new and still holds 0 case(s) or session(s)\n");
  // An answer without any state reads as drained, the same as an explicit one.
  for (std::string_view answer : {R"({"state": "drained", "holds": 0})", "{}"})
    EXPECT_EQ(format_drain_result(json::parse(answer), "h"),
              "drained runner h: it takes nothing new\n");

  const std::string host = R"({"agents": [{"id": "r2", "kind": "taldrin-agent"}]})";
  const std::string runner = R"({"id": "r2", "host_name": "h"})";
  // The three bodies keep "no reason given" apart from "an empty reason": without the option null
  // is sent, with --reason= an empty string.
  for (const auto& [line, body] : std::vector<std::pair<std::string, std::string>>{
           {"runner drain h", R"({"reason":null})"},
           {"runner drain h --reason=", R"({"reason":""})"},
           {"runner drain h --reason patching", R"({"reason":"patching"})"}}) {
    FakeCommandContext f;
    // Three answers for three steps: the host to find its taldrin-agent, that agent's record, and
    // the drain itself.
    f.api->answer(200, host, kJsonHeaders);
    f.api->answer(200, runner, kJsonHeaders);
    f.api->answer(200, R"({"state": "draining", "holds": 1})", kJsonHeaders);
    ASSERT_EQ(run_command_line(f, line), 0) << *f.err;
    // Fatal on purpose: the lines below index up to requests[2], which would be out of range if a
    // step were missing.
    ASSERT_EQ(f.api->requests.size(), 3u);
    EXPECT_EQ(f.api->requests[1].path, "/api/v1/agents/r2");
    EXPECT_EQ(f.api->requests[2].method, ApiMethod::POST);
    EXPECT_EQ(f.api->requests[2].path, "/api/v1/agents/r2/drain");
    EXPECT_EQ(f.api->requests[2].body, body);
    EXPECT_EQ(*f.out,
              "draining runner h: it takes nothing new and still holds 1 case(s) or session(s)\n");
  }

  // Resuming looks up the runner in the same two steps and then deletes the drain that a POST to
  // the same path created.
  FakeCommandContext resumed;
  resumed.api->answer(200, host, kJsonHeaders);
  resumed.api->answer(200, runner, kJsonHeaders);
  resumed.api->answer(204);
  ASSERT_EQ(run_command_line(resumed, "-o json runner resume h"), 0) << *resumed.err;
  EXPECT_EQ(resumed.api->requests[2].method, ApiMethod::DELETE);
  EXPECT_EQ(resumed.api->requests[2].path, "/api/v1/agents/r2/drain");
  // A 204 carries no body to pass on, so under -o json the command prints a message object of its
  // own.
  EXPECT_EQ(*resumed.out, "{\n  \"ok\": true,\n  \"message\": \"resumed runner h\"\n}\n");

  // A host with other agents only is refused after the lookup, with status 1 and nothing deleted.
  FakeCommandContext none;
  none.api->answer(200, R"({"agents": [{"id": "v1", "kind": "vector"}]})", kJsonHeaders);
  EXPECT_EQ(run_command_line(none, "runner resume h"), 1);
  EXPECT_EQ(*none.err, "error: host h has no taldrin-agent agent\n");
  EXPECT_EQ(none.api->requests.size(), 1u);
}

TEST(UsageCommands, HostsThatReportUsageAndAnErrorInTheExitStatus) {
  // Four shapes of the usage member: a good report, null, a failure, and no "runner" at all.
  const std::string answer = R"({"items": [
      {"host_name": "a", "runner": {"usage": {"last_collection": "t", "products": 3, "error": null}}},
      {"host_name": "b", "runner": {"usage": null}},
      {"host_name": "c", "runner": {"usage": {"error": "denied"}}},
      {"host_name": "d"}]})";
  FakeCommandContext f;
  f.api->answer(200, answer, kJsonHeaders);
  // The status is 3 because host c reports an error, yet the table is still printed in full. Hosts
  // b and d are left out, and c counts as collecting although it failed, which gives 2.
  EXPECT_EQ(run_command_line(f, "usage list"), 3) << *f.err;
  EXPECT_EQ(f.api->requests[0].path, "/api/v1/agents?kind=taldrin-agent");
  EXPECT_EQ(*f.out,
            "HOST  COLLECTED  PRODUCTS  ERROR\n"
            "a     t          3         -\n"
            "c     -          -         denied\n"
            "hosts collecting: 2\n");
  // An empty fleet is no error: the status is 0 and the JSON output is an empty array, not the
  // answer's wrapper object.
  FakeCommandContext none;
  none.api->answer(200, R"({"items": []})", kJsonHeaders);
  EXPECT_EQ(run_command_line(none, "-o json usage list"), 0);
  EXPECT_EQ(json::parse(*none.out), json::array());
}

TEST(UsageCommands, WhatOneHostCollects) {
  // Runs the command on a given configuration and returns its output. The typed name and the
  // record's id both hold characters that need escaping, so the paths show that the second request
  // uses the id "a 1" and not the name.
  const auto show = [](const std::string& config) {
    FakeCommandContext f;
    f.api->answer(200, R"({"id": "a 1", "host_name": "web-1",
                           "runner": {"usage": {"last_collection": "2026-01-02T03:04:05.5Z",
                                                "products": 2}}})",
                  kJsonHeaders);
    f.api->answer(200, config, kJsonHeaders);
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and cannot be used in
    // a lambda that returns a string.
    EXPECT_EQ(run_command_line(f, "usage show web/1"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/agents/web%2F1");
    EXPECT_EQ(f.api->requests[1].path, "/api/v1/agents/a%201/config");
    return *f.out;
  };
  // The content is itself a JSON document inside a string. One without a "usage" member and one
  // that does not parse at all give the same sentence and status 0.
  EXPECT_EQ(show(R"({"content": "{\"other\": 1}"})"), "web-1 collects no usage\n");
  EXPECT_EQ(show(R"({"content": "not json"})"), "web-1 collects no usage\n");
  // The backslashes belong to the inner document. The collected time and the products seen come
  // from the agent's record, the other values from the configuration. A "match" that is not a list
  // leaves the product in place with nothing after its name, so that line ends in a space.
  EXPECT_EQ(show(R"({"content": "{\"usage\": {\"object\": \"process\", \"interval\": \"1h\", )"
                 R"(\"products\": [{\"name\": \"office\", \"match\": [\"winword\", \"excel\"]}, )"
                 R"({\"name\": \"odd\", \"match\": 3}], )"
                 R"(\"web\": {\"domains\": [\"a.example\", \"b.example\"]}}}"})"),
            "host:          web-1\n"
            "object:        process\n"
            "interval:      1h\n"
            "port:          -\n"
            "unmapped:      -\n"
            "collected:     2026-01-02T03:04:05Z\n"
            "products seen: 2\n"
            "error:         -\n"
            "\nproducts:\n  office winword, excel\n  odd \n"
            "\nweb domains (nothing else is recorded):\n  a.example, b.example\n");
  // An empty product list drops its whole section, while missing web domains are stated in a
  // sentence of their own.
  EXPECT_THAT(show(R"({"content": "{\"usage\": {\"products\": []}}"})"),
              ::testing::EndsWith("error:         -\n\nno web domains: no browser is observed\n"));
}

}  // namespace
}  // namespace td::commands
