// Runners (host agents of the kind taldrin-agent) on the real `taldrin
// serve`, speaking their protocol at the agent listener: enrollment with a
// token an administrator made, check-ins, the monitors artifact with the
// secrets the runner may have, the cases poll with two runners racing for
// one case, a paired runner removing itself, and run results posted with
// their evidence.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-core/time.hpp"
#include "td-spec/file/read.hpp"
#include "td-store/explore.hpp"
#include "td-store/live.hpp"
#include "td-store/reconcile.hpp"
#include "td-store/rollouts.hpp"
#include "td-store/spec.hpp"
#include "td-store/suite_runs.hpp"
#include "testing/enrollment_tokens.hpp"
#include "testing/gzip.hpp"
#include "testing/served_fleet.hpp"
#include "testing/served_runners.hpp"
#include "testing/spec_revision.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
using core::Uuid;
namespace json = boost::json;

// The secrets table maps the entry name open to the Secret open_token, and the tests check both
// sides: test.secrets in a handed-out job holds the mapping, while secrets holds the value under
// the Secret's name. The timeout of 30s comes back as bounds.timeout_ms = 30000. queue_case
// compares against this whole text to choose the case's name.
const std::string WEB_TEST = spec_file("Test", "web", R"(timeout = "30s"
script = "console.log(1);"
secrets = { open = { secretRef = "open_token" } }
[spec.browser]
startUrl = "https://shop.example/"
)");

// Names no secrets on purpose: a job made from it must carry no secrets member at all, and it can
// be claimed on a server that runs without its secret key.
const std::string CASE_TEST = spec_file("Test", "login", R"(timeout = "30s"
script = "console.log(2);"
[spec.browser]
startUrl = "https://shop.example/login"
)");

// The helpers are of two kinds: some act as a runner over HTTP on the agent listener, others write
// or read the tenant's rows directly through in_tenant. A test typically arranges rows, drives the
// listener and then checks the rows, so a wrong answer and a wrong stored state are caught
// separately.
class HostAgentServed : public ServedRunnersTest {
 protected:
  // The tenant has no limits of its own, so the configured defaults hold:
  // these, with a small object quota for the evidence.
  std::string extra_config() const override {
    // The leading newline puts the table header on a line of its own after whatever the base
    // configuration ends with. The object quota is load-bearing:
    // CaseResultsCountForTheirClaimWithinTheLimits stores 2.5 MiB of evidence and then needs a
    // further 1 MiB to go over 3 MiB.
    return ServedRunnersTest::extra_config() +
           "\n[tenants]\ndefault_limits = { agents = 10000, object_bytes = \"3 MiB\", "
           "chat_bytes = \"5GiB\", api_rate = 50 }\n";
  }

  // The reply is returned whole because callers need the ETag header as well as the body. A
  // successful fetch also has an effect on the server: it records the served artifact on the
  // agent's row, which the first test reads back.
  HttpReply runner_config(const std::string& credential) {
    return http_fetch(agent_url("/agent/v1/taldrin-agent/config"),
                      {.headers = {"Authorization: Bearer " + credential}});
  }
  HttpReply checkin(const std::string& credential, std::string body = {}) {
    // An empty body stands for the healthy default, so a truly empty check-in cannot be sent
    // through this helper.
    if (body.empty()) body = R"({"version":"1.3.2","health":"healthy"})";
    return runner_post(credential, "checkin", std::move(body));
  }

  // Enrolls a runner; `status` is the answer expected (201 or 202).
  Runner enroll(const std::string& token, std::string_view hostname, long status = 201,
                std::string_view extra = {}) {
    // The extra text is pasted directly after the version value, inside the object, so it has to
    // start with a comma, as in ,"browser":{"available":true}. The doubled braces are fmt's
    // escapes for literal ones.
    auto reply = enroll_agent(
        "taldrin-agent", token,
        fmt::format(R"({{"hostname":"{}","os":"Linux","arch":"x86_64","version":"1.3.2"{}}})",
                    hostname, extra));
    // A function that returns a value cannot use ASSERT_EQ, so a wrong status is recorded here and
    // an empty Runner is returned. Callers that go on to use the runner therefore check that its
    // credential is not empty.
    EXPECT_EQ(reply.status, status) << reply.body;
    if (reply.status != status) return {};
    auto answer = json::parse(reply.body).as_object();
    // The exact size pins the answer to instance_id, token and pending_approval; a member added to
    // the enrollment answer has to be reflected here. The flag must agree with the status: true
    // for 202 and false for 201.
    EXPECT_EQ(answer.size(), 3u) << reply.body;
    EXPECT_EQ(answer.at("pending_approval").as_bool(), status == 202);
    return {std::string(answer.at("instance_id").as_string()),
            std::string(answer.at("token").as_string())};
  }

  std::string tenant_text(const std::string& sql, const std::string& arg) {
    // The single argument is bound as text and the result is read as text. That is why the queries
    // cast with $1::uuid on the way in and ::text on the way out, and wrap columns that may be
    // NULL in coalesce.
    return in_tenant([&](store::Tx& tx) { return tx.query_value<std::string>(sql, arg); });
  }

  // A queued suite run of the revision with one case of the login Test
  // that these runners may claim; the case's id.
  Uuid queue_case(std::int64_t revision, const std::vector<Uuid>& eligible,
                  const std::string& test = CASE_TEST, json::value params = json::object()) {
    // The user who requests the run is resolved before the tenant transaction starts, and only the
    // id is used inside it. The parse result is dereferenced unchecked, so the database must
    // already hold the root user.
    const Uuid root = *Uuid::parse(
        platform_value(*pool_, "SELECT id::text FROM app_user WHERE subject = 'root'"));
    // Blob, run and case are written in one transaction, so a poll cannot meet the run without its
    // case. Any store error is passed out as the lambda's result, which abandons the remaining
    // steps.
    return in_tenant([&](store::Tx& tx) -> store::StoreResult<Uuid> {
      // The blob goes in first because the case refers to it by the bytes this call returns,
      // copied into test_blob below.
      auto blob = store::insert_spec_blob(tx, tenant_, test);
      if (!blob) return std::unexpected(blob.error());
      store::NewSuiteRun run;
      run.id = Uuid::v7();
      run.tenant_id = tenant_;
      run.suite_name = "smoke";
      run.revision_id = revision;
      run.request_hash = store::Bytes(32, 7);
      run.requested_by = root;
      store::NewSuiteCase c;
      // Any text other than WEB_TEST is filed under the name login, so a third Test text would
      // need its own name here.
      c.test_name = test == WEB_TEST ? "web" : "login";
      c.test_path = "tests/" + c.test_name + ".toml";
      c.test_blob = store::Bytes(blob->begin(), blob->end());
      // Thirty-two bytes of 0xab, which the race test expects back as the digits ab repeated 32
      // times. A posted result need not repeat this hash: case_run sends a shorter one and its run
      // is still stored.
      c.script_hash = store::Bytes(32, 0xab);
      c.eligible = eligible;
      c.params = std::move(params);
      auto inserted = store::insert_suite_run(tx, tenant_, run, {c});
      if (!inserted) return std::unexpected(inserted.error());
      // The id is read back by run, which identifies one row only because the run was inserted
      // with a single case.
      return tx.query_value<Uuid>("SELECT id FROM suite_run_case WHERE run_id = $1", run.id);
    });
  }

  Uuid root_user() {
    return *Uuid::parse(
        platform_value(*pool_, "SELECT id::text FROM app_user WHERE subject = 'root'"));
  }

  // A request for the runner, in a new session of that kind (a desktop one
  // when `app` is given) or in `session`; the session's and the request's id.
  std::pair<Uuid, Uuid> explore_request(const Runner& runner, std::string kind, std::string op,
                                        json::object body = {},
                                        std::optional<std::string> app = std::nullopt,
                                        std::optional<Uuid> session = std::nullopt) {
    const Uuid runner_id = *Uuid::parse(runner.id);
    const Uuid creator = root_user();
    return in_tenant([&](store::Tx& tx) -> store::StoreResult<std::pair<Uuid, Uuid>> {
      // When no session is passed in, one is created and its id is written into the optional, so
      // both ways meet at the same request insertion. The kind and app arguments matter only for a
      // new session; with an existing one they are ignored.
      if (!session) {
        store::NewExploreSession made;
        made.id = Uuid::v7();
        made.runner_id = runner_id;
        made.kind = kind;
        made.created_by = creator;
        // A session has either a start page or an application: with app set to calc the start URL
        // stays unset, which is what makes it a desktop session.
        if (!app) made.start_url = "https://shop.example/";
        made.app = app;
        auto created = store::create_explore_session(tx, tenant_, made);
        if (!created) return std::unexpected(created.error());
        session = made.id;
      }
      // The request is inserted in the same transaction as a new session, so a waiting poll sees
      // both or neither. The body is stored as given, and the returned pair is the session first,
      // then the request.
      auto id = store::insert_explore_request(tx, tenant_, *session, runner_id, op, body);
      if (!id) return std::unexpected(id.error());
      return std::pair{*session, *id};
    });
  }

  std::string request_column(std::string_view column, const Uuid& request) {
    // A column name cannot be a bound parameter, so it is concatenated into the statement. This
    // also lets callers pass an expression such as answer ->> 'error'. A NULL is shown as a single
    // dash, so "-" for claimed_at means not yet handed out and for answer means not yet answered.
    return tenant_text("SELECT coalesce(" + std::string(column) +
                           "::text, '-') FROM explore_request WHERE id = $1::uuid",
                       request.to_string());
  }
  std::string close_reason(const Uuid& session) {
    // A session without a close reason is reported as open, so one string comparison covers both a
    // live session and the way it ended.
    return tenant_text(
        "SELECT coalesce(close_reason, 'open') FROM explore_session WHERE id = $1::uuid",
        session.to_string());
  }

  // The ids of the requests of a poll's answer, which must be 200.
  static std::vector<Uuid> handed_out(const HttpReply& reply) {
    // A wrong status is recorded and yields an empty list without parsing the error body. The ids
    // keep the order of the answer, so callers that compare whole vectors check the order of
    // delivery as well as the contents.
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::vector<Uuid> ids;
    if (reply.status != 200) return ids;
    const json::value answer = json::parse(reply.body);
    for (const auto& r : answer.at("requests").as_array())
      ids.push_back(*Uuid::parse(r.at("id").as_string()));
    return ids;
  }

};

// The steps depend on each other and on their order. The administrator desktop report withholds
// secrets from runner-1 for good, so the checks that expect secret values come before it and the
// check of the refused case comes after it.
TEST_F(HostAgentServed, RunnersEnrollCheckInAndFetchTheirMonitors) {
  // The Monitor with its Test and Secrets, released to the runners, and
  // the Secrets' values.
  const std::int64_t revision = write_spec({
      {"tests/web.toml", WEB_TEST},
      {"monitors/home.toml",
       spec_file("Monitor", "home", "test = \"web\"\ninterval = \"1m\"\nselector = {}\n")},
      {"secrets/open_token.toml", spec_file("Secret", "open_token", "grant = {}\n")},
      {"secrets/prod_token.toml", spec_file("Secret", "prod_token", "grant = {}\n")},
  });
  // A fatal assertion inside a helper only returns from that helper. The wrapper turns it into a
  // stop of this test, which would otherwise go on without the secret value and fail later in a
  // less obvious place.
  ASSERT_NO_FATAL_FAILURE(write_secret_value("open_token", "open-value-3f1a"));
  ASSERT_NO_FATAL_FAILURE(write_secret_value("prod_token", "prod-value-77c2"));
  // Points runners of the taldrin_agent kind at this revision. The configuration fetched further
  // down must carry the same revision number.
  ASSERT_EQ(in_tenant([&](store::Tx& tx) {
              return store::set_release(tx, tenant_, core::AgentKind::taldrin_agent, revision,
                                        std::nullopt, std::nullopt);
            }),
            1);

  // Refused tokens: none, an unknown one, and a runner's own credential.
  EXPECT_EQ(enroll_agent("taldrin-agent", "tdn_unknown",
                         R"({"hostname":"x","os":"linux",)"
                         R"("arch":"amd64","version":"1"})")
                .status,
            401);
  auto runner =
      enroll(token_, "runner-1", 201, R"(,"browser":{"available":true,"product":"edge"})");
  ASSERT_TRUE(runner.credential.starts_with("tda_")) << runner.credential;
  EXPECT_EQ(enroll_agent("taldrin-agent", runner.credential,
                         R"({"hostname":"x","os":"linux","arch":"amd64","version":"1"})")
                .status,
            401);
  // The host's browser label holds the reported product, edge, and not the availability flag.
  EXPECT_EQ(tenant_text("SELECT h.labels ->> 'browser' FROM agent_instance a JOIN host h "
                        "ON h.id = a.host_id WHERE a.id = $1::uuid",
                        runner.id),
            "edge");

  // A body without health is refused before the credential is looked at.
  auto invalid = checkin(runner.credential, R"({"version":"1.3.2"})");
  EXPECT_EQ(invalid.status, 400) << invalid.body;
  EXPECT_EQ(json::parse(invalid.body).at("code"), "invalid_body");

  // The controllers render the runner's monitors; its check-in names them.
  ASSERT_TRUE(eventually([&] {
    // The artifact is rendered in the background, so its hash is polled for. The coalesce turns
    // the initial NULL into an empty string, which is the condition for waiting on. Without this
    // wait the check-in below could still be answered with a null artifact.
    return !tenant_text(
                "SELECT coalesce(encode(desired_artifact, 'hex'), '') FROM agent_instance "
                "WHERE id = $1::uuid",
                runner.id)
                .empty();
  })) << server_->output();
  // Read once after it has appeared and used as the reference for three places that must agree:
  // the check-in answer, the ETag of the configuration and the artifact recorded as served.
  const std::string desired = tenant_text(
      "SELECT encode(desired_artifact, 'hex') FROM agent_instance WHERE id = $1::uuid", runner.id);
  auto checked =
      checkin(runner.credential, R"({"version":"1.4.0","health":"degraded","message":"slow",)"
                                 R"("desktop":{"enabled":true,"available":true,"admin":false},)"
                                 R"("explore":{"sessions":1},"live":false})");
  ASSERT_EQ(checked.status, 200) << checked.body;
  // The body is compared as a whole string, which fixes the order of the members and the interval
  // of 60 seconds, and shows that nothing else is sent.
  EXPECT_EQ(checked.body,
            fmt::format(R"({{"desired_artifact":"{}","next_checkin_s":60}})", desired));
  // The check-in replaces the version given at enrollment, 1.3.2, by 1.4.0. The last word, null,
  // is a JSON null kept in the facts because the check-in had no browser; a missing key would be
  // an SQL NULL and would turn the whole concatenation into NULL.
  EXPECT_EQ(tenant_text("SELECT version_raw || ' ' || health::text || ' ' || "
                        "(facts -> 'live')::text || ' ' || (facts -> 'browser')::text "
                        "FROM agent_instance WHERE id = $1::uuid",
                        runner.id),
            "1.4.0 degraded false null");
  // A check-in without a browser takes the host's browser label away.
  EXPECT_EQ(tenant_text("SELECT coalesce(h.labels ->> 'browser', 'none') FROM agent_instance a "
                        "JOIN host h ON h.id = a.host_id WHERE a.id = $1::uuid",
                        runner.id),
            "none");

  // The monitors, with the secret their test uses and no other.
  auto config = runner_config(runner.credential);
  ASSERT_EQ(config.status, 200) << config.body;
  // The ETag is the artifact's hex hash in double quotes, so a runner can compare it with the hash
  // named by its check-in.
  EXPECT_EQ(config.header("etag"), "\"" + desired + "\"") << config.headers;
  auto document = json::parse(config.body).as_object();
  EXPECT_EQ(document.at("abi"), 1);
  EXPECT_EQ(document.at("revision"), revision);
  // This has to be an ASSERT because the next line takes the first element.
  ASSERT_EQ(document.at("monitors").as_array().size(), 1u) << config.body;
  EXPECT_EQ(document.at("monitors").as_array()[0].at("name"), "home");
  ASSERT_TRUE(document.contains("secrets")) << config.body;
  EXPECT_EQ(document.at("secrets"), (json::object{{"open_token", "open-value-3f1a"}}));
  // Searching the raw body finds the value wherever it might appear, also under a member the
  // structured checks do not look at.
  EXPECT_EQ(config.body.find("prod-value-77c2"), std::string::npos);
  // The configuration fetch, not the check-in, is what sets served_artifact; it now equals the
  // desired hash.
  EXPECT_EQ(tenant_text("SELECT encode(served_artifact, 'hex') FROM agent_instance "
                        "WHERE id = $1::uuid",
                        runner.id),
            desired);

  // A suite case of the merged spec gets the secret its Test names.
  const std::string poll_body = R"({"capacity":{"browser":1}})";
  const Uuid with_secret = queue_case(revision, {*Uuid::parse(runner.id)}, WEB_TEST);
  auto claimed = runner_post(runner.credential, "cases/poll", poll_body);
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  const auto jobs = json::parse(claimed.body).at("cases").as_array();
  ASSERT_EQ(jobs.size(), 1u) << claimed.body;
  EXPECT_EQ(jobs[0].at("case"), json::value(with_secret.to_string()));
  // A job carries its secrets in two steps: test.secrets leads from the entry open to the Secret
  // open_token, and secrets leads from open_token to the value. The next two expectations would
  // break independently if either step were keyed differently.
  EXPECT_EQ(jobs[0].at("secrets"), (json::object{{"open_token", "open-value-3f1a"}}));
  EXPECT_EQ(jobs[0].at("test").at("secrets"), (json::object{{"open", "open_token"}}));
  EXPECT_EQ(jobs[0].at("bounds").at("timeout_ms"), 30000);

  // A case whose run's Environment named another Secret for that entry
  // gets that one, although no monitor of the runner uses it.
  const Uuid mapped_case =
      queue_case(revision, {*Uuid::parse(runner.id)}, WEB_TEST,
                 json::object{{"open", json::object{{"secretRef", "prod_token"}}}});
  // The poll has room for two, yet just the new case may come back: the one claimed by the
  // previous poll is not handed out a second time.
  auto from_environment =
      runner_post(runner.credential, "cases/poll", R"({"capacity":{"browser":2}})");
  ASSERT_EQ(from_environment.status, 200) << from_environment.body;
  const auto mapped = json::parse(from_environment.body).at("cases").as_array();
  // When the case is missing, the failure text includes the case's message column, since that is
  // where the server writes why a secret was not delivered.
  ASSERT_EQ(mapped.size(), 1u) << from_environment.body
                                << tenant_text("SELECT coalesce(message, '') FROM suite_run_case "
                                               "WHERE id = $1::uuid",
                                               mapped_case.to_string());
  // The environment's choice replaces the Test's: the entry open now leads to prod_token, and
  // open_token is not sent along.
  EXPECT_EQ(mapped[0].at("secrets"), (json::object{{"prod_token", "prod-value-77c2"}}));
  EXPECT_EQ(mapped[0].at("test").at("secrets"), (json::object{{"open", "prod_token"}}));

  // Once the runner reports an administrator desktop it receives no
  // secret values, also after it reports another account.
  ASSERT_EQ(checkin(runner.credential,
                    R"({"version":"1.4.0","health":"healthy","desktop":{"enabled":true,)"
                    R"("available":true,"admin":true}})")
                .status,
            200);
  ASSERT_EQ(checkin(runner.credential,
                    R"({"version":"1.4.0","health":"healthy","desktop":{"enabled":true,)"
                    R"("available":true,"admin":false}})")
                .status,
            200);
  // The administrator report is kept as a fact of its own, apart from the latest desktop report.
  // The last check-in said admin false, yet admin_desktop stays true, and it is this lasting fact
  // that the withholding follows.
  EXPECT_EQ(tenant_text("SELECT (facts -> 'admin_desktop')::text FROM agent_instance "
                        "WHERE id = $1::uuid",
                        runner.id),
            "true");
  auto withheld = runner_config(runner.credential);
  ASSERT_EQ(withheld.status, 200) << withheld.body;
  // The member is absent, not an empty object, so a runner can tell a configuration without
  // delivered secrets by the missing key.
  EXPECT_FALSE(json::parse(withheld.body).as_object().contains("secrets")) << withheld.body;

  // A case whose secret it may not have is finished at once instead.
  const Uuid refused_case = queue_case(revision, {*Uuid::parse(runner.id)}, WEB_TEST);
  auto none = runner_post(runner.credential, "cases/poll", poll_body);
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, R"({"cases":[],"cancel":[]})");
  // The poll's answer says nothing of the refusal; the reason is visible only in the case row.
  // Ending the case with an error keeps it from staying queued for a runner that can no longer
  // receive its secret.
  EXPECT_EQ(tenant_text("SELECT state::text || ' ' || result::text || ': ' || message "
                        "FROM suite_run_case WHERE id = $1::uuid",
                        refused_case.to_string()),
            "finished error: secret open_token was not delivered: this runner reported an "
            "administrator as its desktop account, and it receives no secrets until it is "
            "enrolled again");

  // A runner awaiting approval checks in but gets no artifact and no config.
  const std::string gated = issue_enrollment_token(
      *admin_, R"({"name":"gated","agent_kind":"taldrin-agent","requires_approval":true})");
  auto pending = enroll(gated, "runner-2", 202);
  // The credential of a runner awaiting approval already works: the check-in is answered with 200
  // and a null artifact. The configuration and the cases poll identify the runner too, but refuse
  // it with 403.
  auto pending_checkin = checkin(pending.credential);
  ASSERT_EQ(pending_checkin.status, 200) << pending_checkin.body;
  EXPECT_EQ(pending_checkin.body, R"({"desired_artifact":null,"next_checkin_s":60})");
  auto refused = runner_config(pending.credential);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(json::parse(refused.body).at("detail"), "pending approval or quarantined");
  EXPECT_EQ(runner_post(pending.credential, "cases/poll", R"({"capacity":{"browser":1}})").status,
            403);

  // Another kind's credential is no runner's.
  const std::string vector_token =
      issue_enrollment_token(*admin_, R"({"name":"v","agent_kind":"vector"})");
  auto vector = enroll_agent("vector", vector_token, R"({"hostname":"edge-9","os":"linux"})",
                             {"User-Agent: Vector/0.46.1 (x86_64-unknown-linux-gnu)"});
  ASSERT_EQ(vector.status, 201) << vector.body;
  const std::string vector_credential(json::parse(vector.body).at("token").as_string());
  // The status is 401, as for an unknown credential, and not the 403 given to a known runner that
  // lacks approval.
  EXPECT_EQ(checkin(vector_credential).status, 401);
  EXPECT_EQ(runner_config(vector_credential).status, 401);

  // The runners show in the agent list.
  auto listed = read("/api/v1/agents?kind=taldrin-agent");
  ASSERT_TRUE(listed.is_object());
  // The two are runner-1 and runner-2, so an agent still awaiting approval is listed, while the
  // vector agent enrolled above is kept out by the kind filter.
  EXPECT_EQ(listed.at("items").as_array().size(), 2u);
}

TEST_F(HostAgentServed, TwoRunnersRaceForOneCaseAndOneWins) {
  const std::int64_t revision = write_spec({{"tests/login.toml", CASE_TEST}});
  auto a = enroll(token_, "runner-a");
  auto b = enroll(token_, "runner-b");
  ASSERT_FALSE(a.credential.empty());
  ASSERT_FALSE(b.credential.empty());

  // Listing held cases is not enough; a poll without its capacity is refused as an invalid body.
  auto missing = runner_post(a.credential, "cases/poll", R"({"held":[]})");
  EXPECT_EQ(missing.status, 400) << missing.body;
  EXPECT_EQ(json::parse(missing.body).at("code"), "invalid_body");

  // Both runners are eligible, and each later offers room for two, so neither eligibility nor
  // capacity decides who gets the case. Only the claim itself can keep it from going out twice.
  const Uuid case_id = queue_case(revision, {*Uuid::parse(a.id), *Uuid::parse(b.id)});
  // Each lists a stale case it held, which it is told to stop: so each
  // poll answers at once, with the one case or without it.
  const std::string stale = Uuid::v7().to_string();
  const std::string body = R"({"capacity":{"browser":2},"held":[{"case":")" + stale +
                           R"(","attempt":1,"started":false}]})";
  // The async policy is needed for a real race. With a deferred policy each poll would run only
  // when its result is asked for, one after the other.
  auto poll_a =
      std::async(std::launch::async, [&] { return runner_post(a.credential, "cases/poll", body); });
  auto poll_b =
      std::async(std::launch::async, [&] { return runner_post(b.credential, "cases/poll", body); });
  const auto reply_a = poll_a.get(), reply_b = poll_b.get();
  ASSERT_EQ(reply_a.status, 200) << reply_a.body;
  ASSERT_EQ(reply_b.status, 200) << reply_b.body;
  const auto answer_a = json::parse(reply_a.body), answer_b = json::parse(reply_b.body);
  EXPECT_EQ(answer_a.at("cancel"), json::array{json::value(stale)});
  EXPECT_EQ(answer_b.at("cancel"), json::array{json::value(stale)});
  const auto& cases_a = answer_a.at("cases").as_array();
  const auto& cases_b = answer_b.at("cases").as_array();
  // The sum allows either runner to win but excludes both and neither. It must be an ASSERT
  // because the winner's first case is taken below.
  ASSERT_EQ(cases_a.size() + cases_b.size(), 1u) << reply_a.body << "\n" << reply_b.body;
  const bool a_won = cases_a.size() == 1;
  const Runner& winner = a_won ? a : b;
  const auto& job = (a_won ? cases_a : cases_b)[0].as_object();
  EXPECT_EQ(job.at("case"), json::value(case_id.to_string()));
  EXPECT_EQ(job.at("attempt"), 1);
  EXPECT_EQ(job.at("revision"), revision);
  EXPECT_EQ(job.at("test").at("name"), "login");
  std::string stored_hash;
  // Builds the 64 hex digits of the 32 bytes of 0xab that queue_case stored as the script hash,
  // showing that the job repeats the stored value.
  for (int i = 0; i < 32; ++i) stored_hash += "ab";
  EXPECT_EQ(job.at("test").at("script_hash"), json::value(stored_hash));
  EXPECT_EQ(job.at("bounds").at("timeout_ms"), 30000);
  // Pins the number of limits sent with a job, so a bound that is added or dropped has to be
  // accounted for here.
  EXPECT_EQ(job.at("bounds").as_object().size(), 11u);
  EXPECT_FALSE(job.contains("secrets"));

  // The winner reports the case started: answered at once, and running.
  auto started = runner_post(winner.credential, "cases/poll",
                             R"({"capacity":{"browser":0},"held":[{"case":")" +
                                 case_id.to_string() + R"(","attempt":1,"started":true}]})");
  // The report offered no capacity, so the poll served purely as news about the held case. It
  // names attempt 1, the number given at the claim, and the empty cancel list means the runner may
  // carry on.
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, R"({"cases":[],"cancel":[]})");
  EXPECT_EQ(tenant_text("SELECT state::text || ' ' || agent_instance_id::text FROM suite_run_case "
                        "WHERE id = $1::uuid",
                        case_id.to_string()),
            "running " + winner.id);
}

TEST_F(HostAgentServed, APairedRunnerUnpairsAndAnEnrolledOneCannot) {
  const std::string pairing =
      issue_enrollment_token(*admin_, R"({"name":"pairing","agent_kind":"taldrin-agent"})");
  // The token is created through the interface as an ordinary one and then turned into a pairing
  // token in the database. The coalesce keeps an existing creator and otherwise enters the root
  // user.
  in_tenant([&](store::Tx& tx) {
    return tx.execute(
        "UPDATE enrollment_token SET mode = 'pair', created_by = coalesce(created_by, "
        "(SELECT id FROM app_user WHERE subject = 'root')) WHERE name = 'pairing'");
  });
  // The blanks around the host name are part of the test: they are trimmed, and the stored host
  // becomes something like paired-0a1b2c3d.laptop-7, with eight hex digits in front. The regular
  // expression has to match the whole name, so a leftover blank would show.
  auto paired = enroll(pairing, " laptop-7 ");
  ASSERT_FALSE(paired.credential.empty());
  const std::string host = tenant_text(
      "SELECT h.name FROM agent_instance a JOIN host h ON h.id = a.host_id "
      "WHERE a.id = $1::uuid",
      paired.id);
  EXPECT_TRUE(std::regex_match(host, std::regex("paired-[0-9a-f]{8}\\.laptop-7"))) << host;
  auto checked = checkin(paired.credential);
  ASSERT_EQ(checked.status, 200);
  // No spec is written in this test, so there is no artifact to name even though the runner needs
  // no approval.
  EXPECT_EQ(checked.body, R"({"desired_artifact":null,"next_checkin_s":60})");

  auto enrolled = enroll(token_, "runner-c");
  auto not_paired = runner_post(enrolled.credential, "unpair", "");
  EXPECT_EQ(not_paired.status, 409) << not_paired.body;
  EXPECT_EQ(json::parse(not_paired.body).at("code"), "unpair.not_paired");

  auto unpaired = runner_post(paired.credential, "unpair", "");
  EXPECT_EQ(unpaired.status, 204) << unpaired.body;
  // Unpairing removes the credential along with the runner, so repeating the request gives 401 and
  // not a second 204.
  EXPECT_EQ(runner_post(paired.credential, "unpair", "").status, 401);
  EXPECT_EQ(checkin(paired.credential).status, 401);
  // The host is looked up by the name saved before unpairing, and its row must be gone as well.
  // The enrolled runner, whose own request was refused with 409, must still be able to check in.
  EXPECT_EQ(tenant_text("SELECT count(*)::text FROM host WHERE name = $1", host), "0");
  EXPECT_EQ(checkin(enrolled.credential).status, 200);
}

TEST_F(HostAgentServed, AnAnswerIsStoredOnceAndEndsATrialRun) {
  auto runner = enroll(token_, "runner-e");
  auto other = enroll(token_, "runner-f");
  ASSERT_FALSE(runner.credential.empty());
  const Uuid runner_id = *Uuid::parse(runner.id);
  const Uuid root =
      *Uuid::parse(platform_value(*pool_, "SELECT id::text FROM app_user WHERE subject = 'root'"));
  // A trial run and a session, each with a request for the runner.
  auto request_of = [&](std::string kind, std::string op) {
    return in_tenant([&](store::Tx& tx) -> store::StoreResult<std::pair<Uuid, Uuid>> {
      store::NewExploreSession session;
      session.id = Uuid::v7();
      session.runner_id = runner_id;
      session.kind = kind;
      session.created_by = root;
      session.start_url = "https://shop.example/";
      auto made = store::create_explore_session(tx, tenant_, session);
      if (!made) return std::unexpected(made.error());
      auto id =
          store::insert_explore_request(tx, tenant_, session.id, runner_id, op, json::object{});
      if (!id) return std::unexpected(id.error());
      return std::pair{session.id, *id};
    });
  };
  const auto [trial, trial_request] = request_of("try", "try");
  const auto [session, open_request] = request_of("session", "open");
  auto answer = [&](const Runner& who, const Uuid& id, std::string value) {
    // The value is spliced in as raw JSON, so callers pass a complete object and not a plain
    // string.
    return runner_post(who.credential, "explore/answers",
                       R"({"id":")" + id.to_string() + R"(","answer":)" + value + "}");
  };

  // A request of another runner is reported as not found. The attempt leaves no trace: the owner's
  // answer is accepted as the first one below.
  EXPECT_EQ(answer(other, trial_request, R"({"result":"passed"})").status, 404);
  auto missing = runner_post(runner.credential, "explore/answers",
                             R"({"id":")" + trial_request.to_string() + "\"}");
  EXPECT_EQ(missing.status, 400) << missing.body;
  EXPECT_NE(missing.body.find("answer"), std::string::npos) << missing.body;
  // One byte over 8 MiB, made of blanks only. It is not JSON and names no request, so the 413 in
  // place of a 400 shows that the size is judged before the content.
  auto large =
      runner_post(runner.credential, "explore/answers", std::string(8 * 1024 * 1024 + 1, ' '));
  EXPECT_EQ(large.status, 413) << large.body;

  // An answer to a trial run ends it as done; a second answer is ignored.
  ASSERT_EQ(answer(runner, trial_request, R"({"result":"passed"})").status, 204);
  // The late answer also gets 204, so a runner that repeats its post after a lost reply sees no
  // error. The stored text is still the first answer.
  ASSERT_EQ(answer(runner, trial_request, R"({"error":"late"})").status, 204);
  EXPECT_EQ(tenant_text("SELECT answer::text FROM explore_request WHERE id = $1::uuid",
                        trial_request.to_string()),
            R"({"result":"passed"})");
  EXPECT_EQ(tenant_text("SELECT close_reason FROM explore_session WHERE id = $1::uuid",
                        trial.to_string()),
            "done");
  // An error answer to an open ends the session as failed.
  ASSERT_EQ(answer(runner, open_request, R"({"error":"the browser is unavailable"})").status, 204);
  EXPECT_EQ(tenant_text("SELECT close_reason FROM explore_session WHERE id = $1::uuid",
                        session.to_string()),
            "failed");

  // An observation with a screenshot of 600 KiB (800 KiB of base64) is one
  // answer.
  const auto [browsing, look] = request_of("session", "observe");
  // Base64 turns three bytes into four characters, so 600 KiB become 800 KiB. The letter A is a
  // valid base64 character, which makes the filler well formed.
  const std::string screenshot(800 * 1024, 'A');
  auto observed = answer(runner, look,
                         R"({"result":"passed","url":"https://shop.example/","title":"Shop",)"
                         R"("snapshot":"main","screenshot":")" +
                             screenshot + R"("})");
  EXPECT_EQ(observed.status, 204) << observed.body;
  // Comparing the stored length with the 819200 characters sent shows that a large answer is not
  // cut short.
  EXPECT_EQ(tenant_text("SELECT length(answer ->> 'screenshot')::text FROM explore_request "
                        "WHERE id = $1::uuid",
                        look.to_string()),
            std::to_string(screenshot.size()));
  // Unlike a trial run's answer or a failed opening, an answer to observe leaves the session open
  // for further requests.
  EXPECT_EQ(tenant_text("SELECT coalesce(close_reason, 'open') FROM explore_session "
                        "WHERE id = $1::uuid",
                        browsing.to_string()),
            "open");
}

// A small JPEG picture: SOI, a JFIF header and EOI.
const std::string JPEG_PICTURE("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
                               "\xff\xd9",
                               22);

// The default content type lets tests leave it out where it does not matter. The name doubles as
// the link to a run's evidence, whose part member has to repeat it.
struct FormPart {
  std::string name;
  std::string bytes;
  std::string content_type = "application/octet-stream";
};

// Builds a multipart body: each part opens with the boundary line, has its headers, an empty line,
// its bytes and a line break. Parts other than results also get a file name equal to their own
// name. Strings are formatted by length, so the zero bytes in a picture survive. The boundary must
// equal the one in the Content-Type header and must not occur in any part.
std::string form_body(const std::vector<FormPart>& parts, std::string_view boundary) {
  std::string body;
  for (const auto& part : parts)
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"{}\r\n"
                        "Content-Type: {}\r\n\r\n{}\r\n",
                        boundary, part.name,
                        part.name == "results" ? "" : "; filename=\"" + part.name + "\"",
                        part.content_type, part.bytes);
  return body + fmt::format("--{}--\r\n", boundary);
}

// Builds the JSON of one run. The evidence argument is the inside of the array without its
// brackets, and extra must begin with a comma. The script hash is sent in mixed case and is
// expected back from the database as abcd. The default start time is evaluated at each call, so
// every run built without one gets a fresh time.
std::string monitor_run(const Uuid& run_id, std::string_view monitor, std::string_view result,
                        std::string_view evidence, std::string_view extra = {},
                        core::Timestamp started = core::now()) {
  return fmt::format(
      R"({{"run_id":"{}","test":"web","monitor":"{}","revision":1,"script_hash":"ABcd",)"
      R"("started_at":"{}","duration_ms":1200,"result":"{}","message":"title differs",)"
      R"("steps":[{{"name":"open","duration_ms":1200,"result":"{}","evidence":[0]}}],)"
      R"("output":"log","evidence":[{}]{}}})",
      run_id.to_string(), monitor, core::format_rfc3339(started), result, result, evidence, extra);
}

TEST_F(HostAgentServed, ARunnerPostsResultsWithEvidenceStoredOnceAndSealed) {
  const std::int64_t revision = write_spec({
      {"tests/web.toml", WEB_TEST},
      {"monitors/home.toml",
       spec_file("Monitor", "home", "test = \"web\"\ninterval = \"1m\"\nselector = {}\n")},
      {"secrets/open_token.toml", spec_file("Secret", "open_token", "grant = {}\n")},
  });
  ASSERT_NO_FATAL_FAILURE(write_secret_value("open_token", "open-value-3f1a"));
  ASSERT_EQ(in_tenant([&](store::Tx& tx) {
              return store::set_release(tx, tenant_, core::AgentKind::taldrin_agent, revision,
                                        std::nullopt, std::nullopt);
            }),
            1);
  auto runner = enroll(token_, "runner-r", 201, R"(,"browser":{"available":true,"product":"edge"})");
  ASSERT_FALSE(runner.credential.empty());
  // Posted runs are judged by the monitors the runner was given, since a run of any other comes
  // back as not_assigned. The monitor home therefore has to be rendered for this runner before the
  // first post.
  ASSERT_TRUE(eventually([&] {
    return !tenant_text("SELECT coalesce(encode(desired_artifact, 'hex'), '') FROM agent_instance "
                        "WHERE id = $1::uuid",
                        runner.id)
                .empty();
  })) << server_->output();
  ASSERT_EQ(runner_config(runner.credential).status, 200);

  // The boundary given here goes only into the header; callers that built the form with another
  // one have to pass the same text.
  auto post = [&](const std::string& body, std::string boundary = "run-boundary-7") {
    return agent_post("/agent/v1/taldrin-agent/results", body,
                      {"Authorization: Bearer " + runner.credential,
                       "Content-Type: multipart/form-data; boundary=" + boundary});
  };
  // Reduces each item to its status, with the reason after a colon when there is one, for example
  // stored or rejected:expired. The items keep the order of the posted runs, and each must have a
  // reason member, even if null.
  auto statuses = [](const HttpReply& reply) {
    std::vector<std::string> out;
    const json::value answer = json::parse(reply.body);
    for (const auto& item : answer.at("items").as_array()) {
      std::string text(item.at("status").as_string());
      if (!item.at("reason").is_null()) text += ":" + std::string(item.at("reason").as_string());
      out.push_back(text);
    }
    return out;
  };

  // A failed run of its monitor with one screenshot, and a run of a monitor
  // it was not given.
  const Uuid failed = Uuid::v7();
  const Uuid stranger = Uuid::v7();
  const std::string shot = R"({"part":"shot","step":0,"kind":"screenshot","media_type":"image/jpeg"})";
  const std::string body = form_body(
      {{"results",
        "[" + monitor_run(failed, "home", "failed", shot) + "," +
            monitor_run(stranger, "elsewhere", "failed", "") + "]",
        "application/json"},
       {"shot", JPEG_PICTURE, "image/jpeg"}},
      "run-boundary-7");
  auto first = post(body);
  // The post as a whole succeeds although one of its runs is rejected: each run is judged on its
  // own.
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(statuses(first), (std::vector<std::string>{"stored", "rejected:not_assigned"}));
  EXPECT_EQ(json::parse(first.body).at("items").as_array()[0].at("run_id"),
            json::value(failed.to_string()));
  auto again = post(body);
  ASSERT_EQ(again.status, 200) << again.body;
  // The same bytes again: the stored run is recognised by its run id, while the rejected one is
  // rejected anew. A rejection is not remembered, unlike a dropped case result, which counts as a
  // duplicate when repeated.
  EXPECT_EQ(statuses(again), (std::vector<std::string>{"duplicate", "rejected:not_assigned"}));

  // One test run, one evidence row, the monitor's state; the object holds
  // the picture sealed, never as it was sent.
  EXPECT_EQ(tenant_text("SELECT count(*)::text || ' ' || min(result::text) || ' ' || "
                        "min(encode(script_hash, 'hex')) || ' ' || min(monitor_name) "
                        "FROM test_run WHERE id = $1::uuid",
                        failed.to_string()),
            "1 failed abcd home");
  // Size and hash describe the picture as it was sent, 22 bytes, and not the sealed object, so a
  // reader can check the content after opening it.
  EXPECT_EQ(tenant_text("SELECT string_agg(kind || ' ' || media_type || ' ' || size::text || ' ' || "
                        "encode(hash, 'hex'), ',') FROM test_evidence WHERE run_id = $1::uuid",
                        failed.to_string()),
            "screenshot image/jpeg 22 " + core::hex_encode(core::sha256(JPEG_PICTURE)));
  // The counter stands at 1 although the run was posted twice, so a duplicate does not count
  // again.
  EXPECT_EQ(tenant_text("SELECT runs_failed::text || ' ' || last_failed_run_id::text FROM "
                        "monitor_state WHERE monitor_name = 'home' AND agent_instance_id = $1::uuid",
                        runner.id),
            "1 " + failed.to_string());
  // The object's path is built from the tenant, the run and the position of the evidence within
  // the run, here 0.
  const auto object = dir_ / "state" / "blobs" / "tenants" / tenant_.to_string() / "evidence" /
                      failed.to_string() / "0";
  std::ifstream in(object, std::ios::binary);
  ASSERT_TRUE(in.good()) << object;
  const std::string sealed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Sealing adds a fixed 36 bytes, so the 22 bytes of the picture take up 58. A change to the
  // sealed form that alters this overhead or the leading mark shows up here.
  EXPECT_EQ(sealed.size(), JPEG_PICTURE.size() + 36);
  EXPECT_TRUE(sealed.starts_with("TDO1"));
  EXPECT_EQ(sealed.find("JFIF"), std::string::npos);

  // A passed run without evidence of a mode that keeps none stores it;
  // evidence of a kind that takes no PNG makes a failed run invalid.
  const Uuid passed = Uuid::v7();
  const Uuid invalid = Uuid::v7();
  auto more = post(form_body({{"results",
                               "[" + monitor_run(passed, "home", "passed", "") + "," +
                                   monitor_run(invalid, "home", "failed",
                                               R"({"part":"f","step":0,"kind":"frame",)"
                                               R"("media_type":"image/png"})") +
                                   "]"},
                              {"f", "not a picture"}},
                             "b"),
                   "b");
  ASSERT_EQ(more.status, 200) << more.body;
  // The part's bytes are no picture either, but the invalid run does not keep the passed one in
  // the same post from being stored.
  EXPECT_EQ(statuses(more), (std::vector<std::string>{"stored", "rejected:evidence_invalid"}));

  // A case that does not exist, a manual run request that is not this
  // runner's, and a run that started over a day ago.
  const std::string unknown = R"(,"case":")" + Uuid::v7().to_string() + R"(","attempt":1)";
  const std::string foreign = R"(,"request":")" + Uuid::v7().to_string() + "\"";
  // The empty braces in the third run stand for extra, so that the start time can be given: 25
  // hours back, one hour past the limit.
  auto refused = post(
      form_body({{"results", "[" + monitor_run(Uuid::v7(), "home", "failed", "", unknown) + "," +
                                 monitor_run(Uuid::v7(), "home", "failed", "", foreign) + "," +
                                 monitor_run(Uuid::v7(), "home", "failed", "", {},
                                             core::now() - std::chrono::hours(25)) +
                                 "]"}},
                "b"),
      "b");
  ASSERT_EQ(refused.status, 200) << refused.body;
  EXPECT_EQ(statuses(refused),
            (std::vector<std::string>{"rejected:unknown_case", "rejected:unknown_request",
                                      "rejected:expired"}));

  // A run of 40 steps: the test run keeps every step, the monitor's state
  // the first 32 and one "other" for the rest, failed by its first failure.
  const Uuid long_run = Uuid::v7();
  std::string steps;
  // The steps are s0 to s39 with 10 ms each. The one failure is s35, deliberately beyond the first
  // 32, so it can reach the monitor's state only through the summary entry.
  for (int i = 0; i < 40; ++i)
    steps += fmt::format(R"({}{{"name":"s{}","duration_ms":10,"result":"{}"}})", i ? "," : "", i,
                         i == 35 ? "failed" : "passed");
  // The start lies one minute ahead, later than that of the runs posted before, and the monitor's
  // state checked below shows this run's steps. A start slightly in the future is accepted.
  std::string run_text =
      monitor_run(long_run, "home", "failed", "", {}, core::now() + std::chrono::minutes(1));
  const auto steps_at = run_text.find(R"("steps":[)");
  // Swaps the single step written by monitor_run for the long list. The replaced range runs from
  // the steps member up to the comma before output, so it relies on those two members following
  // each other in monitor_run.
  run_text.replace(steps_at, run_text.find(R"(,"output")") - steps_at, R"("steps":[)" + steps + "]");
  auto long_reply = post(form_body({{"results", "[" + run_text + "]"}}, "b"), "b");
  ASSERT_EQ(long_reply.status, 200) << long_reply.body;
  EXPECT_EQ(statuses(long_reply), (std::vector<std::string>{"stored"}));
  EXPECT_EQ(tenant_text("SELECT json_array_length(steps)::text FROM test_run WHERE id = $1::uuid",
                        long_run.to_string()),
            "40");
  // Forty steps minus the 32 kept leaves 8 of 10 ms each, hence 80 ms under the name other, and
  // s35 among them makes it failed. Element 31 is the last step kept by name. The order of the
  // keys and the blanks are how PostgreSQL prints jsonb, not how the server wrote them.
  EXPECT_EQ(tenant_text("SELECT jsonb_array_length(steps)::text || ' ' || (steps -> 31 ->> 'name') "
                        "|| ' ' || (steps -> 32)::text FROM monitor_state "
                        "WHERE monitor_name = 'home' AND agent_instance_id = $1::uuid",
                        runner.id),
            R"(33 s31 {"name": "other", "result": "failed", "duration_ms": 80})");

  // Faults of the post as a whole.
  struct Refusal {
    std::string content_type;
    std::string body;
    long status;
    std::string code;
  };
  // The entries fail at successive stages: a content type that is no form, a form that breaks off
  // without its closing boundary, results that are an object and not an array, an array whose
  // element is no object, and parts one byte over 64 MiB.
  const std::vector<Refusal> refusals = {
      {"application/json", "[]", 400, "invalid_body"},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=x\r\n\r\n",
       400, "multipart"},
      {"multipart/form-data; boundary=b", form_body({{"results", R"({"run_id":1})"}}, "b"), 400,
       "results"},
      {"multipart/form-data; boundary=b", form_body({{"results", "[7]"}}, "b"), 400, "results"},
      {"multipart/form-data; boundary=b",
       form_body({{"big", std::string((std::size_t{64} << 20) + 1, 'x')}}, "b"), 413,
       "too_large"},
  };
  for (const auto& r : refusals) {
    auto reply = agent_post("/agent/v1/taldrin-agent/results", r.body,
                            {"Authorization: Bearer " + runner.credential,
                             "Content-Type: " + r.content_type});
    EXPECT_EQ(reply.status, r.status) << r.content_type << " " << reply.body;
    // The code is compared only when the status is right, because another answer might not be JSON
    // and parsing it would throw and hide the recorded mismatch.
    if (!r.code.empty() && reply.status == r.status) {
      EXPECT_EQ(json::parse(reply.body).at("code"), json::value(r.code)) << reply.body;
    }
  }
  // Without a runner's credential nothing is read; a body that is no form
  // is refused before the caller is looked at.
  EXPECT_EQ(agent_post("/agent/v1/taldrin-agent/results", body,
                       {"Content-Type: multipart/form-data; boundary=run-boundary-7"})
                .status,
            401);
  auto not_a_form = agent_post("/agent/v1/taldrin-agent/results", "[]",
                               {"Content-Type: application/json"});
  EXPECT_EQ(not_a_form.status, 400) << not_a_form.body;
  if (not_a_form.status == 400) {
    EXPECT_EQ(json::parse(not_a_form.body).at("code"), json::value("invalid_body"));
  }
  // The three rows are the failed, the passed and the long run. Duplicates, rejected runs and
  // refused posts have left none.
  EXPECT_EQ(tenant_text("SELECT count(*)::text FROM test_run WHERE agent_instance_id = $1::uuid",
                        runner.id),
            "3");
}

TEST_F(HostAgentServed, TheExplorePollHandsEachRequestToItsRunnerOnce) {
  auto a = enroll(token_, "runner-x");
  auto b = enroll(token_, "runner-y");
  ASSERT_FALSE(a.credential.empty());
  ASSERT_FALSE(b.credential.empty());

  // For runner a, oldest first: a desktop session its browser-only
  // explorer cannot take, two browser sessions and a manual run.
  const auto [desktop, desktop_open] = explore_request(a, "session", "open", {}, "calc");
  const auto [first, first_open] =
      explore_request(a, "session", "open", {{"start_url", "https://shop.example/"}});
  const auto [second, second_open] = explore_request(a, "session", "open");
  const auto [run, run_request] = explore_request(a, "run", "run", {{"monitor", "home"}});

  // Room for one session: the older opening and the run go out at once.
  auto polled = runner_post(a.credential, "explore/poll", R"({"sessions":[],"capacity":1})");
  // Room counts sessions, so the manual run goes out beside the one opening that fits. The order
  // is that of creation, and the list leaves out the desktop request.
  EXPECT_EQ(handed_out(polled), (std::vector<Uuid>{first_open, run_request}));
  const auto answer = json::parse(polled.body);
  EXPECT_EQ(answer.at("watch"), json::array());
  const auto& handed = answer.at("requests").as_array();
  ASSERT_EQ(handed.size(), 2u);
  // The whole object is compared, which pins the members of a handed-out request to id, session,
  // op and body.
  EXPECT_EQ(handed[0], (json::object{{"id", first_open.to_string()},
                                     {"session", first.to_string()},
                                     {"op", "open"},
                                     {"body", {{"start_url", "https://shop.example/"}}}}));
  EXPECT_EQ(handed[1].at("op"), "run");
  EXPECT_EQ(handed[1].at("session"), json::value(run.to_string()));
  EXPECT_EQ(handed[1].at("body"), (json::object{{"monitor", "home"}}));
  // The second opening is neither answered nor claimed, so it stays available for a later poll
  // with room.
  EXPECT_EQ(request_column("answer", second_open), "-");
  EXPECT_EQ(request_column("claimed_at", second_open), "-");
  // The server answers this request itself and does not hand it out. An error answer to an opening
  // ends the session, hence failed on the next check.
  EXPECT_EQ(request_column("answer ->> 'error'", desktop_open),
            "desktop exploration needs a runner with explore_desktop = true (or one paired with "
            "--desktop): this runner explores with its browser only, and its desktop runs "
            "desktop tests with secrets");
  EXPECT_EQ(close_reason(desktop), "failed");

  // Runner b waits: once its first pass has answered its own desktop
  // request, a's pending opening has not gone to it; a request written for
  // b wakes it.
  const auto [b_desktop, b_desktop_open] = explore_request(b, "session", "open", {}, "calc");
  auto waiting = std::async(std::launch::async, [&] {
    return runner_post(b.credential, "explore/poll", R"({"sessions":[],"capacity":4})");
  });
  // This is the synchronisation point of the step. The answer to b's desktop request proves that
  // the waiting poll has made its first pass, so the run inserted next can reach it only by waking
  // it. Without the wait, that run might be picked up by the first pass and the wake-up would go
  // untested.
  ASSERT_TRUE(eventually([&] { return request_column("answered_at", b_desktop_open) != "-"; }));
  const auto [b_run, b_run_request] = explore_request(b, "run", "run");
  EXPECT_EQ(handed_out(waiting.get()), std::vector<Uuid>{b_run_request});
  EXPECT_EQ(request_column("claimed_at", second_open), "-");

  // a's next poll lists the session it opened and has no room: nothing
  // handed out before is handed out again, and the pending opening stays.
  auto next = std::async(std::launch::async, [&] {
    return runner_post(a.credential, "explore/poll",
                       R"({"sessions":[")" + first.to_string() + R"("],"capacity":0})");
  });
  // The request joins the session first; the nullopt for app only fills the position before the
  // session argument. It does not matter whether it is written before or after the poll arrives,
  // as the poll returns it either way.
  const auto [same, act] = explore_request(a, "session", "do", {{"code", "1"}}, std::nullopt, first);
  EXPECT_EQ(handed_out(next.get()), std::vector<Uuid>{act});
  // Listing the session in the poll keeps it alive; the next poll leaves it out and thereby loses
  // it.
  EXPECT_EQ(close_reason(first), "open");

  // A poll that no longer lists the session ends it as lost, answering
  // its unanswered request; the session whose opening is pending stays. A
  // drained runner gets no opening, whatever its room, but the run.
  in_tenant([&](store::Tx& tx) {
    return tx.execute("UPDATE agent_instance SET drained_at = now() WHERE id = $1::uuid", a.id);
  });
  const auto [run2, run2_request] = explore_request(a, "run", "run");
  auto drained = runner_post(a.credential, "explore/poll", R"({"sessions":[],"capacity":5})");
  EXPECT_EQ(handed_out(drained), std::vector<Uuid>{run2_request});
  EXPECT_EQ(close_reason(first), "runner_lost");
  // The request had been handed out but not answered, so the server fills in the answer. Anyone
  // waiting for it gets an error naming the close reason.
  EXPECT_EQ(request_column("answer ->> 'error'", act), "the session ended (runner_lost)");
  // The second session is not in the poll's list either, but its opening has not been handed out,
  // so the runner could not know of it and it does not count as lost.
  EXPECT_EQ(close_reason(second), "open");
  EXPECT_EQ(request_column("claimed_at", second_open), "-");

  // A runner pending approval is refused and gets nothing.
  const std::string gated = issue_enrollment_token(
      *admin_, R"({"name":"gated","agent_kind":"taldrin-agent","requires_approval":true})");
  auto pending = enroll(gated, "runner-z", 202);
  ASSERT_FALSE(pending.credential.empty());
  const auto [pending_run, pending_request] = explore_request(pending, "run", "run");
  auto refused =
      runner_post(pending.credential, "explore/poll", R"({"sessions":[],"capacity":5})");
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(json::parse(refused.body).at("code"), "authz.denied");
  // The refused poll must not claim anything; otherwise the request would be lost to the runner
  // once it is approved.
  EXPECT_EQ(request_column("claimed_at", pending_request), "-");
  auto invalid = runner_post(b.credential, "explore/poll", R"({"sessions":[]})");
  EXPECT_EQ(invalid.status, 400) << invalid.body;
  EXPECT_EQ(json::parse(invalid.body).at("code"), "invalid_body");
}

TEST_F(HostAgentServed, ExploreRequestsCarryOnlyTheSecretsUnreviewedCodeMayHave) {
  // Three cases are prepared: open_token may go to such code, prod_token lacks the permission, and
  // broken has it but gets an unreadable value later on. No release is set in this test; the
  // explore requests find the Secrets without one.
  write_spec({
      {"secrets/open_token.toml",
       spec_file("Secret", "open_token", "grant = {}\nallowInUnreviewed = true\n")},
      {"secrets/prod_token.toml", spec_file("Secret", "prod_token", "grant = {}\n")},
      {"secrets/broken.toml",
       spec_file("Secret", "broken", "grant = {}\nallowInUnreviewed = true\n")},
  });
  ASSERT_NO_FATAL_FAILURE(write_secret_value("open_token", "open-value-3f1a"));
  ASSERT_NO_FATAL_FAILURE(write_secret_value("prod_token", "prod-value-77c2"));
  ASSERT_NO_FATAL_FAILURE(write_secret_value("broken", "broken-value"));
  auto runner = enroll(token_, "runner-s");
  ASSERT_FALSE(runner.credential.empty());
  const std::string withheld =
      "unreviewed code (a change set or files) gets only secrets with allowInUnreviewed = true";

  const auto [trial, trial_request] = explore_request(
      runner, "try", "try",
      json::parse(R"({"test":{"name":"web","secrets":{"open":"open_token","prod":"prod_token"}}})")
          .as_object());
  // Two entries lead to the same Secret, and the entry n is a number and no Secret name. The
  // number turns up neither among the values nor among the withheld entries.
  const auto [session, open_request] = explore_request(
      runner, "session", "open",
      json::parse(R"({"secrets":{"tok":"open_token","again":"open_token","prod":"prod_token",)"
                  R"("n":3}})")
          .as_object());
  // A do request that happens to have a secrets member. Its body must arrive unchanged: secrets
  // are resolved for the Test of a trial run and for an opening, not for this operation.
  const json::object asking = {{"secrets", {{"tok", "open_token"}}}};
  const auto [same, act] =
      explore_request(runner, "session", "do", asking, std::nullopt, session);

  auto polled = runner_post(runner.credential, "explore/poll", R"({"sessions":[],"capacity":2})");
  ASSERT_EQ(handed_out(polled), (std::vector<Uuid>{trial_request, open_request, act}));
  const auto handed = json::parse(polled.body).at("requests").as_array();
  const auto& trial_body = handed[0].at("body").as_object();
  // A trial run gets its values under the name of the Secret, like a suite case. The opening below
  // uses a member called secret_values, keyed by entry, so again and tok each hold the same value.
  EXPECT_EQ(trial_body.at("secrets"), (json::object{{"open_token", "open-value-3f1a"}}));
  EXPECT_EQ(trial_body.at("secrets_withheld"), (json::object{{"prod_token", withheld}}));
  const auto& open_body = handed[1].at("body").as_object();
  EXPECT_EQ(open_body.at("secret_values"),
            (json::object{{"again", "open-value-3f1a"}, {"tok", "open-value-3f1a"}}));
  EXPECT_EQ(open_body.at("secrets_withheld"), (json::object{{"prod", withheld}}));
  EXPECT_EQ(handed[2].at("body"), asking);
  EXPECT_EQ(polled.body.find("prod-value-77c2"), std::string::npos);
  // Deliveries are recorded per request and Secret, not per entry: one row for the trial run and
  // one for the opening, although the opening names the Secret twice. The withheld prod_token
  // leaves no row.
  EXPECT_EQ(tenant_text("SELECT string_agg(secret_name, ',' ORDER BY secret_name) FROM "
                        "secret_delivery WHERE agent_instance_id = $1::uuid",
                        runner.id),
            "open_token,open_token");

  // A value that cannot be opened fails the poll after its claim: the
  // trial run stays claimed, and the next poll, which does not list it,
  // ends it as lost.
  in_tenant([&](store::Tx& tx) {
    // The stored ciphertext is cut down to a single zero byte, so the Secret still exists and is
    // permitted but its value can no longer be opened.
    return tx.execute(
        "UPDATE sealed_value SET ciphertext = '\\x00'::bytea WHERE id = "
        "(SELECT value_id FROM secret_version WHERE secret_name = 'broken')");
  });
  const auto [broken, broken_request] = explore_request(
      runner, "try", "try", json::parse(R"({"test":{"secrets":{"b":"broken"}}})").as_object());
  auto failed = runner_post(runner.credential, "explore/poll", R"({"sessions":[],"capacity":1})");
  EXPECT_GE(failed.status, 500) << failed.body;
  // The claim is already kept when opening the value fails, so the request counts as handed out
  // although the runner received nothing. That is why the following poll does not offer it again.
  EXPECT_NE(request_column("claimed_at", broken_request), "-");
  EXPECT_EQ(request_column("answer", broken_request), "-");
  const auto [later, later_run] = explore_request(runner, "run", "run");
  auto next = runner_post(runner.credential, "explore/poll", R"({"sessions":[],"capacity":1})");
  EXPECT_EQ(handed_out(next), std::vector<Uuid>{later_run});
  EXPECT_EQ(close_reason(broken), "runner_lost");
  EXPECT_EQ(request_column("answer ->> 'error'", broken_request),
            "the session ended (runner_lost)");
}

// A live post is at most this large as received.
constexpr std::size_t LIVE_POST_BYTES = 1'048'576;

TEST_F(HostAgentServed, ALivePostIsKeptWhileItsViewIsWatched) {
  auto runner = enroll(token_, "runner-l");
  auto other = enroll(token_, "runner-m");
  ASSERT_FALSE(runner.credential.empty());
  const Uuid creator = root_user();
  // Opens a view of a monitor on the given runner and returns the id reported by the store. The
  // frames flag decides whether pictures are wanted in addition to the state.
  auto open_view = [&](const Runner& who, std::string target, bool frames) {
    return in_tenant([&](store::Tx& tx) -> store::StoreResult<Uuid> {
      store::NewLiveView view;
      view.id = Uuid::v7();
      view.runner_id = *Uuid::parse(who.id);
      view.target_kind = "monitor";
      view.target = std::move(target);
      view.frames = frames;
      view.created_by = creator;
      auto made = store::insert_live_view(tx, tenant_, view, 600);
      if (!made) return std::unexpected(made.error());
      return made->id;
    });
  };
  // A poll that reports no views learns of the one opened for it at once.
  const Uuid view = open_view(runner, "home", true);
  auto polled =
      runner_post(runner.credential, "explore/poll", R"({"sessions":[],"capacity":0,"live":[]})");
  ASSERT_EQ(polled.status, 200) << polled.body;
  EXPECT_EQ(polled.body, R"({"requests":[],"watch":[{"view":")" + view.to_string() +
                             R"(","monitor":"home","frames":true}]})");

  const Uuid stateless = open_view(runner, "quiet", false);
  // It has the same monitor name as the first view but belongs to another runner, so posting to it
  // has to fail on ownership and not on the name.
  const Uuid foreign = open_view(other, "home", true);
  auto post = [&](const Uuid& to, std::string body, std::vector<std::string> headers = {}) {
    headers.push_back("Authorization: Bearer " + runner.credential);
    return agent_post("/agent/v1/taldrin-agent/live/" + to.to_string(), std::move(body), headers);
  };
  // The member surplus is unknown to the server. It lets the tests see whether the state is stored
  // as received or rewritten, since a rewritten one no longer has it.
  const std::string state =
      R"({"run_id":")" + Uuid::v7().to_string() +
      R"(","test":"web","kind":"monitor","engine":"browser","started_at":"2026-01-01T00:00:00Z",)"
      R"("steps":[{"name":"open","duration_ms":40}],"surplus":1})";
  // Drops the closing brace of the state and appends the ended member with a new one, so the two
  // texts differ in nothing but the end.
  const std::string ended = state.substr(0, state.size() - 1) +
                            R"(,"ended":{"result":"failed","message":"title differs"}})";
  auto frame = [](std::string_view bytes, std::string media = "image/jpeg") {
    // The width of 4000000000 does not fit a signed 32-bit integer and is expected to be stored as
    // the largest one, 2147483647.
    return R"({"media_type":")" + media + R"(","width":4000000000,"height":480,"data":")" +
           core::base64_encode(bytes) + "\"}";
  };
  // The words are, in order: the last post taken, the state and frame counters, the picture's
  // width, whether an end is set, the state's test, and whether surplus survived. So "1 1 1
  // 2147483647 true web false" is a view after one post with an ended state and a picture.
  auto row = [&](const Uuid& id) {
    return tenant_text(
        "SELECT post_seq || ' ' || state_seq || ' ' || frame_seq || ' ' || "
        "coalesce(frame_width::text, '-') || ' ' || (ended_at IS NOT NULL)::text || ' ' || "
        "coalesce(state ->> 'test', '-') || ' ' || coalesce((state::jsonb ? 'surplus')::text, 'null') "
        "FROM live_view WHERE id = $1::uuid",
        id.to_string());
  };
  auto watching = [](const HttpReply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.body;
  };
  const std::string yes = R"({"watching":true})";

  // seq 0 is never taken; seq 1 takes the state and the picture, the
  // state in the server's own form; the same seq again is ignored.
  EXPECT_EQ(watching(post(view, R"({"seq":0,"state":)" + state + "}")), yes);
  EXPECT_EQ(row(view), "0 0 0 - false - null");
  EXPECT_EQ(watching(post(view, R"({"seq":1,"state":)" + ended + R"(,"frame":)" +
                                    frame(JPEG_PICTURE) + "}")),
            yes);
  EXPECT_EQ(row(view), "1 1 1 2147483647 true web false");
  EXPECT_EQ(watching(post(view, R"({"seq":1,"state":)" + state + "}")), yes);
  // The repeated post had a state without an end. The row still says true, so the state was not
  // taken over.
  EXPECT_EQ(row(view), "1 1 1 2147483647 true web false");
  auto picture = in_tenant([&](store::Tx& tx) { return store::select_live_view(tx, tenant_, view); });
  ASSERT_TRUE(picture);
  // The stored picture is the decoded one and must equal the original bytes, not the base64 text.
  EXPECT_EQ(std::string(picture->frame.begin(), picture->frame.end()), JPEG_PICTURE);
  // A gzip post is inflated; a state without `ended` clears the end; nulls
  // are absent fields.
  const std::vector<std::string> gzipped = {"Content-Encoding: gzip"};
  EXPECT_EQ(watching(post(view, gzip(R"({"seq":2,"state":)" + state + R"(,"frame":null})"),
                          gzipped)),
            yes);
  // The null frame leaves the picture counter and the width as they were, while the state counter
  // goes up to 2.
  EXPECT_EQ(row(view), "2 2 1 2147483647 false web false");

  // A view without frames drops the picture and keeps the rest.
  EXPECT_EQ(watching(post(stateless, R"({"seq":5,"state":)" + state + R"(,"frame":)" +
                                         frame(JPEG_PICTURE) + "}")),
            yes);
  // The first post to this view has number 5 and is taken, so gaps are allowed. The state counter
  // reads 1, which shows that it counts states and does not copy the post's number.
  EXPECT_EQ(row(stateless), "5 1 0 - false web false");

  // Refusals; none of them changes the view.
  struct Refusal {
    // The credential flag says whether the runner's Authorization header is sent. An empty code
    // means that only the status is compared.
    const char* name;
    std::string path;
    std::string body;
    bool credential;
    long status;
    std::string code;
  };
  const std::string base = "/agent/v1/taldrin-agent/live/";
  // 600 KiB become 800 KiB of base64, which still fits a post of 1 MiB. The refusal of that entry
  // is therefore due to the picture's size and not the post's.
  const std::string big(600 * 1024, 'x');
  // The two entries without credentials show the order of the checks: size comes before the
  // credential (413), and the credential before the content (401 for a lone brace). The data "/9j"
  // is three characters long and so no complete group of four. The other entries send valid
  // credentials so that they get past those checks.
  const std::vector<Refusal> refusals = {
      {"over 1 MiB without credentials", base + view.to_string(),
       std::string(LIVE_POST_BYTES + 1, ' '), false, 413, "live.too_large"},
      {"not JSON without credentials", base + view.to_string(), "{", false, 401, ""},
      {"not a post", base + view.to_string(), R"({"state":{}})", true, 400, "invalid_body"},
      {"a picture of 600 KiB", base + view.to_string(),
       R"({"seq":9,"frame":)" + frame(std::string("\xff\xd8") + big) + "}", true, 413,
       "live.too_large"},
      {"a PNG", base + view.to_string(),
       R"({"seq":9,"frame":)" + frame("\x89PNG\r\n\x1a\n", "image/png") + "}", true, 400,
       "live.frame"},
      {"not base64", base + view.to_string(),
       R"({"seq":9,"frame":{"media_type":"image/jpeg","width":1,"height":1,"data":"/9j"}})",
       true, 400, "live.frame"},
      {"another runner's view", base + foreign.to_string(), R"({"seq":9})", true, 404,
       "not_found"},
      {"no such view", base + Uuid::v7().to_string(), R"({"seq":9})", true, 404, "not_found"},
      {"not a view id", base + "home", R"({"seq":9})", true, 400, ""},
  };
  for (const auto& r : refusals) {
    // The entry's name is added to any failure inside the loop, which otherwise could not be told
    // apart by line.
    SCOPED_TRACE(r.name);
    std::vector<std::string> headers;
    if (r.credential) headers.push_back("Authorization: Bearer " + runner.credential);
    auto reply = agent_post(r.path, r.body, headers);
    EXPECT_EQ(reply.status, r.status) << reply.body;
    if (!r.code.empty() && reply.status == r.status) {
      EXPECT_EQ(json::parse(reply.body).at("code"), json::value(r.code)) << reply.body;
    }
  }
  // The refused posts used number 9. Had one of them been recorded, the post with number 3 below
  // would be too old to count.
  EXPECT_EQ(row(view), "2 2 1 2147483647 false web false");

  // A post of exactly 1 MiB is read.
  std::string padded = R"({"seq":3})";
  // Blanks after the object are valid JSON, so the nine characters are filled up to exactly
  // 1048576 bytes without changing the meaning. With neither state nor frame in it, only the post
  // number moves on.
  padded += std::string(LIVE_POST_BYTES - padded.size(), ' ');
  EXPECT_EQ(watching(post(view, padded)), yes);
  EXPECT_EQ(row(view), "3 2 1 2147483647 false web false");

  // Nobody watches any more: the runner is told to stop, nothing is kept.
  in_tenant([&](store::Tx& tx) {
    // The deadline is moved into the past directly, so the test does not have to wait for the
    // watching time to run out.
    return tx.execute(
        "UPDATE live_view SET watched_until = now() - interval '1 second' WHERE id = $1::uuid",
        view.to_string());
  });
  EXPECT_EQ(watching(post(view, R"({"seq":4,"state":)" + ended + "}")), R"({"watching":false})");
  EXPECT_EQ(row(view), "3 2 1 2147483647 false web false");
}

// The counterpart of monitor_run for a suite case: monitor is null and the case is named. The
// attempt is given as text and written as a number, and an empty text leaves the member out
// altogether, which is how a result without an attempt is made.
std::string case_run(const Uuid& run_id, const Uuid& case_id, std::string_view attempt,
                     std::string_view evidence) {
  return fmt::format(
      R"({{"run_id":"{}","test":"login","monitor":null,"revision":1,"script_hash":"abab",)"
      R"("started_at":"{}","duration_ms":10,"result":"failed","message":"no login",)"
      R"("steps":[{{"name":"open","duration_ms":10,"result":"failed","evidence":[0]}}],)"
      R"("evidence":[{}],"case":"{}"{}}})",
      run_id.to_string(), core::format_rfc3339(core::now()), evidence, case_id.to_string(),
      attempt.empty() ? std::string() : fmt::format(R"(,"attempt":{})", attempt));
}

TEST_F(HostAgentServed, CaseResultsCountForTheirClaimWithinTheLimits) {
  const std::int64_t revision = write_spec({{"tests/login.toml", CASE_TEST}});
  auto runner = enroll(token_, "runner-k");
  ASSERT_FALSE(runner.credential.empty());
  const Uuid first = queue_case(revision, {*Uuid::parse(runner.id)});
  const Uuid second = queue_case(revision, {*Uuid::parse(runner.id)});
  // One poll claims both cases, each as attempt 1. The first gets its result below, while the
  // second stays claimed and serves for the refused results.
  auto claimed = runner_post(runner.credential, "cases/poll", R"({"capacity":{"browser":2}})");
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  ASSERT_EQ(json::parse(claimed.body).at("cases").as_array().size(), 2u) << claimed.body;

  auto post = [&](const std::vector<FormPart>& parts) {
    return agent_post("/agent/v1/taldrin-agent/results", form_body(parts, "case-b"),
                      {"Authorization: Bearer " + runner.credential,
                       "Content-Type: multipart/form-data; boundary=case-b"});
  };
  auto statuses = [](const HttpReply& reply) {
    std::vector<std::string> out;
    EXPECT_EQ(reply.status, 200) << reply.body;
    // A failed request also yields an empty list. The last check of this test expects an empty
    // list, so there it is the status expectation above that separates success from failure.
    if (reply.status != 200) return out;
    const json::value answer = json::parse(reply.body);
    for (const auto& item : answer.at("items").as_array()) {
      std::string text(item.at("status").as_string());
      if (!item.at("reason").is_null()) text += ":" + std::string(item.at("reason").as_string());
      out.push_back(text);
    }
    return out;
  };
  const std::string shot =
      R"({"part":"shot","step":0,"kind":"screenshot","media_type":"image/jpeg"})";
  // 2.5 MiB: more than a monitor run may keep, within a case's 16 MiB and
  // the tenant's 3 MiB.
  const std::string large = JPEG_PICTURE + std::string((std::size_t{5} << 19) - 22, 'p');
  const Uuid stored = Uuid::v7();
  const std::vector<FormPart> stored_post = {
      {"results", "[" + case_run(stored, first, "1", shot) + "]", "application/json"},
      {"shot", large, "image/jpeg"}};
  // The picture is exactly 2.5 MiB, 5 × 2^19 = 2621440 bytes: the 22 bytes of the small JPEG
  // followed by filler, so it still begins like a JPEG.
  EXPECT_EQ(statuses(post(stored_post)), std::vector<std::string>{"stored"});
  EXPECT_EQ(tenant_text("SELECT state::text || ' ' || result::text FROM suite_run_case "
                        "WHERE id = $1::uuid",
                        first.to_string()),
            "finished failed");
  EXPECT_EQ(tenant_text("SELECT sum(size)::text FROM test_evidence WHERE run_id = $1::uuid",
                        stored.to_string()),
            std::to_string(large.size()));

  // The finished case, another attempt, no attempt: each dropped, and a
  // dropped run is a duplicate when it comes again. Evidence past the
  // tenant's quota (the configured default) is refused.
  const Uuid late = Uuid::v7();
  const std::vector<FormPart> dropped_post = {
      {"results", "[" + case_run(late, first, "1", "") + "," +
                      case_run(Uuid::v7(), second, "2", "") + "," +
                      case_run(Uuid::v7(), second, "", "") + "," +
                      case_run(Uuid::v7(), second, "1", shot) + "]"},
      {"shot", JPEG_PICTURE + std::string(std::size_t{1} << 20, 'q'), "image/jpeg"}};
  // The 2.5 MiB already stored and the further 1 MiB and 22 bytes come to more than the quota of 3
  // MiB, so the run with matching case and attempt fails on its evidence alone.
  EXPECT_EQ(statuses(post(dropped_post)),
            (std::vector<std::string>{"dropped", "dropped", "dropped",
                                      "rejected:evidence_too_large"}));
  // The stored run comes back without its evidence this time and is still a duplicate, so the run
  // id alone decides.
  EXPECT_EQ(statuses(post({{"results", "[" + case_run(late, first, "1", "") + "," +
                                           case_run(stored, first, "1", "") + "]"}})),
            (std::vector<std::string>{"duplicate", "duplicate"}));
  // None of the three runs sent for the second case has finished it, so it still waits for the
  // result of attempt 1.
  EXPECT_EQ(tenant_text("SELECT state::text FROM suite_run_case WHERE id = $1::uuid",
                        second.to_string()),
            "dispatched");

  // The parts of a post may sum to 64 MiB (one byte more is refused with
  // the other faults of a post, above).
  const std::string filler((std::size_t{64} << 20) - 2, 'f');
  // The two characters of the empty results array and the filler add up to exactly 64 MiB, hence
  // the minus 2. No run refers to the filler part, which is accepted all the same.
  EXPECT_EQ(statuses(post({{"results", "[]"}, {"filler", filler}})), std::vector<std::string>{});
}

// A replica restarted without its secret key serves on, not ready: a
// runner's failed run with evidence it cannot seal is refused 503, and the
// replica and both its listeners live on.
TEST_F(HostAgentServed, EvidenceOnAReplicaWithoutItsKeyIsRefusedAndTheReplicaServesOn) {
  const std::int64_t revision = write_spec({{"tests/login.toml", CASE_TEST}});
  auto runner = enroll(token_, "runner-n");
  ASSERT_FALSE(runner.credential.empty());
  // The case is queued before the restart and lives in the database, as does the runner's
  // credential, so both are still valid for the new process.
  const Uuid queued = queue_case(revision, {*Uuid::parse(runner.id)});

  server_->signal(SIGTERM);
  // The old process has to be gone, with a clean exit, before a new one is started on the same
  // configuration and listeners.
  ASSERT_EQ(server_->wait(), 0) << server_->output();
  std::filesystem::rename(key_file_, key_file_.string() + ".away");
  // The configuration still names the key file that was just moved away. The new process takes the
  // place of the fixture's server, so the helpers and the fixture's later handling work on it
  // without change.
  server_ = std::make_unique<ServerProcess>(
      TALDRIN_BINARY, std::vector<std::string>{"--config", config_.string(), "serve"},
      std::vector<std::string>{"DATABASE_URL=" + url_of(*db_), "NO_COLOR=1", "TALDRIN_LOG=info"});
  ASSERT_TRUE(server_->wait_for("agent listener")) << server_->output();
  // The output is searched without waiting, which relies on the missing key being logged before
  // the agent listener line awaited above.
  ASSERT_TRUE(server_->output().find("no secret key") != std::string::npos) << server_->output();

  // The claim works without the key because the login Test names no secrets; only sealing the
  // evidence needs it.
  auto claimed = runner_post(runner.credential, "cases/poll", R"({"capacity":{"browser":1}})");
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  ASSERT_EQ(json::parse(claimed.body).at("cases").as_array().size(), 1u) << claimed.body;
  const std::string shot =
      R"({"part":"shot","step":0,"kind":"screenshot","media_type":"image/jpeg"})";
  const Uuid run = Uuid::v7();
  auto posted = agent_post(
      "/agent/v1/taldrin-agent/results",
      form_body({{"results", "[" + case_run(run, queued, "1", shot) + "]", "application/json"},
                 {"shot", JPEG_PICTURE, "image/jpeg"}},
                "nokey-b"),
      {"Authorization: Bearer " + runner.credential,
       "Content-Type: multipart/form-data; boundary=nokey-b"});
  EXPECT_EQ(posted.status, 503) << posted.body;
  EXPECT_EQ(json::parse(posted.body).at("code"), json::value("secrets.unavailable")) << posted.body;
  // Nothing of the run was kept: the case waits for the runner's retry.
  EXPECT_EQ(tenant_text("SELECT count(*)::text FROM test_run WHERE id = $1::uuid", run.to_string()),
            "0");
  EXPECT_EQ(tenant_text("SELECT state::text FROM suite_run_case WHERE id = $1::uuid",
                        queued.to_string()),
            "dispatched");
  // The two last requests go to different listeners, the check-in to the agent one and the health
  // request to the management one, so both are shown to have survived the refused post.
  EXPECT_EQ(runner_post(runner.credential, "checkin", R"({"version":"1.3.2","health":"healthy"})")
                .status,
            200);
  EXPECT_EQ(http_fetch(fmt::format("http://127.0.0.1:{}/api/v1/health/live", management_)).status,
            200);
}

}  // namespace
}  // namespace td::taldrin
