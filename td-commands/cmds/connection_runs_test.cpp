/*
 * Runs whole command lines against a fake API and compares the exit status, the requests sent and
 * the text printed. run_line parses a line and hands the matches to run_command; the answers
 * queued on the fake transport are used in the order of the requests, so a case must queue them in
 * that order. Status 0 means done, 1 a refusal, and 3 a run that is held, has failed or would be
 * held. The effect report is checked by itself first, and later tests call format_effect_report to
 * build that part of their expected text.
 */
#include "td-commands/cmds/connection_runs.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "td-commands/runner.hpp"
#include "td-core/json_read.hpp"
#include "testing/command_lines.hpp"
#include "testing/fake_api_transport.hpp"
#include "testing/files.hpp"

namespace td::commands {
namespace {

namespace json = boost::json;
using td::testing::spit;
using td::testing::TempDir;

using Headers = std::vector<std::pair<std::string, std::string>>;
const Headers kJson = {{"content-type", "application/json"}};

// Uses EXPECT_TRUE and a return of -1 because GoogleTest's ASSERT macros need a function that
// returns void. No case expects -1, so a line that fails to parse also fails the caller's status
// check.
int run_line(td::testing::FakeCommandContext& f, const std::string& line) {
  auto outcome = lines::parse_line(line);
  EXPECT_TRUE(outcome.matches) << line;
  if (!outcome.matches) return -1;
  return run_command(*outcome.matches, f.ctx);
}

json::value json_of(std::string_view text) {
  auto v = core::read_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::value();
}

// Parses the body and writes it out again, so spacing in the sent JSON does not matter: {"a": 1}
// compares as {"a":1}. Member order still counts, since Boost.JSON objects keep insertion order. A
// request without a body gives "null", and a body that does not parse gives an empty string.
std::string body_text(const ApiRequest& request) {
  auto v = core::read_json(request.body.value_or("null"));
  return v ? json::serialize(*v) : "";
}

TEST(EffectReport, TargetSetAndInventoryForms) {
  // The agent counts come from the effect itself, the other numbers from its targets member. The
  // second change has a number as its change and no key, so both parts print empty and three
  // spaces are left; the dropped 5 likewise leaves just the two-space indent.
  EXPECT_EQ(format_effect_report(json_of(R"({"agents_changed": 2, "agents_total": 9,
      "targets": {"set": "edge", "count": 3, "added": 1, "removed": 0, "changed": 1, "version": 4,
                  "changes": [{"change": "added", "key": "a"}, {"change": 1}],
                  "dropped_count": 2, "dropped": ["x", 5]}})")),
            "target set:      edge\ntargets:         3\nadded:           1\nremoved:         0\n"
            "changed:         1\nversion written: 4\nagents changed:  2 of 9\n"
            "  added a\n   \ndropped records (2):\n  x\n  \n");
  // Counts that the effect lacks print as a hyphen, whereas a label's null before prints as an en
  // dash. Both label changes of web-1 share one line, joined by a comma.
  EXPECT_EQ(format_effect_report(json_of(R"({"records": 2, "changes": [
      {"host": "web-1", "created": true, "labels": {"site": {"before": null, "after": "ams"},
                                                     "tier": {"before": "a", "after": "b"}}}],
      "member_changes": [{"change": "add", "user": "ann", "team": "ops"}],
      "problem_count": 1, "problems": [{"code": "dup", "key": "k", "detail": "twice"}]})")),
            "records:             2\nmatched:             -\nhosts created:       -\n"
            "hosts changed:       -\nhosts losing labels: -\nagents changed:      - of -\n"
            "keys changed:        -\nsensitive keys:      -\nmembers added:       -\n"
            "members removed:     -\nmembers pending:     -\n"
            "  web-1 (created): site: \u2013 \u2192 ams, tier: a \u2192 b\n"
            "  add ann ops\nproblems (1):\n  dup k: twice\n");
}

// Only a target set's effect has its own form; any other effect, whatever
// else it holds, is reported in the labels form.
TEST(EffectReport, EveryOtherEffectTakesTheInventoryForm) {
  const json::value effect = json_of(R"({"records": 0, "commits_pushed": 2,
      "exported_revision": 7, "secrets_written": 1, "rule_groups": 3})");
  const std::string report = format_effect_report(effect);
  EXPECT_TRUE(report.starts_with("records:             0\nmatched:             -\n")) << report;
  EXPECT_TRUE(report.ends_with("members pending:     -\n")) << report;
  // Neither word occurs in a label of the inventory form, so a hit could come only from a member
  // that leaked into the report.
  EXPECT_EQ(report.find("commits"), std::string::npos) << report;
  EXPECT_EQ(report.find("secrets"), std::string::npos) << report;
}

TEST(ConnectionCommands, RunFollowsTheOperationAndJudgesTheRun) {
  struct Case {
    std::string name;
    std::string operation;
    std::string runs;
    int status;
  };
  // The held case shows that the status comes from the run: its operation succeeded, yet the
  // command ends with 3. The failed case shows that a failed operation does not stop the command
  // from fetching and printing the run.
  const std::vector<Case> cases = {
      {"applied", "succeeded", R"({"items": [{"id": "r1", "state": "applied"}]})", 0},
      {"held", "succeeded", R"({"items": [{"id": "r1", "state": "held"}]})", 3},
      {"failed", "failed", R"({"items": [{"id": "r1", "state": "failed"}]})", 3},
  };
  for (const auto& c : cases) {
    for (const bool as_json : {false, true}) {
      SCOPED_TRACE(c.name + (as_json ? " json" : ""));
      td::testing::FakeCommandContext f;
      // The operation is already finished in this first answer, so it is not polled and two
      // requests are enough: start the run, then read the latest one.
      f.api->answer(202, R"({"id": "op", "state": ")" + c.operation + R"("})", kJson);
      f.api->answer(200, c.runs, kJson);
      EXPECT_EQ(run_line(f, std::string("connection run my%20inv") + (as_json ? " -o json" : "")),
                c.status)
          << *f.err;
      // The name is taken as typed, so its percent sign is itself escaped: my%20inv becomes
      // my%2520inv in the path.
      EXPECT_EQ(f.api->requests[0].path, "/api/v1/connections/my%2520inv/run");
      EXPECT_EQ(f.api->requests[1].path, "/api/v1/connections/my%2520inv/runs?limit=1");
      EXPECT_EQ(f.api->requests.size(), 2u);
      if (!as_json) {
        EXPECT_TRUE(f.out->starts_with("run:      r1\nstate:    ")) << *f.out;
        EXPECT_NE(f.out->find("\nrecords:"), std::string::npos) << *f.out;
      } else {
        EXPECT_EQ(json_of(*f.out).at("id"), "r1");
      }
    }
  }
  // With no_wait set the command prints the operation's id and stops: the queued state is not
  // followed, no run is read and the status is 0.
  td::testing::FakeCommandContext no_wait;
  no_wait.ctx.no_wait = true;
  no_wait.api->answer(202, R"({"id": "op7", "state": "queued"})", kJson);
  ASSERT_EQ(run_line(no_wait, "connection run inv"), 0);
  EXPECT_EQ(*no_wait.out, "op7\n");
  EXPECT_EQ(no_wait.api->requests.size(), 1u);
}

// The run shown is the connection's latest, whatever the operation's
// record says about times; with no run at all it is null.
TEST(ConnectionCommands, RunShowsTheLatestRunOrNull) {
  const std::string operation =
      R"({"id": "op", "state": "succeeded", "created_at": "2026-03-01T10:00:00Z",)"
      R"("finished_at": "2026-03-01T10:00:05Z"})";
  {
    td::testing::FakeCommandContext f;
    // Still queued, so the operation has to be asked for once more before the run is read. That
    // makes three requests, with the runs query last.
    f.api->answer(202, R"({"id": "op", "state": "queued"})", kJson);
    f.api->answer(200, operation, kJson);
    f.api->answer(200,
                  R"({"items": [{"id": "r5", "state": "applied", "target_set": "web",)"
                  R"("effect": {"targets": {"set": "web"}}}], "next_cursor": "c"})",
                  kJson);
    EXPECT_EQ(run_line(f, "connection run ipam"), 0) << *f.err;
    ASSERT_EQ(f.api->requests.size(), 3u);
    EXPECT_EQ(f.api->requests[2].path, "/api/v1/connections/ipam/runs?limit=1");
    EXPECT_EQ(*f.out, "run:      r5\nstate:    applied\nerror:    -\nexceeded: -\n"
                      "approver: -\ncreated:  -\n" +
                          format_effect_report(json_of(R"({"targets": {"set": "web"}})")));
  }
  for (const bool as_json : {false, true}) {
    SCOPED_TRACE(as_json ? "json" : "text");
    td::testing::FakeCommandContext f;
    f.api->answer(202, R"({"id": "op", "state": "queued"})", kJson);
    f.api->answer(200, operation, kJson);
    f.api->answer(200, R"({"items": []})", kJson);
    EXPECT_EQ(run_line(f, std::string("connection run repo") + (as_json ? " -o json" : "")), 0)
        << *f.err;
    // An empty list is a valid outcome, not a failure: status 0, null as JSON, and in text the
    // usual lines of a run with hyphens for values.
    EXPECT_EQ(*f.out, as_json ? "null\n"
                              : "run:      -\nstate:    -\nerror:    -\nexceeded: -\n"
                                "approver: -\ncreated:  -\n" +
                                    format_effect_report(json::value()));
    // The expected text above is itself built by format_effect_report, so this line adds that a
    // null effect really takes the labels form.
    EXPECT_TRUE(format_effect_report(json::value()).starts_with("records:             -\n"));
  }
}

TEST(ConnectionCommands, RunsTableHasTheSameColumnsForEveryConnection) {
  td::testing::FakeCommandContext sets;
  // HOSTS and AGENTS come from hosts_changed and agents_changed inside the effect; r1 has no
  // effect and gets hyphens. target_set is text on one row and null on the other, and adds no
  // column.
  sets.api->answer(200, R"({"items": [
      {"id": "r2", "trigger": "manual", "state": "applied", "target_set": "web",
       "effect": {"hosts_changed": 1, "agents_changed": 2}},
      {"id": "r1", "trigger": "schedule", "state": "failed", "target_set": null}]})",
                   kJson);
  ASSERT_EQ(run_line(sets, "connection runs ipam"), 0) << *sets.err;
  EXPECT_EQ(*sets.out,
            "ID  TRIGGER   STATE    HOSTS  AGENTS  EXCEEDED  CREATED\n"
            "r2  manual    applied  1      2       -         -\n"
            "r1  schedule  failed   -      -       -         -\n");
}

TEST(ConnectionCommands, CloudExportBodyAndLabels) {
  td::testing::FakeCommandContext f;
  f.api->answer(200, R"({"step": "writer", "secret": "s1", "change_set_id": "c9"})", kJson);
  // Three label cases in one line: a=b=c splits at the first equals sign (key a, value b=c), e=
  // gives an empty value, and the later a=z replaces the earlier a. Splitting at the last sign
  // would leave an extra key a=b in the body below.
  ASSERT_EQ(run_line(f,
                     "connection cloud-export gc layers/a.toml logs --label a=b=c --label e= "
                     "--label a=z --input in"),
            0)
      << *f.err;
  EXPECT_EQ(
      body_text(f.api->requests[0]),
      R"({"layer_path":"layers/a.toml","signal":"logs","change_set_id":null,)"
      R"("measurements":[],"inputs":["in"],"labels":{"a":"z","e":""},"min_assurance":"low"})");
  EXPECT_EQ(*f.out,
            "drafted the writer Secret s1 in change set c9; merge it, then run cloud-export again "
            "for the next step\n");
  // A label without an equals sign is refused before anything is sent, so no answer is queued and
  // the request list must stay empty.
  td::testing::FakeCommandContext bad;
  EXPECT_EQ(run_line(bad, "connection cloud-export gc l metrics --label nokey"), 1);
  EXPECT_EQ(*bad.err, "error: --label nokey: expected KEY=VALUE\n");
  EXPECT_TRUE(bad.api->requests.empty());
}

TEST(ConnectionCommands, ShowListDeleteAndDiscoverFromStdin) {
  {
    td::testing::FakeCommandContext f;
    // held_run and last_run are the same run r2, so it is printed once, under the held run
    // heading. limits is missing from the answer and prints as null.
    f.api->answer(200, R"({"name": "inv", "kind": "inventory", "config": {"a": 1},
                           "credential_set": false, "label_keys": ["site"], "enabled": true,
                           "held_run": {"id": "r2", "state": "held"},
                           "last_run": {"id": "r2", "state": "held"}})",
                  kJson);
    ASSERT_EQ(run_line(f, "connection show inv"), 0) << *f.err;
    EXPECT_TRUE(
        f.out->starts_with("connection: inv\nkind:       inventory\nconfig:     {\"a\":1}\n"
                           "credential: \u2013\nlabel keys: site\nlimits:     null\n"
                           "enabled:    yes\n\nheld run:\nrun:"))
        << *f.out;
    EXPECT_EQ(f.out->find("last run:"), std::string::npos);
  }
  {
    // Numbers in our JSON form; the detail is the same for every kind,
    // members it does not name (a git connection's export) left out.
    td::testing::FakeCommandContext f;
    f.api->answer(200, R"({"name": "repo", "kind": "git", "config": {"ratio": 1.0},
                           "credential_set": true, "label_keys": [], "enabled": true,
                           "limits": {"max_hosts_changed": 10.0, "max_share": 0.25},
                           "export": {"revision": 4,
                                      "commit": "fedcba9876543210fedcba9876543210fedcba98",
                                      "lag": 2},
                           "held_run": null,
                           "last_run": {"id": "r3", "state": "applied",
                                        "effect": {"commits_pushed": 1, "exported_revision": 4,
                                                   "head": "fedcba9876543210"}}})",
                  kJson);
    ASSERT_EQ(run_line(f, "connection show repo"), 0) << *f.err;
    // None of the effect's members has a line in the labels form, so the report equals that of an
    // empty object. held_run is null and its section is left out.
    EXPECT_EQ(*f.out,
              "connection: repo\nkind:       git\nconfig:     {\"ratio\":1.0}\n"
              "credential: set\nlabel keys: -\n"
              "limits:     {\"max_hosts_changed\":10.0,\"max_share\":0.25}\n"
              "enabled:    yes\n\nlast run:\nrun:      r3\nstate:    applied\n"
              "error:    -\nexceeded: -\napprover: -\ncreated:  -\n" +
                  format_effect_report(json::object{}));
  }
  {
    td::testing::FakeCommandContext f;
    f.api->answer(200, R"({"items": [{"name": "inv", "kind": "inventory", "label_keys": ["a", "b"],
                                      "enabled": true, "last_run": {"state": "applied"},
                                      "held_run": null}]})",
                  kJson);
    ASSERT_EQ(run_line(f, "connection list"), 0) << *f.err;
    EXPECT_EQ(*f.out,
              "NAME  KIND       KEYS  ENABLED  LAST RUN  HELD\n"
              "inv   inventory  a,b   yes      applied   no\n");
  }
  {
    td::testing::FakeCommandContext f;
    // A 204 brings no body to print, so the ok object in the JSON output is made by the command.
    f.api->answer(204, "", {});
    ASSERT_EQ(run_line(f, "connection delete inv -o json"), 0) << *f.err;
    EXPECT_EQ(*f.out, "{\n  \"ok\": true\n}\n");
  }
  struct Stdin {
    std::string text;
    bool ok;
  };
  // White space after the value is accepted, but further text or an empty input is not: stdin must
  // hold exactly one JSON value.
  for (const auto& s :
       std::vector<Stdin>{{"{\"a\": 1}\n \t", true}, {"{\"a\": 1} x", false}, {"", false}}) {
    SCOPED_TRACE(s.text);
    td::testing::FakeCommandContext f;
    f.ctx.input = std::make_unique<TextInput>(s.text);
    f.api->answer(200, R"({"found": []})", kJson);
    EXPECT_EQ(run_line(f, "connection cloud-discover -"), s.ok ? 0 : 1);
    if (s.ok) {
      EXPECT_EQ(body_text(f.api->requests[0]), R"({"a":1})");
      EXPECT_EQ(*f.out, "{\n  \"found\": []\n}\n");
    } else {
      EXPECT_EQ(*f.err, "error: expected Cloud discovery JSON on stdin\n");
    }
  }
}

TEST(InventoryCommands, PushContentTypesAndOutcomes) {
  TempDir dir("td-inventory-");
  struct Case {
    std::string file;
    std::string line_extra;
    std::string answer;
    std::string content_type;
    std::string query;
    int status;
  };
  // The content type follows the file's extension with case ignored: .CSV and .Csv are text/csv,
  // while .json, .txt and no extension are application/json. The status is 3 for a held or failed
  // run, and for a dry run whose exceeded list is not empty; -o json does not change it.
  const std::vector<Case> cases = {
      {"hosts.CSV", "", R"({"id": "r", "state": "applied"})", "text/csv", "", 0},
      {"hosts.Csv", "", R"({"id": "r", "state": "held"})", "text/csv", "", 3},
      {"hosts.json", " -o json", R"({"id": "r", "state": "held"})", "application/json", "", 3},
      // A failed run took no effect: not a success either.
      {"hosts.csv", "", R"({"id": "r", "state": "failed", "error": "no key column"})", "text/csv",
       "", 3},
      {"hosts.csv", " -o json", R"({"id": "r", "state": "failed"})", "text/csv", "", 3},
      {"hosts.txt", " --dry-run", R"({"effect": {}, "exceeded": []})", "application/json",
       "?dry_run=true", 0},
      {"hosts", " --dry-run", R"({"effect": {}, "exceeded": ["max_hosts"], "approver": "ops"})",
       "application/json", "?dry_run=true", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + c.line_extra);
    spit(dir.path() / c.file, "key,host\n");
    td::testing::FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    f.api->answer(200, c.answer, kJson);
    EXPECT_EQ(run_line(f, "inventory push inv " + c.file + c.line_extra), c.status) << *f.err;
    ASSERT_EQ(f.api->requests.size(), 1u);
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/connections/inv/push" + c.query);
    // The file's text goes out unchanged whatever type is declared: the same CSV line is sent even
    // for hosts.json.
    EXPECT_EQ(f.api->requests[0].body, "key,host\n");
    ASSERT_FALSE(f.api->requests[0].headers.empty());
    EXPECT_EQ(f.api->requests[0].headers[0],
              (std::pair<std::string, std::string>{"content-type", c.content_type}));
    if (c.status == 3 && !c.query.empty()) {
      EXPECT_TRUE(f.out->ends_with("would be held: exceeds max_hosts (decided by ops)\n"))
          << *f.out;
    }
  }
  td::testing::FakeCommandContext missing;
  missing.ctx.working_dir = dir.path();
  // The file is read before anything is sent, so a missing one ends with 1 and no request.
  EXPECT_EQ(run_line(missing, "inventory push inv nothing.csv"), 1);
  EXPECT_TRUE(missing.api->requests.empty());
  td::testing::FakeCommandContext records;
  records.api->answer(200, R"({"items": [{"key": "k", "host": "h", "labels": {"a": "b"},
                                          "agents": 1}]})",
                      kJson);
  ASSERT_EQ(run_line(records, "inventory records inv --missing"), 0) << *records.err;
  EXPECT_EQ(records.api->requests[0].path, "/api/v1/connections/inv/records?missing=true");
  EXPECT_EQ(*records.out, "KEY  HOST  LABELS  AGENTS  LAST SEEN\nk    h     a=b     1       -\n");
}

}  // namespace
}  // namespace td::commands
