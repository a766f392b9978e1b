// The fleet read with taldctl against the real `taldrin serve`: an agent
// enrolled with a token made by taldctl shows in the agents listing and
// its summary; the views find it through its host; no test runner and no
// usage collection is reported; a Vector agent's pipelines rank without
// history, and it is quarantined, released, read and forgotten; an
// enrolled host is listed, shown, labelled, given a zone's label, and
// forgotten, beside the placements view; and a pushed target set takes
// its targets from a file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "testing/spec_revision.hpp"
#include "testing/spec_rows.hpp"
#include "testing/store_pool.hpp"
#include "testing/taldctl_program.hpp"

namespace td::taldctl {
namespace {

using namespace td::testing;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Every test talks to its own logged-in server through the client program, and checks exit status,
// standard output and standard error. The tests build up state on that server command by command,
// so the steps inside a test cannot be reordered freely.
class FleetRoad : public ClientProgramTest {
 protected:
  // Uses EXPECT because ASSERT cannot return from a function that yields a value. On unparsable
  // output the result is a JSON null, so a following at() throws and the test still fails. The
  // exit status is not looked at here; the program's error text is only added to the failure
  // message.
  boost::json::value json_of(const RunResult& run) {
    boost::system::error_code ec;
    auto value = boost::json::parse(run.out, ec);
    EXPECT_FALSE(ec) << run.out << run.err;
    return value;
  }

  // The order matters: the base prepares the fixture, the server start comes before anything uses
  // its URL and token, and the login lets later commands omit both. ASSERT_NO_FATAL_FAILURE is
  // needed because a fatal assertion inside the helper returns only from the helper.
  void SetUp() override {
    ClientProgramTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(serve_with_admin_token());
    ASSERT_EQ(taldctl({"login", "--server", server_url_}, token_ + "\n").status, 0);
  }

  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so there may be no server to
    // stop. When there is one, it must end with status 0 on SIGTERM; an unclean shutdown fails a
    // test whose own checks passed.
    if (server_) {
      server_->signal(SIGTERM);
      EXPECT_EQ(server_->wait(), 0) << server_->output();
    }
    ClientProgramTest::TearDown();
  }
};

TEST_F(FleetRoad, AgentsRunnersAndUsage) {
  auto made = taldctl({"enrollment-token", "create", "web", "--kind", "telegraf"});
  ASSERT_EQ(made.status, 0) << made.err;
  // The command prints the token and a newline, and the newline must not become part of the
  // argument. If the output were empty, size() - 1 would wrap to the largest value and substr
  // would still give an empty string.
  const std::string token = made.out.substr(0, made.out.size() - 1);
  auto enrolled = taldctl({"agent", "enroll", "telegraf", "--token", token, "--agent-url",
                           agent_url_, "--hostname", "web-1", "--out", "telegraf.env"});
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;

  auto agents = taldctl({"agents"});
  ASSERT_EQ(agents.status, 0) << agents.err;
  // MatchesRegex must match the whole output, while " +" leaves the column widths open. The number
  // of agents is checked on the JSON listing instead.
  EXPECT_THAT(agents.out,
              MatchesRegex("HOST +KIND +VERSION +HEALTH +SYNC +DESIRED +APPLIED +FLAGS\n"
                           "web-1 +telegraf .*\n"));
  const auto listed = json_of(taldctl({"-o", "json", "agents", "--kind", "telegraf"}));
  ASSERT_EQ(listed.at("items").as_array().size(), 1u) << listed;
  // The id is kept for the usage lookup at the end, which is given the agent's id where the other
  // commands take the host name.
  const std::string id(listed.at("items").at(0).at("id").as_string());
  // Asking for a kind nobody enrolled shows that the filter is applied, and that no match gives an
  // empty list rather than null.
  EXPECT_EQ(json_of(taldctl({"-o", "json", "agents", "--kind", "vector"})).at("items"),
            boost::json::array());
  // The parenthesis is left open on purpose. In these tests status 2 goes with unacceptable
  // arguments, 1 with 403 and 404 answers or a failed lookup, and 3 with 409, 422 and a run that
  // failed.
  auto bad = taldctl({"agents", "--selector", "env in (prod"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_THAT(bad.err, HasSubstr("invalid selector: "));

  auto summary = taldctl({"agents", "summary", "--by", "kind"});
  ASSERT_EQ(summary.status, 0) << summary.err;
  EXPECT_THAT(summary.out, MatchesRegex("KIND +AGENTS\ntelegraf +1\ntotal: 1\n"));

  // These find the agent through its host's record.
  auto detail = taldctl({"agent", "show", "web-1"});
  ASSERT_EQ(detail.status, 0) << detail.err;
  EXPECT_THAT(detail.out, HasSubstr("kind:             telegraf\n"));
  auto served = taldctl({"agent", "config", "web-1", "--served"});
  EXPECT_EQ(served.status, 1);
  EXPECT_EQ(served.err, "error: 404 artifact not found (not_found)\n");
  // With no rows to widen the columns, the header is printed with exactly two spaces between
  // names, so the empty table can be compared as plain text.
  EXPECT_EQ(taldctl({"agent", "logs", "web-1"}).out, "TIME  LEVEL  SOURCE  INSTANCE  MESSAGE\n");
  EXPECT_EQ(taldctl({"agent", "events", "web-1"}).out, "TIME  FIELD  FROM  TO  DETAIL\n");
  auto runner = taldctl({"runner", "show", "web-1"});
  EXPECT_EQ(runner.status, 1);
  // The host is found but lacks the needed kind of agent. The message carries no HTTP status,
  // unlike the 404 above.
  EXPECT_EQ(runner.err, "error: host web-1 has no taldrin-agent agent\n");

  // A Telegraf agent is no test runner and collects no usage.
  auto runners = taldctl({"runner", "list"});
  ASSERT_EQ(runners.status, 0) << runners.err;
  EXPECT_THAT(runners.out,
              MatchesRegex("HOST +ONLINE +VERSION +API +CASES +DESKTOP +TRUST +DRAIN\n"));
  auto usage = taldctl({"usage", "list"});
  ASSERT_EQ(usage.status, 0) << usage.err;
  EXPECT_THAT(usage.out, HasSubstr("hosts collecting: 0\n"));
  EXPECT_EQ(json_of(taldctl({"-o", "json", "usage", "list"})), boost::json::array());
  // Its configuration is rendered in the background after enrolling.
  const auto rendered_by = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  // Each poll runs the client again, with 100 ms between tries, until the configuration can be
  // read or the deadline passes. Running out of time is not a failure in itself; the checks below
  // run either way.
  while (taldctl({"agent", "config", "web-1"}).status != 0 &&
         std::chrono::steady_clock::now() < rendered_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto shown = taldctl({"-o", "json", "usage", "show", id});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(json_of(shown).at("host"), "web-1");
  // The member must be present and null: at() throws on a missing key, so leaving it out would
  // fail as well.
  EXPECT_EQ(json_of(shown).at("collects"), nullptr);
}

TEST_F(FleetRoad, ActionsPipelineAndTapOnAnEnrolledVectorAgent) {
  auto made = taldctl({"enrollment-token", "create", "edge", "--kind", "vector"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string token = made.out.substr(0, made.out.size() - 1);
  auto enrolled = taldctl({"agent", "enroll", "vector", "--token", token, "--agent-url", agent_url_,
                           "--hostname", "edge-1", "--root", "root"});
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  // Lists the agents anew on each call, so every check sees the server's state at that moment. The
  // lambda returns the items by value, which keeps them alive after the parsed document is gone.
  const auto vector_agents = [this] {
    return json_of(taldctl({"-o", "json", "agents", "--kind", "vector"})).at("items");
  };
  ASSERT_EQ(vector_agents().as_array().size(), 1u);
  EXPECT_EQ(vector_agents().at(0).at("quarantined"), false);

  // The ranking needs no host: without a telemetry store it has no history.
  auto ranked = taldctl({"agents", "pipelines", "--kind", "vector"});
  ASSERT_EQ(ranked.status, 0) << ranked.err;
  // One Vector agent is enrolled, yet the count is 0, because nothing is ranked when history is
  // disabled.
  EXPECT_EQ(ranked.out, "HOST  KIND  HEALTH  VALUE  COMPONENT\nhistory: disabled, agents: 0\n");
  // No measure is asked for, so this also fixes the default one.
  EXPECT_EQ(json_of(taldctl({"-o", "json", "agents", "pipelines"})).at("measure"), "errors");
  auto out_of_range = taldctl({"agents", "pipelines", "--limit", "0"});
  EXPECT_EQ(out_of_range.status, 2);
  EXPECT_EQ(out_of_range.out, "");

  // Returns the output even after a failure, so the caller's comparison still runs and the error
  // text is reported with it.
  const auto run_ok = [this](const std::vector<std::string>& args) {
    auto run = taldctl(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  };
  EXPECT_EQ(run_ok({"agent", "quarantine", "edge-1", "--reason", "leaked key"}),
            "quarantined vector agent on edge-1\n");
  // The success message alone would not prove a change, so the flag is read back from the server
  // after both the quarantine and the release.
  EXPECT_EQ(vector_agents().at(0).at("quarantined"), true);
  EXPECT_EQ(run_ok({"agent", "release", "edge-1"}), "released vector agent on edge-1\n");
  EXPECT_EQ(vector_agents().at(0).at("quarantined"), false);
  EXPECT_EQ(run_ok({"agent", "pipeline", "edge-1", "--which", "served"}),
            "artifact:      -\nhistory:       not_applied\nlatest sample: -\n"
            "ID  SECTION  TYPE  INSTANCE\n\nedges:\nSOURCE  OUTPUT  TARGET\n");

  // Refusals of the server and of the client, each with nothing printed.
  struct Refused {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Expected statuses follow the kind of refusal: the 403 for tapping gives 1, the 409 for
  // approving gives 3, and a host without the needed agent gives 1 with no HTTP status in the
  // message.
  for (const auto& refused : std::vector<Refused>{
           {{"agent", "tap", "edge-1", "--seconds", "1"},
            1,
            "error: 403 tapping is disabled in the vector Settings (tap.enabled) "
            "(tap.disabled)\n"},
           {{"agent", "approve", "edge-1", "env=prod"},
            3,
            "error: 409 the agent is not awaiting approval (agent.not_pending)\n"},
           {{"agent", "diagnostics", "request", "edge-1"},
            1,
            "error: host edge-1 has no elastic-agent agent\n"},
           {{"runner", "drain", "edge-1"}, 1, "error: host edge-1 has no taldrin-agent agent\n"},
           {{"runner", "resume", "edge-1"},
            1,
            "error: host edge-1 has no taldrin-agent agent\n"}}) {
    // The second word, such as "tap" or "drain", names the failing row in the report, so every row
    // needs at least two arguments.
    SCOPED_TRACE(refused.args[1]);
    auto run = taldctl(refused.args);
    EXPECT_EQ(run.status, refused.status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, refused.err);
  }

  // The credential is revoked first because the command needs the agent's record, which forgetting
  // removes.
  EXPECT_EQ(run_ok({"agent", "revoke-credential", "edge-1"}),
            "revoked the credential of the vector agent on edge-1\n");
  EXPECT_EQ(run_ok({"agent", "forget", "edge-1"}), "forgot the vector agent on edge-1\n");
  EXPECT_EQ(vector_agents(), boost::json::array());
}

TEST_F(FleetRoad, AnEnrolledHostIsLabelledZonedAndForgotten) {
  auto made = taldctl({"enrollment-token", "create", "db", "--kind", "telegraf"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string token = made.out.substr(0, made.out.size() - 1);
  auto enrolled = taldctl({"agent", "enroll", "telegraf", "--token", token, "--agent-url",
                           agent_url_, "--hostname", "db-1", "--out", "telegraf.env"});
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  const auto run_ok = [this](const std::vector<std::string>& args) {
    auto run = taldctl(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  };
  // Maps each label key to where the label came from, fetched anew on each call. The parsed
  // document is held in a variable because the loop refers into it. Looking up a missing key with
  // [] gives an empty string, so a lost label shows as a failed comparison.
  const auto labels_by_source = [this] {
    auto shown = json_of(taldctl({"-o", "json", "host", "show", "db-1"}));
    std::map<std::string, std::string> sources;
    for (const auto& row : shown.at("host").at("label_sources").as_array())
      sources[std::string(row.at("key").as_string())] = row.at("source").as_string();
    return sources;
  };

  EXPECT_THAT(run_ok({"hosts"}), MatchesRegex("NAME +KIND +OWNER +LAST SEEN +LABELS\ndb-1 .*\n"));
  // The pattern ends at the header of the last table, so a spec object listed for this host would
  // fail the match.
  EXPECT_THAT(run_ok({"host", "show", "db-1"}),
              MatchesRegex("name: +db-1\n(.*\n)*"
                           "\nagents:\n  HOST +KIND .*\n  db-1 +telegraf .*\n"
                           "\nmatching spec objects:\n  PATH +KIND +AGENT KIND +PRECEDENCE\n"));

  EXPECT_THAT(run_ok({"host", "label", "db-1", "env=prod", "tier=db"}),
              MatchesRegex("db-1: .*env=prod.*tier=db.*\n"));
  // A trailing "-" removes the key. The reply lists the labels that remain, so "tier=" must be
  // absent from it.
  EXPECT_THAT(run_ok({"host", "label", "db-1", "tier-"}), Not(HasSubstr("tier=")));
  EXPECT_EQ(labels_by_source()["env"], "manual");
  EXPECT_EQ(json_of(taldctl({"-o", "json", "hosts", "--selector", "env=prod"}))
                .at("items")
                .at(0)
                .at("name"),
            "db-1");
  EXPECT_EQ(json_of(taldctl({"-o", "json", "hosts", "--selector", "env=dev"})).at("items"),
            boost::json::array());
  // A bare key has neither "=" nor a trailing "-", so it is neither a setting nor a removal.
  auto bad = taldctl({"host", "label", "db-1", "env"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "error: expected KEY=VALUE or KEY-, got env\n");
  EXPECT_EQ(run_ok({"host", "set-availability", "db-1", "intermittent"}), "db-1: intermittent\n");
  // An owner team is one of the caller's own.
  ASSERT_EQ(taldctl({"team", "create", "dba", "--display-name", "DBA"}).status, 0);
  const auto users = json_of(taldctl({"-o", "json", "user", "list"}));
  // The first listed user is taken to be the one logged in. The owner change below depends on that
  // user being in the team.
  const std::string admin(users.at("items").at(0).at("subject").as_string());
  ASSERT_EQ(taldctl({"team", "member", "add", "dba", admin}).status, 0);
  // The hosts are chosen by label, so this relies on env=prod having survived the removal of tier
  // above.
  EXPECT_EQ(run_ok({"host", "owner", "--selector", "env=prod", "--team", "dba"}),
            "owner changed on 1 host(s)\n  db-1\n");
  EXPECT_EQ(json_of(taldctl({"-o", "json", "host", "show", "db-1"})).at("host").at("owner"), "dba");
  EXPECT_EQ(run_ok({"host", "owner", "--selector", "env=prod", "--none"}),
            "owner changed on 1 host(s)\n  db-1\n");
  EXPECT_EQ(json_of(taldctl({"-o", "json", "host", "show", "db-1"})).at("host").at("owner"),
            nullptr);

  // The agent reached the server from loopback: a zone over it labels its host.
  EXPECT_THAT(run_ok({"zone", "create", "127.0.0.0/8", "site=lab"}),
              MatchesRegex("created zone 127\\.0\\.0\\.0/8 \\([-0-9a-f]+\\)\n"));
  EXPECT_THAT(run_ok({"zone", "list"}),
              MatchesRegex("ID +CIDR +LABELS\n[-0-9a-f]+ +127\\.0\\.0\\.0/8 +site=lab\n"));
  // The label appears on a host enrolled before the zone existed, without enrolling it again.
  EXPECT_EQ(labels_by_source()["site"], "zone");
  EXPECT_THAT(run_ok({"host", "show", "db-1"}),
              MatchesRegex("(.*\n)*  site +lab +zone +yes\n(.*\n)*"));
  const std::string zone_id(
      json_of(taldctl({"-o", "json", "zone", "list"})).at("items").at(0).at("id").as_string());

  // The spec places nothing yet.
  EXPECT_EQ(run_ok({"placements"}), "PLACEMENT  OWNER  LABEL  SPREAD  PICKED  SHORTFALL  HOSTS\n");
  EXPECT_EQ(json_of(taldctl({"-o", "json", "placements"})).at("items"), boost::json::array());

  // The zone is named by its CIDR but reported by its id, which is why the id was read beforehand.
  EXPECT_EQ(run_ok({"zone", "delete", "127.0.0.0/8"}), "deleted zone " + zone_id + "\n");
  // Uses count so that absence itself is checked; the label goes away with its zone.
  EXPECT_EQ(labels_by_source().count("site"), 0u);
  auto gone_zone = taldctl({"zone", "delete", "127.0.0.0/8"});
  EXPECT_EQ(gone_zone.status, 1);
  EXPECT_EQ(gone_zone.err, "error: no 127.0.0.0/8 in /api/v1/network-zones\n");

  // The Telegraf agent is still enrolled at this point; a host can be forgotten without forgetting
  // its agent first.
  EXPECT_EQ(run_ok({"host", "forget", "db-1"}), "forgot host db-1\n");
  EXPECT_EQ(json_of(taldctl({"-o", "json", "hosts"})).at("items"), boost::json::array());
  auto gone = taldctl({"host", "show", "db-1"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, "");
}

TEST_F(FleetRoad, TargetsPushedFromAFile) {
  // Files are written under dir_ and then named without a directory in the commands. The
  // connection is created first because the target set below refers to it by name.
  spit(dir_ / "cmdb.json", R"({"name":"cmdb","kind":"inventory"})");
  ASSERT_EQ(taldctl({"connection", "create", "cmdb.json"}).status, 0);
  {
    // The spec file is written through the store, not the client, and the block closes the pool
    // before the pushes begin. The tenant's id is looked up first because the file is written for
    // one tenant.
    auto pool = open_store_pool(*db_);
    auto tenant = store::transact(pool, store::TxScope::platform(), [](store::Tx& tx) {
      return tx.query_value<core::Uuid>("SELECT id FROM tenant WHERE slug = 'acme'");
    });
    // Must stop the test here, since the id is dereferenced in the next statement.
    ASSERT_TRUE(tenant) << tenant.error().message;
    write_spec_files(
        pool, *tenant,
        {{"targets/web.toml",
          spec_file_text("Targets", "web", "max = 2\nsource = { connection = \"cmdb\" }\n")}});
  }

  // The mixed-case extension is deliberate: the file must still be read as CSV. Its two records
  // exactly meet the set's max of 2, so the limit is inclusive.
  spit(dir_ / "web.Csv", "address,name\n10.0.0.1,web1\n10.0.0.2,web2\n");
  auto preview = taldctl({"-o", "json", "targets", "push", "web", "web.Csv", "--dry-run"});
  ASSERT_EQ(preview.status, 0) << preview.out << preview.err;
  EXPECT_EQ(json_of(preview).at("exceeded"), boost::json::array());
  auto pushed = taldctl({"-o", "json", "targets", "push", "web", "web.Csv"});
  ASSERT_EQ(pushed.status, 0) << pushed.out << pushed.err;
  EXPECT_EQ(json_of(pushed).at("state"), "applied");
  EXPECT_EQ(json_of(pushed).at("trigger"), "push");
  // Pushing the same file again is still reported as applied.
  auto text = taldctl({"targets", "push", "web", "web.Csv"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("applied"));

  // A run that fails (every address has a port, so no target is left)
  // changes nothing and says so in its status, as a held run does.
  spit(dir_ / "ports.csv", "address,name\n10.0.0.1:80,web1\n");
  auto failed = taldctl({"targets", "push", "web", "ports.csv"});
  EXPECT_EQ(failed.status, 3) << failed.out << failed.err;
  EXPECT_THAT(failed.out, HasSubstr("every record was dropped (1)"));
  auto failed_json = taldctl({"-o", "json", "targets", "push", "web", "ports.csv"});
  EXPECT_EQ(failed_json.status, 3) << failed_json.out << failed_json.err;
  EXPECT_EQ(json_of(failed_json).at("state"), "failed");

  // More than the set's max is the server's refusal; so is a set that
  // does not exist; an unreadable file sends nothing.
  spit(dir_ / "many.json",
       R"({"records":[{"address":"10.0.0.1"},{"address":"10.0.0.2"},{"address":"10.0.0.3"}]})");
  // Three records against a max of 2 give a 422 and status 3, with the reason on standard error.
  // The failed runs above report on standard output instead.
  auto many = taldctl({"targets", "push", "web", "many.json"});
  EXPECT_EQ(many.status, 3) << many.out << many.err;
  EXPECT_THAT(many.err, HasSubstr("422"));
  auto none = taldctl({"targets", "push", "nope", "web.Csv"});
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.err, HasSubstr("404"));
  auto gone = taldctl({"targets", "push", "web", "gone.csv"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_THAT(gone.err, HasSubstr("gone.csv: "));

  // The pushed set is listed with its source and connection.
  auto list = taldctl({"targets", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("web"));
  EXPECT_THAT(list.out, HasSubstr("push"));
}

}  // namespace
}  // namespace td::taldctl
