/*
 * Runs `taldctl agent` lines against a fake API and checks the requests, the printed text and the
 * exit status. The first answer queued is the host's record, from which the command picks the
 * agent; the answers after it serve the requests on that agent, in order. The host fixtures steer
 * the lookup: one has two agents, the other a single one. Sleeping is faked too: the context
 * records the pauses in f.pauses, so the polling of a tap can be checked.
 */
#include "td-commands/cmds/agents.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "testing/command_runs.hpp"
#include "testing/files.hpp"

namespace td::commands {
namespace {

namespace json = boost::json;
using td::testing::FakeCommandContext;
using td::testing::kJsonHeaders;
using td::testing::request_body;
using td::testing::run_command_line;

// The Vector agent comes first, so a diagnostics command that took the first agent instead of the
// Elastic Agent would ask for v1 and fail the tests.
constexpr std::string_view kHost =
    R"({"name": "edge-1", "agents": [{"id": "v1", "kind": "vector"},
                                     {"id": "e1", "kind": "elastic-agent"}]})";
// The first file name tries to climb out of the directory, and its time has a fraction of a
// second. The second request has neither a size nor a file name.
constexpr std::string_view kBundles =
    R"({"items": [{"action_id": "act-1", "state": "ready", "size": 5,
                   "requested_at": "2026-01-02T03:04:05.5Z", "error": null,
                   "file_name": "../../etc/diag.zip"},
                  {"action_id": "act-2", "state": "pending"}]})";

TEST(AgentDiagnostics, ListsTheRequestsOfTheHostsElasticAgent) {
  FakeCommandContext f;
  f.api->answer(200, std::string(kHost), kJsonHeaders);
  f.api->answer(200, std::string(kBundles), kJsonHeaders);
  // The percent sign is part of the name as typed. It is encoded in turn, to %25, so the host's
  // name reaches the server unchanged.
  ASSERT_EQ(run_command_line(f, "agent diagnostics list edge%201"), 0) << *f.err;
  EXPECT_EQ(f.api->requests[0].path, "/api/v1/hosts/edge%25201");
  EXPECT_EQ(f.api->requests[1].path, "/api/v1/agents/e1/diagnostics");
  // The fraction of the second is dropped from the time. A null error and the fields act-2 does
  // not have both print as "-".
  EXPECT_EQ(*f.out,
            "ACTION  STATE    SIZE  REQUESTED             ERROR\n"
            "act-1   ready    5     2026-01-02T03:04:05Z  -\n"
            "act-2   pending  -     -                     -\n");
  // With only a Vector agent on the host the command fails with status 1. One answer is queued, as
  // nothing is to be asked after the host.
  FakeCommandContext none;
  none.api->answer(200, R"({"agents": [{"id": "v1", "kind": "vector"}]})", kJsonHeaders);
  EXPECT_EQ(run_command_line(none, "agent diagnostics list edge"), 1);
  EXPECT_EQ(*none.err, "error: host edge has no elastic-agent agent\n");
}

TEST(AgentDiagnostics, DownloadsIntoTheWorkingDirectoryUnderTheNamesLastComponent) {
  EXPECT_EQ(bundle_file_name("diag-1.zip"), "diag-1.zip");
  EXPECT_EQ(bundle_file_name("../../etc/diag.zip"), "diag.zip");
  // The last part of each is empty, "." or "..", so the fixed name has to take over.
  for (std::string_view unsafe : {"", ".", "..", "a/..", "dir/"})
    EXPECT_EQ(bundle_file_name(unsafe), "elastic-agent-diagnostics.zip") << unsafe;

  // Shared by the blocks below, each of which writes under its own name or not at all.
  td::testing::TempDir dir("diagnostics-");
  {
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    f.api->answer(200, std::string(kHost), kJsonHeaders);
    f.api->answer(200, std::string(kBundles), kJsonHeaders);
    // Five bytes, two of them control characters: the file must hold them unchanged, and the count
    // in the message comes from them.
    f.api->answer(200, "PK\x03\x04!");
    ASSERT_EQ(run_command_line(f, "agent diagnostics download edge act-1"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[2].path, "/api/v1/agents/e1/diagnostics/act-1/bundle");
    // The climbing name from the list has come down to diag.zip inside the working directory.
    EXPECT_EQ(td::testing::slurp(dir.path() / "diag.zip"), "PK\x03\x04!");
    EXPECT_EQ(*f.out, "wrote " + (dir.path() / "diag.zip").string() + " (5 bytes)\n");
  }
  {
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    f.api->answer(200, std::string(kHost), kJsonHeaders);
    f.api->answer(200, std::string(kBundles), kJsonHeaders);
    f.api->answer(200, "zip");
    // The entry act-2 has no file name, so --out gives it. The size printed is that of the bytes
    // received, 3, as the list states none.
    ASSERT_EQ(run_command_line(f, "-o json agent diagnostics download edge act-2 --out mine.zip"),
              0)
        << *f.err;
    EXPECT_EQ(json::parse(*f.out),
              (json::object{{"file", (dir.path() / "mine.zip").string()}, {"size", 3}}));
  }
  {
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    f.api->answer(200, std::string(kHost), kJsonHeaders);
    f.api->answer(200, std::string(kBundles), kJsonHeaders);
    f.api->answer(200, "zip");
    // The missing directory is not created. The bundle has been fetched by then, so this is a
    // failure with status 1 and nothing on stdout.
    EXPECT_EQ(run_command_line(f, "agent diagnostics download edge act-2 --out no/such/dir.zip"),
              1);
    EXPECT_EQ(*f.err, "error: No such file or directory\n");
    EXPECT_EQ(*f.out, "");
  }
  {
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    f.api->answer(200, std::string(kHost), kJsonHeaders);
    f.api->answer(200, std::string(kBundles), kJsonHeaders);
    // The list does not hold act-9, so the command stops after two requests and the bundle is not
    // asked for. This counts as wrong usage, status 2.
    EXPECT_EQ(run_command_line(f, "agent diagnostics download edge act-9"), 2);
    EXPECT_EQ(*f.err, "error: no diagnostics request act-9 on edge\n");
    EXPECT_EQ(f.api->requests.size(), 2u);
  }
}

// A single agent, so the commands below find v1 without --kind.
constexpr std::string_view kVectorHost = R"({"name": "edge-1", "agents": [{"id": "v1", "kind": "vector"}]})";

TEST(AgentPipeline, AsksForTheChosenViewAndPrintsTheTopology) {
  FakeCommandContext f;
  f.api->answer(200, std::string(kVectorHost), kJsonHeaders);
  // One component has a null instance_key and the other has none: both must print as "-".
  f.api->answer(200, R"({"artifact_hash": "abc", "history_status": "ok", "latest_sample_at": null,
      "topology": {"components": [{"id": "in", "section": "sources", "component_type": "file",
                                   "instance_key": null},
                                  {"id": "out", "section": "sinks", "component_type": "http"}],
                   "edges": [{"source": "in", "output": null, "target": "out"}]}})",
                kJsonHeaders);
  ASSERT_EQ(run_command_line(f, "agent pipeline edge-1"), 0) << *f.err;
  // The options left out show their defaults in the query.
  EXPECT_EQ(f.api->requests[1].path,
            "/api/v1/agents/v1/pipeline?which=applied&measure=received&minutes=15");
  EXPECT_EQ(*f.out,
            "artifact:      abc\n"
            "history:       ok\n"
            "latest sample: -\n"
            "ID   SECTION  TYPE  INSTANCE\n"
            "in   sources  file  -\n"
            "out  sinks    http  -\n"
            "\n"
            "edges:\n"
            "SOURCE  OUTPUT  TARGET\n"
            "in      -       out\n");

  // An answer without a topology still gives the detail lines and both tables, as headings without
  // rows.
  FakeCommandContext bare;
  bare.api->answer(200, std::string(kVectorHost), kJsonHeaders);
  bare.api->answer(200, R"({"artifact_hash": "abc"})", kJsonHeaders);
  ASSERT_EQ(run_command_line(bare, "agent pipeline edge-1 --which served --measure errors "
                                   "--minutes 60"),
            0)
      << *bare.err;
  EXPECT_EQ(bare.api->requests[1].path,
            "/api/v1/agents/v1/pipeline?which=served&measure=errors&minutes=60");
  EXPECT_EQ(*bare.out,
            "artifact:      abc\nhistory:       -\nlatest sample: -\n"
            "ID  SECTION  TYPE  INSTANCE\n\nedges:\nSOURCE  OUTPUT  TARGET\n");

  // The window goes out in decimal, as typed with a sign or zeros or not.
  FakeCommandContext typed;
  typed.api->answer(200, std::string(kVectorHost), kJsonHeaders);
  typed.api->answer(200, R"({})", kJsonHeaders);
  ASSERT_EQ(run_command_line(typed, "agent pipeline edge-1 --minutes +007"), 0) << *typed.err;
  EXPECT_EQ(typed.api->requests[1].path,
            "/api/v1/agents/v1/pipeline?which=applied&measure=received&minutes=7");
}

TEST(AgentTap, StartsWithTheOptionsAndFollowsTheSamplesUntilDone) {
  FakeCommandContext f;
  f.api->answer(200, std::string(kVectorHost), kJsonHeaders);
  f.api->answer(201, R"({"id": "t1", "expires_at": "2026-01-01T00:00:10Z"})", kJsonHeaders);
  // The first poll finds the tap queued and brings nothing, which leads to the one pause checked
  // below.
  f.api->answer(200, R"({"id": "t1", "state": "queued", "events": [], "next": 0})", kJsonHeaders);
  // The second sample has no inner event, and is expected as the line "null" in text mode.
  f.api->answer(200, R"({"id": "t1", "state": "done", "next": 2, "events": [
      {"component_id": "in", "event": {"event": {"message": "a", "n": 1}, "pod": "p"}},
      {"component_id": "in", "event": {"pod": "p"}}]})",
                kJsonHeaders);
  // Ends the loop: the tap is done and this answer brings no samples.
  f.api->answer(200, R"({"id": "t1", "state": "done", "events": []})", kJsonHeaders);
  ASSERT_EQ(run_command_line(f, "agent tap edge-1"), 0) << *f.err;
  ASSERT_EQ(f.api->requests.size(), 5u);
  EXPECT_EQ(f.api->requests[1].method, ApiMethod::POST);
  EXPECT_EQ(f.api->requests[1].path, "/api/v1/agents/v1/taps");
  // The body is compared as text, so the order of the fields counts as well. The limit, the
  // interval and the seconds are the grammar's defaults, and max_events has none and goes out as
  // null.
  EXPECT_EQ(*f.api->requests[1].body,
            R"({"outputs":[],"inputs":[],"limit":5,"interval_ms":500,"seconds":10,)"
            R"("max_events":null})");
  EXPECT_EQ(f.api->requests[2].path, "/api/v1/agents/v1/taps/t1?after=0");
  // The queued answer gave next as 0, so the position has not moved and the same query is sent
  // again.
  EXPECT_EQ(f.api->requests[3].path, "/api/v1/agents/v1/taps/t1?after=0");
  // A done tap that still gave samples is read once more at once.
  EXPECT_EQ(f.api->requests[4].path, "/api/v1/agents/v1/taps/t1?after=2");
  // Only the queued answer leads to a pause. The done tap is read again without one.
  EXPECT_EQ(f.pauses, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)}));
  EXPECT_EQ(*f.out, "{\"message\":\"a\",\"n\":1}\nnull\n");

  FakeCommandContext json_mode;
  json_mode.api->answer(200, std::string(kVectorHost), kJsonHeaders);
  json_mode.api->answer(201, R"({"id": "t2"})", kJsonHeaders);
  json_mode.api->answer(200, R"({"state": "done", "next": 1,
      "events": [{"event": {"event": {"m": 1}, "pod": "p"}}]})",
                        kJsonHeaders);
  // Neither events nor next: both may be missing, and the tap still ends.
  json_mode.api->answer(200, R"({"state": "done"})", kJsonHeaders);
  // The option --of may be repeated, and its values keep their order in "outputs", while --into
  // fills "inputs". A pattern such as in* is sent as typed.
  ASSERT_EQ(run_command_line(json_mode, "-o json agent tap edge-1 --of in* --of b --into out "
                                        "--limit 100 --interval-ms 100 --seconds 3 "
                                        "--max-events 7"),
            0)
      << *json_mode.err;
  EXPECT_EQ(*json_mode.api->requests[1].body,
            R"({"outputs":["in*","b"],"inputs":["out"],"limit":100,"interval_ms":100,)"
            R"("seconds":3,"max_events":7})");
  // JSON mode keeps the outer event, with the pod beside the inner one, on one line for each
  // sample.
  EXPECT_EQ(*json_mode.out, "{\"event\":{\"m\":1},\"pod\":\"p\"}\n");
  EXPECT_TRUE(json_mode.pauses.empty());
}

TEST(AgentTap, AFinalStateOtherThanDoneFailsTheCommand) {
  struct Case {
    std::string answer;
    std::string error;
  };
  // The last answer has no state and a number where a text is expected. Neither can be used, so
  // the message falls back to "?" and the general reason.
  for (const auto& c : std::vector<Case>{
           {R"({"state": "failed", "error": "agent went away"})",
            "error: tap failed: agent went away\n"},
           {R"({"state": "expired"})", "error: tap expired: the tap did not run\n"},
           {R"({"error": 3})", "error: tap ?: the tap did not run\n"}}) {
    FakeCommandContext f;
    f.api->answer(200, std::string(kVectorHost), kJsonHeaders);
    f.api->answer(201, R"({"id": "t1"})", kJsonHeaders);
    // The inner event may be any JSON value, here the number 1. The next position, 4, must show in
    // the query of the poll that then fails.
    f.api->answer(200, R"({"state": "running", "next": 4, "events": [{"event": {"event": 1}}]})",
                  kJsonHeaders);
    f.api->answer(200, c.answer, kJsonHeaders);
    EXPECT_EQ(run_command_line(f, "agent tap edge-1"), 1) << c.answer;
    EXPECT_EQ(*f.err, c.error);
    // What was sampled before stays printed.
    EXPECT_EQ(*f.out, "1\n");
    EXPECT_EQ(f.api->requests[3].path, "/api/v1/agents/v1/taps/t1?after=4");
  }
}

TEST(AgentLive, ShowsTheComponentsWithTheirCountersAndExitsThreeUntilDone) {
  FakeCommandContext f;
  f.api->answer(200, std::string(kVectorHost), kJsonHeaders);
  // Covers both kinds of gap: output b has no count, and the second component is null.
  f.api->answer(200, R"({"state": "running", "error": null, "result": {"version": "0.40.0",
      "components": [{"component_id": "in", "on_type": "file",
                      "metrics": {"received_events_total": 7, "sent_events_total": 6},
                      "outputs": [{"output_id": "a", "sent_events_total": 5},
                                  {"output_id": "b", "sent_events_total": null}]},
                     null]}})",
                kJsonHeaders);
  // The state is still "running", so the view is printed and the command ends with status 3,
  // though no error occurred.
  EXPECT_EQ(run_command_line(f, "agent live edge-1"), 3) << *f.err;
  EXPECT_EQ(f.api->requests[1].path, "/api/v1/agents/v1/live");
  // A null count is written out as b=null inside the OUTPUTS cell, while a null component becomes
  // a whole row of dashes.
  EXPECT_EQ(*f.out,
            "state:   running\n"
            "version: 0.40.0\n"
            "error:   -\n"
            "ID  TYPE  RECEIVED  SENT  OUTPUTS\n"
            "in  file  7         6     a=5 b=null\n"
            "-   -     -         -     -\n");

  FakeCommandContext done;
  done.api->answer(200, std::string(kVectorHost), kJsonHeaders);
  // Status 0 needs only the state "done". JSON mode prints the answer as it came, with nothing
  // added for the missing result.
  done.api->answer(200, R"({"state": "done"})", kJsonHeaders);
  EXPECT_EQ(run_command_line(done, "-o json agent live edge-1"), 0) << *done.err;
  EXPECT_EQ(*done.out, "{\n  \"state\": \"done\"\n}\n");
}

TEST(AgentActions, EachSendsItsRequestAndConfirms) {
  struct Case {
    std::string line;
    ApiMethod method;
    std::string path;
    // Empty means that the request has no body at all, which is not the same as the body {}.
    std::optional<std::string> body;
    // When empty, the server answers 204 without content, and the confirmation has to come from
    // the command line alone.
    std::string answer;
    std::string out;
  };
  // The second approve gives env twice, so the last value, prod, must win. The last case gets an
  // answer without a type, which is confirmed as "-".
  const std::vector<Case> cases = {
      {"agent approve edge-1", ApiMethod::POST, "/api/v1/agents/v1/approve", R"({"labels":{}})",
       "", "approved vector agent on edge-1\n"},
      {"agent approve edge-1 zone=b env=dev env=prod", ApiMethod::POST,
       "/api/v1/agents/v1/approve", R"({"labels":{"env":"prod","zone":"b"}})", "",
       "approved vector agent on edge-1\n"},
      {"agent quarantine edge-1 --reason leaked", ApiMethod::POST,
       "/api/v1/agents/v1/quarantine", R"({"reason":"leaked"})", R"({"quarantined": true})",
       "quarantined vector agent on edge-1\n"},
      {"agent release edge-1", ApiMethod::DELETE, "/api/v1/agents/v1/quarantine", std::nullopt,
       "", "released vector agent on edge-1\n"},
      {"agent revoke-credential edge-1", ApiMethod::POST, "/api/v1/agents/v1/revoke-credential",
       "{}", "", "revoked the credential of the vector agent on edge-1\n"},
      {"agent forget edge-1", ApiMethod::DELETE, "/api/v1/agents/v1", std::nullopt, "",
       "forgot the vector agent on edge-1\n"},
      {"agent restart edge-1", ApiMethod::POST, "/api/v1/agents/v1/restart", "{}",
       R"({"id": "r-3"})", "restart requested (r-3)\n"},
      {"agent action edge-1 upgrade", ApiMethod::POST, "/api/v1/agents/v1/actions",
       R"({"type":"upgrade","data":{}})", R"({"id": "act-7", "type": "UPGRADE"})",
       "queued UPGRADE action act-7\n"},
      {"agent action edge-1 settings log_level=debug", ApiMethod::POST,
       "/api/v1/agents/v1/actions", R"({"type":"settings","data":{"log_level":"debug"}})",
       R"({"id": "act-8"})", "queued - action act-8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    FakeCommandContext f;
    f.api->answer(200, std::string(kVectorHost), kJsonHeaders);
    // Without content the headers are an empty value of the same type, so the fake does not
    // announce JSON.
    f.api->answer(c.answer.empty() ? 204 : 200, c.answer,
                  c.answer.empty() ? decltype(kJsonHeaders){} : kJsonHeaders);
    ASSERT_EQ(run_command_line(f, c.line), 0) << *f.err;
    // One request for the host and one for the action, with no further reads before or after it.
    ASSERT_EQ(f.api->requests.size(), 2u);
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/hosts/edge-1");
    EXPECT_EQ(f.api->requests[1].method, c.method);
    EXPECT_EQ(f.api->requests[1].path, c.path);
    EXPECT_EQ(f.api->requests[1].body, c.body);
    EXPECT_EQ(*f.out, c.out);
  }
}

TEST(AgentActions, OutputInJsonModeAndRefusals) {
  FakeCommandContext quarantined;
  quarantined.api->answer(200, std::string(kVectorHost), kJsonHeaders);
  quarantined.api->answer(200, R"({"quarantined": true})", kJsonHeaders);
  // A confirmation in JSON mode is the command's own object. The server's {"quarantined": true} is
  // not passed on.
  ASSERT_EQ(run_command_line(quarantined, "-o json agent quarantine edge-1 --reason r"), 0);
  EXPECT_EQ(*quarantined.out,
            "{\n  \"ok\": true,\n  \"message\": \"quarantined vector agent on edge-1\"\n}\n");

  FakeCommandContext queued;
  queued.api->answer(200, std::string(kVectorHost), kJsonHeaders);
  queued.api->answer(201, R"({"id": "act-7", "type": "UPGRADE"})", kJsonHeaders);
  // Queuing an action differs from the confirmations: JSON mode prints the server's answer, since
  // it holds the id.
  ASSERT_EQ(run_command_line(queued, "-o json agent action edge-1 upgrade"), 0);
  EXPECT_EQ(json::parse(*queued.out), json::parse(R"({"id": "act-7", "type": "UPGRADE"})"));

  // A malformed label is found after the host, before any request on the agent.
  FakeCommandContext malformed;
  malformed.api->answer(200, std::string(kVectorHost), kJsonHeaders);
  EXPECT_EQ(run_command_line(malformed, "agent approve edge-1 env=prod =x"), 2);
  EXPECT_EQ(*malformed.err, "error: expected KEY=VALUE, got =x\n");
  EXPECT_EQ(malformed.api->requests.size(), 1u);

  // The server's refusal ends the command with nothing printed.
  FakeCommandContext refused;
  refused.api->answer(200, std::string(kVectorHost), kJsonHeaders);
  refused.api->answer(409, R"({"code": "conflict", "message": "not pending approval"})",
                      kJsonHeaders);
  // The server's 409 ends with status 3, where the malformed label above ended with 2.
  EXPECT_EQ(run_command_line(refused, "agent approve edge-1"), 3);
  EXPECT_EQ(*refused.out, "");

  // Two agents on the host and no --kind: a usage error after one request.
  FakeCommandContext several;
  several.api->answer(200, std::string(kHost), kJsonHeaders);
  EXPECT_EQ(run_command_line(several, "agent forget edge-1"), 2);
  EXPECT_EQ(*several.err, "error: host edge-1 has several agents; give --kind\n");
  EXPECT_EQ(several.api->requests.size(), 1u);
}

TEST(AgentDiagnostics, RequestsABundleWithOrWithoutACpuProfile) {
  // The host has two agents and the line gives no --kind: the command picks the Elastic Agent by
  // itself. Without --cpu the data is an empty object, not left out.
  for (const auto& [line, body] : std::vector<std::pair<std::string, std::string>>{
           {"agent diagnostics request edge-1",
            R"({"type":"REQUEST_DIAGNOSTICS","data":{}})"},
           {"agent diagnostics request edge-1 --cpu",
            R"({"type":"REQUEST_DIAGNOSTICS","data":{"additional_metrics":["CPU"]}})"}}) {
    FakeCommandContext f;
    f.api->answer(200, std::string(kHost), kJsonHeaders);
    f.api->answer(201, R"({"id": "act-3", "type": "REQUEST_DIAGNOSTICS"})", kJsonHeaders);
    ASSERT_EQ(run_command_line(f, line), 0) << *f.err;
    // The request goes to the same path that "agent action" posts to, with a fixed type.
    EXPECT_EQ(f.api->requests[1].path, "/api/v1/agents/e1/actions");
    EXPECT_EQ(f.api->requests[1].body, body);
    EXPECT_EQ(*f.out, "requested diagnostics act-3 from edge-1\n");
  }
}

}  // namespace
}  // namespace td::commands
