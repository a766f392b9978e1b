// Managed Grafana Cloud connections on the real `taldrin serve` against a
// stand-in Grafana Cloud: the writer of a merged sourced Secret issued and
// written by the connection's run, an unchanged next run, the management
// credential replaced within a week of its expiry, the management actions
// through the client (renew resumed after a failure, disconnect refused
// while writers remain, busy while another holder has the connection's
// lock), and the credential given up once the writers are retired.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "td-store/pg/db.hpp"
#include "testing/fake_grafana_cloud.hpp"
#include "testing/served_connection_runs.hpp"
#include "testing/served_fleet.hpp"
#include "testing/sign_in.hpp"
#include "testing/spec_revision.hpp"
#include "testing/store_fixture.hpp"
#include "testing/store_pool.hpp"
#include "testing/taldctl_program.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
namespace json = boost::json;

// The first tests could use another name, but the export test could not: there the server itself
// picks this one for the Layer "web" and the signal metrics.
constexpr const char* SECRET = "grafana_web_metrics";

// A Secret without a value of its own: its source names the connection that is to fill it, and the
// path "metrics" picks the signal. The doubled braces after grant come out as an empty table.
std::string writer_secret(std::string_view name, std::string_view connection) {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Secret\"\n\n[metadata]\nname = \"{}\"\nowner = \"admins\"\n\n"
      "[spec]\ngrant = {{}}\n\n[spec.source]\nconnection = \"{}\"\npath = \"metrics\"\n",
      name, connection);
}

// Flattens an error reply into one line, for example "409 grafana.busy a Cloud provider operation
// is running; retry shortly", so status, code and detail are compared at once. A body that is not
// a JSON object with a code gives the status alone. One that has a code must have a detail as
// well, since at() throws without it.
std::string problem(const HttpReply& reply) {
  boost::system::error_code ec;
  auto body = json::parse(reply.body, ec);
  if (ec || !body.is_object() || !body.as_object().contains("code"))
    return std::to_string(reply.status);
  const auto& detail = body.at("detail");
  return fmt::format("{} {} {}", reply.status, std::string_view(body.at("code").as_string()),
                     detail.is_string() ? std::string_view(detail.as_string()) : "");
}

class GrafanaCloudProvisioning : public ClientProgramTest {
 protected:
  void SetUp() override {
    ClientProgramTest::SetUp();
    spit(dir_ / "cloud-ca.pem", cloud_.ca_pem());
    cloud_.add_token(cloud_token_);
    cloud_.add_stack(FakeCloudStack{.id = "77", .slug = "acme"});

    db_ = std::make_unique<TestDatabase>(migrated_database());
    management_ = free_loopback_port();
    check_answers_from(management_, ServedListener::management);
    spit(config_,
         fmt::format("[database]\ndata_dir = \"{}\"\n[secrets]\nkey_file = \"{}\"\n"
                     "[server]\nmanagement_listen = \"127.0.0.1:{}\"\n"
                     "agent_listen = \"127.0.0.1:{}\"\npublic_url = \"http://127.0.0.1:{}\"\n"
                     "agent_url = \"http://127.0.0.1:{}/\"\n"
                     "[grafana_cloud]\napi_url = \"{}\"\nca_file = \"{}\"\n"
                     "[egress]\ndeny = []\nown_networks = false\n",
                     (dir_ / "state").string(), key_file_.string(), management_,
                     free_loopback_port(), management_, free_loopback_port(), cloud_.url(),
                     (dir_ / "cloud-ca.pem").string()));
    spit(dir_ / "admin.txt", std::string(ADMIN_PASSWORD) + "\n");
    // Creates the tenant and its administrator. It must come before the lookup of the tenant's id
    // below and before the sign-in, which both rely on them.
    auto init = run_on(*db_, {"init", "--tenant", "acme", "--admin", std::string(ADMIN_NAME),
                              "--admin-password-file", (dir_ / "admin.txt").string()});
    ASSERT_EQ(init.status, 0) << init.out << init.err;
    pool_.emplace(open_store_pool(*db_));
    // Looked up in the platform scope, because a tenant scope needs the very id that is being
    // asked for.
    auto tenant = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
      return tx.query_value<core::Uuid>("SELECT id FROM tenant WHERE slug = 'acme'");
    });
    ASSERT_TRUE(tenant) << tenant.error().message;
    tenant_ = *tenant;
    // The marker has to be in the database before the server starts; added later, it could miss
    // the first pass it is meant to reveal.
    ASSERT_NO_FATAL_FAILURE(add_first_pass_marker());
    // The tests keep reading this process's output: to wait for the listener and for validations,
    // to explain failures and to look for leaked tokens.
    server_ = std::make_unique<ServerProcess>(
        TALDRIN_BINARY, std::vector<std::string>{"--config", config_.string(), "serve"},
        std::vector<std::string>{"DATABASE_URL=" + url_of(*db_), "NO_COLOR=1", "TALDRIN_LOG=info"});
    ASSERT_TRUE(server_->wait_for("agent listener")) << server_->output();
    admin_.emplace(management_);
    ASSERT_TRUE(admin_->ok());
    // Tests count the runs of the connections they create. If a test began before the first pass
    // had gone by, that pass could queue a run of its own and the first run would not be the one
    // expected.
    ASSERT_NO_FATAL_FAILURE(wait_for_first_schedule());
    // The client signs in with an API token of its own, made through the administrator's session.
    // The login comes last, as it needs the running server.
    auto created = ask("POST", "/api/v1/tokens", R"({"name":"cli"})");
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string api_token(json::parse(created.body).at("token").as_string());
    ASSERT_EQ(taldctl({"login", "--server", admin_->url("")}, api_token + "\n").status, 0);
  }

  // The controller's first pass queues a run of every connection that is
  // due; a connection written before the server starts shows when that
  // pass has gone by (the next is a minute away).
  void add_first_pass_marker() {
    auto added = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      // The marker is a complete connection, but its address leads nowhere useful, since just its
      // schedule is of interest. The insert does not set next_run_at, which
      // wait_for_first_schedule then watches.
      return tx.query_value<core::Uuid>(
          "INSERT INTO connection (id, tenant_id, name, kind, config) "
          "VALUES (gen_random_uuid(), $1, 'first-pass', 'vault', $2) RETURNING id",
          tenant_,
          json::value(json::object{
              {"url", "https://127.0.0.1:1"},
              {"auth", json::object{{"method", "approle"}, {"role_id", "r"}}},
              {"prefixes",
               json::array{json::object{{"team", "admins"}, {"prefix", "first-pass"}}}}}));
    });
    ASSERT_TRUE(added) << added.error().message;
    marker_ = *added;
  }

  // Polls every 50 ms for up to 60 seconds until the marker has a next run. A failed ASSERT leaves
  // this function alone, which is why SetUp wraps the call in a check of its own. The schedule is
  // looked at before the deadline, so one that appears at the last moment still counts.
  void wait_for_first_schedule() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto scheduled = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
        return tx.query_value<bool>(
            "SELECT next_run_at IS NOT NULL FROM connection WHERE tenant_id = $1 AND id = $2",
            tenant_, marker_);
      });
      ASSERT_TRUE(scheduled) << scheduled.error().message;
      if (*scheduled) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server_->output();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  HttpReply ask(std::string method, std::string_view path, std::string body = {}) const {
    return admin_->ask(std::move(method), path, std::move(body));
  }

  // Returns the new connection's id, or an empty string when it was not created. A function with a
  // return value cannot use ASSERT, so the tests assert on the id. The config is inserted as an
  // argument and keeps its single braces, while those of the surrounding format string are
  // doubled.
  std::string create_managed(std::string_view name) {
    const std::string config =
        R"({"grafana_url":"https://acme.grafana.net/","owner":"admins",)"
        R"("management":{"org":"acme","org_id":"1234","stack_id":"77","region":"prod-eu-west-2"},)"
        R"("metrics":{"write_url":"https://prometheus-acme.grafana.net/api/prom/push","username":"11"}})";
    auto created = ask("POST", "/api/v1/connections",
                       fmt::format(R"({{"name":"{}","kind":"grafana-cloud","credential":"{}",)"
                                   R"("config":{}}})",
                                   name, cloud_token_, config));
    EXPECT_EQ(created.status, 201) << created.body;
    if (created.status != 201) return {};
    return std::string(json::parse(created.body).at("id").as_string());
  }

  json::array runs(const std::string& id) const { return testing::connection_runs(*admin_, id); }

  // The newest run once there are more than `before`.
  json::value wait_for_run(const std::string& id, std::size_t before) const {
    // before is the number of runs already known, 0 for a connection that has not run yet. If none
    // is added the result is null, which callers check before reading fields.
    auto got = testing::await_connection_runs(*admin_, id, before);
    return got.empty() ? json::value() : got.front();
  }

  // Runs the connection now and waits for the run it stores.
  json::value run(const std::string& id) {
    auto got = testing::run_connection_now(*admin_, id);
    // Recorded here with the server's output, since the null returned below would say nothing
    // about why no run was stored.
    EXPECT_FALSE(got.empty()) << server_->output();
    return got.empty() ? json::value() : got.front();
  }

  // "<signal> <generation> <state>[ current][ v<secret_version>]" per row.
  std::vector<std::string> resources(const std::string& id) const {
    // Turns the rows into short texts so that a test can compare the whole table at once. A
    // management row in use reads "management 1 ready current", a writer's row "metrics 0 ready
    // v1". The order is the one the server lists them in, and the tests depend on it.
    auto view = ask("GET", "/api/v1/connections/" + id + "/grafana-cloud");
    EXPECT_EQ(view.status, 200) << view.body;
    std::vector<std::string> out;
    if (view.status != 200) return out;
    const json::value shown = json::parse(view.body);
    // A connection that has not run yet may show no resources at all, which counts as an empty
    // table and not as an error.
    const auto* rows = shown.at("management").as_object().if_contains("resources");
    if (rows == nullptr) return out;
    for (const auto& r : rows->as_array()) {
      std::string text = fmt::format("{} {} {}", std::string_view(r.at("signal").as_string()),
                                     r.at("generation").as_int64(),
                                     std::string_view(r.at("state").as_string()));
      if (r.at("current").as_bool()) text += " current";
      // The version may be absent or null while a row has not yet filled a Secret, so it is added
      // just when it is a number. Management rows show none.
      if (const auto* v = r.as_object().if_contains("secret_version"); v && v->is_int64())
        text += fmt::format(" v{}", v->as_int64());
      out.push_back(std::move(text));
    }
    return out;
  }

  // Returns -1 when the listing fails, which cannot be mistaken for a count. What is counted are
  // the events of one reply, so the number is exact as long as they fit into it.
  std::int64_t audit_count(std::string_view action) const {
    auto listed = ask("GET", "/api/v1/audit/events?action=" + std::string(action));
    EXPECT_EQ(listed.status, 200) << listed.body;
    if (listed.status != 200) return -1;
    return static_cast<std::int64_t>(json::parse(listed.body).at("items").as_array().size());
  }

  void expect_no_token_leaked() const {
    for (const auto& [id, token] : cloud_.cloud_tokens()) {
      const std::string text(token.at("token").as_string());
      EXPECT_EQ(server_->output().find(text), std::string::npos);
    }
    EXPECT_EQ(server_->output().find(cloud_token_), std::string::npos);
  }

  // Validates, submits, has approved and merges an existing change set.
  void merge_existing(int number, const std::string& approver) {
    // The number 1 stands for CS-1. The digest read here is sent with the submission, the approval
    // and the merge, so the three refer to the content as it was read at this point.
    const std::string name = fmt::format("CS-{}", number);
    auto shown = ask("GET", "/api/v1/change-sets/" + name);
    ASSERT_EQ(shown.status, 200) << shown.body;
    const auto made = json::parse(shown.body);
    const std::string id(made.at("id").as_string());
    const std::string digest(made.at("digest").as_string());
    // A 202 means that validation has been accepted, not that it is done. The wait looks for this
    // change set's id together with a good result, as submitting too early would not find it
    // validated.
    ASSERT_EQ(ask("POST", "/api/v1/change-sets/" + name + "/validate").status, 202);
    ASSERT_TRUE(server_->wait_for(id + "\",\"ok\":true")) << server_->output();
    auto submitted =
        ask("POST", "/api/v1/change-sets/" + name + "/submit", R"({"digest":")" + digest + "\"}");
    ASSERT_EQ(submitted.status, 200) << submitted.body;
    // Sent with the approver's header and not through the administrator's session, so that the
    // review comes from another user than the submission.
    auto approved = http_fetch(admin_->url("/api/v1/change-sets/" + name + "/reviews"),
                               {.method = "POST",
                                .headers = {approver, "Content-Type: application/json"},
                                .body = R"({"decision":"approve","digest":")" + digest + "\"}"});
    ASSERT_EQ(approved.status, 201) << approved.body;
    // start_rollout is false, so the tests that follow deal with the merge and the run it queues,
    // not with a rollout.
    auto merged = ask("POST", "/api/v1/change-sets/" + name + "/merge",
                      R"({"digest":")" + digest + R"(","start_rollout":false})");
    ASSERT_EQ(merged.status, 200) << merged.body;
  }

  // Path to content of the change set's files.
  std::map<std::string, std::string> change_set_files(int number) const {
    auto listed =
        ask("GET", fmt::format("/api/v1/change-sets/CS-{}/files?include_content=true", number));
    EXPECT_EQ(listed.status, 200) << listed.body;
    std::map<std::string, std::string> out;
    if (listed.status != 200) return out;
    const json::value files = json::parse(listed.body);
    for (const auto& f : files.at("items").as_array()) {
      // A file that is listed without content is kept with an empty text, so the size of the map
      // is still the number of files in the change set.
      const auto* content = f.as_object().if_contains("content");
      out[std::string(f.at("path").as_string())] =
          content && content->is_string() ? std::string(content->as_string()) : std::string();
    }
    return out;
  }

  FakeGrafanaCloud cloud_;
  // Made for the organisation "1234", the same org_id that create_managed puts into the
  // connection; the two have to be changed together.
  const std::string cloud_token_ = make_cloud_token("1234");
  std::optional<store::StorePool> pool_;
  std::uint16_t management_ = 0;
  core::Uuid tenant_;
  core::Uuid marker_;
  std::optional<AdminSession> admin_;
};

// Gives one text per Secret, "name state" or "name state detail". A success reads
// "grafana_web_metrics written", while a failure goes on with its reason.
std::vector<std::string> results(const json::value& run) {
  std::vector<std::string> out;
  for (const auto& r : run.at("effect").at("secret_results").as_array()) {
    const auto* detail = r.as_object().if_contains("detail");
    out.push_back(fmt::format("{} {}{}", std::string_view(r.at("secret").as_string()),
                              std::string_view(r.at("state").as_string()),
                              detail && detail->is_string()
                                  ? " " + std::string(detail->as_string())
                                  : std::string()));
  }
  return out;
}

// The parser stores a small number as a signed integer, so as_uint64 would throw here. to_number
// converts it as long as the value fits.
std::uint64_t written(const json::value& run) {
  return run.at("effect").at("secrets_written").to_number<std::uint64_t>();
}

// The "secret.version_created" change events about `name` that the
// listener heard before a marker sent now, after everything the test
// waited for.
int secret_events(NotifyListener& listener, store::StorePool& pool, std::string_view name) {
  // The marker is unique, so one left over from an earlier call cannot end the reading too soon.
  const std::string marker = "marker " + core::Uuid::v7().to_string();
  // PostgreSQL delivers notifications in the order their transactions commit. Once the marker
  // arrives, those committed before it have arrived as well, and a count of 0 means that nothing
  // was sent, not that the test looked too early.
  auto sent = store::transact(pool, store::TxScope::platform(), [&](store::Tx& tx) {
    return tx.execute("SELECT pg_notify('td_events', $1)", marker);
  });
  EXPECT_TRUE(sent) << sent.error().message;
  int count = 0;
  // Reading up to the marker uses the notifications up, so the next call counts just what came
  // after this one.
  for (const auto& payload : listener.until(marker)) {
    boost::system::error_code ec;
    const auto event = json::parse(payload, ec);
    if (ec || !event.is_object()) continue;
    const auto& fields = event.as_object();
    // A field that is missing or is not a string counts as no match, so events of another shape
    // are passed over without an exception.
    const auto is = [&](std::string_view key, std::string_view want) {
      const auto* value = fields.if_contains(key);
      return value != nullptr && value->is_string() && value->as_string() == want;
    };
    if (is("topic", "secrets") && is("kind", "secret.version_created") && is("id", name)) ++count;
  }
  return count;
}

TEST_F(GrafanaCloudProvisioning, RunsIssueWritersAndKeepTheManagementCredentialFresh) {
  const std::string id = create_managed("cloud");
  ASSERT_FALSE(id.empty());
  // Creating the connection makes nothing in the Cloud; its first run does.
  EXPECT_TRUE(resources(id).empty());

  // A merged Secret sourced from the connection queues its run.
  auto bound = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
    // Gives root the secret-admin role for the whole tenant, directly in the database, before the
    // change set with the Secret goes through the workflow.
    return tx.execute(
        "INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind) "
        "SELECT gen_random_uuid(), $1, id, 'secret-admin', 'tenant' FROM app_user "
        "WHERE subject = 'root'",
        tenant_);
  });
  ASSERT_TRUE(bound) << bound.error().message;
  const std::string approver = seed_approver(*pool_, tenant_);
  // Opened before the merge, because PostgreSQL sends notifications just to sessions that are
  // already listening. Later on, the event of the first version would be missed.
  NotifyListener events(db_->app_conninfo, {"td_events"});
  ASSERT_NO_FATAL_FAILURE(merge_change_set(*admin_, *server_,
                                           {.number = 1,
                                            .title = "metrics writer",
                                            .path = std::string("secrets/") + SECRET + ".toml",
                                            .content = writer_secret(SECRET, "cloud"),
                                            .approver = approver,
                                            .validated = {}}));
  // The connection has no runs yet, so more than 0 means the run that the merge queued. Nothing
  // here starts one by hand, and the trigger checked below confirms it.
  const auto first = wait_for_run(id, 0);
  ASSERT_FALSE(first.is_null()) << server_->output();
  EXPECT_EQ(first.at("trigger"), "merge");
  EXPECT_EQ(first.at("state"), "applied") << first;
  EXPECT_EQ(written(first), 1u);
  EXPECT_EQ(results(first), std::vector<std::string>{std::string(SECRET) + " written"});
  auto secret = ask("GET", std::string("/api/v1/secrets/") + SECRET);
  ASSERT_EQ(secret.status, 200) << secret.body;
  const auto shown = json::parse(secret.body);
  EXPECT_EQ(shown.at("current_version"), 1);
  EXPECT_EQ(shown.at("versions").at(0).at("comment"), "synced");
  EXPECT_EQ(shown.at("versions").at(0).at("source_version"), "0");
  // The run that wrote the version announced it once, by the connection's name.
  EXPECT_EQ(secret_events(events, *pool_, "cloud"), 1);
  // The first run made the management generation the connection holds
  // from then on, then the writer.
  EXPECT_EQ(resources(id),
            (std::vector<std::string>{"management 0 ready current", "metrics 0 ready v1"}));
  // One policy belongs to the management credential and one to the metrics writer. The token the
  // connection was created with is not among them.
  ASSERT_EQ(cloud_.policies().size(), 2u);
  // Each policy carries its signal's scopes and the one stack.
  std::multiset<std::size_t> scope_counts;
  // The policies are keyed by ids the test does not know, so the scope counts are gathered in a
  // multiset and compared without regard to order.
  for (const auto& [pid, policy] : cloud_.policies()) {
    scope_counts.insert(policy.at("scopes").as_array().size());
    EXPECT_EQ(policy.at("realms").at(0).at("identifier"), "77");
  }
  EXPECT_EQ(scope_counts, (std::multiset<std::size_t>{1, 4}));
  EXPECT_EQ(cloud_.cloud_tokens().size(), 2u);
  // Two credentials were created, management and metrics, but just the management one is promoted
  // to be the connection's current credential.
  EXPECT_EQ(audit_count("connection.grafana_credential_created"), 2);
  EXPECT_EQ(audit_count("connection.grafana_management_promoted"), 1);

  // Nothing is due: unchanged, and no Cloud object is made.
  const auto posts = cloud_.count("POST", "/api/v1/tokens");
  // The number of token requests is taken before the run and compared afterwards, so a token that
  // was made and removed again would show too.
  const auto second = run(id);
  EXPECT_EQ(second.at("state"), "applied") << second;
  EXPECT_EQ(written(second), 0u);
  EXPECT_EQ(results(second), std::vector<std::string>{std::string(SECRET) + " unchanged"});
  EXPECT_EQ(cloud_.count("POST", "/api/v1/tokens"), posts);
  EXPECT_EQ(secret_events(events, *pool_, "cloud"), 0);

  // A management credential with a week left is replaced by the next run;
  // the old generation leaves the Cloud.
  auto aged = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
    // Ages the current management row alone. Seven days from now is already slightly less than a
    // week by the time the run looks at it, so the renewal is due without any waiting.
    return tx.execute(
        "UPDATE grafana_cloud_resource SET expires_at = now() + interval '7 days' "
        "WHERE tenant_id = $1 AND signal = 'management' AND current",
        tenant_);
  });
  ASSERT_TRUE(aged) << aged.error().message;
  const auto third = run(id);
  EXPECT_EQ(third.at("state"), "applied") << third;
  EXPECT_EQ(results(third), std::vector<std::string>{std::string(SECRET) + " unchanged"});
  // Generation 0 stays in the table as retired and generation 1 takes over. The writer keeps its
  // generation and its version, so replacing the management credential does not touch the Secret.
  EXPECT_EQ(resources(id), (std::vector<std::string>{"management 0 retired",
                                                     "management 1 ready current",
                                                     "metrics 0 ready v1"}));
  EXPECT_EQ(audit_count("connection.grafana_management_promoted"), 2);
  EXPECT_EQ(audit_count("connection.grafana_credential_retired"), 1);
  // Still two: the new management policy came in and the old one was removed.
  EXPECT_EQ(cloud_.policies().size(), 2u);
  // The writer kept working with the new management token: a fourth run
  // still reaches the Cloud.
  EXPECT_EQ(run(id).at("state"), "applied");
  expect_no_token_leaked();
}

TEST_F(GrafanaCloudProvisioning, ManagementActionsResumeRefuseAndGiveUpTheCredential) {
  const std::string id = create_managed("cloud");
  ASSERT_FALSE(id.empty());
  // The writer Secret written below the change-set workflow; the run
  // provisions it.
  write_spec_files(*pool_, tenant_,
                   {{std::string("secrets/") + SECRET + ".toml", writer_secret(SECRET, "cloud")}});
  // Run by hand, because the file did not go through a merge that would have queued it.
  const auto first = run(id);
  ASSERT_EQ(first.at("state"), "applied") << first;
  EXPECT_EQ(written(first), 1u);

  auto check = taldctl({"connection", "cloud-manage", "cloud", "check"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(audit_count("connection.grafana_manage"), 1);

  // Asking for a renewal replaces the credential at once, although generation 0 is nowhere near
  // its expiry.
  auto renewed = taldctl({"connection", "cloud-manage", "cloud", "renew"});
  ASSERT_EQ(renewed.status, 0) << renewed.err << renewed.out;
  EXPECT_EQ(resources(id), (std::vector<std::string>{"management 0 retired",
                                                     "management 1 ready current",
                                                     "metrics 0 ready v1"}));

  // A renewal that fails once its policy exists leaves a pending row; the
  // repeat resumes it with the same policy.
  const auto policies_made = cloud_.count("POST", "/api/v1/accesspolicies");
  cloud_.fail_after("POST", "/api/v1/accesspolicies");
  auto failed = ask("POST", "/api/v1/connections/cloud/grafana-cloud/manage",
                    R"({"action":"renew"})");
  EXPECT_EQ(failed.status, 422) << failed.body;
  EXPECT_EQ(json::parse(failed.body).at("code"), "grafana.management");
  // Generation 1 stays current while generation 2 is pending. The connection therefore keeps a
  // usable credential when a renewal breaks off halfway.
  EXPECT_EQ(resources(id), (std::vector<std::string>{"management 0 retired",
                                                     "management 1 ready current",
                                                     "management 2 pending",
                                                     "metrics 0 ready v1"}));
  auto resumed = ask("POST", "/api/v1/connections/cloud/grafana-cloud/manage",
                     R"({"action":"renew"})");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  // The one additional policy dates from the attempt that failed. Had the repeat started over, the
  // count would have risen by two.
  EXPECT_EQ(cloud_.count("POST", "/api/v1/accesspolicies"), policies_made + 1);
  EXPECT_EQ(resources(id), (std::vector<std::string>{"management 0 retired",
                                                     "management 1 retired",
                                                     "management 2 ready current",
                                                     "metrics 0 ready v1"}));

  // While another holder has the connection's busy lock (as a run does),
  // actions are refused at once.
  {
    // The lock belongs to this transaction, so it is held as long as the transaction stays open.
    // The server hashes the same text with the same number; if either differed here, nothing would
    // be blocked and the refusals below would not come.
    auto holder = store::begin_tenant_tx(*pool_, tenant_);
    ASSERT_TRUE(holder);
    auto locked = holder->query_value<bool>(
        "SELECT pg_try_advisory_xact_lock(hashtextextended($1, 9321))",
        fmt::format("grafana/{}/{}", tenant_.to_string(), id));
    ASSERT_TRUE(locked && *locked);
    EXPECT_EQ(problem(ask("POST", "/api/v1/connections/cloud/grafana-cloud/manage",
                          R"({"action":"check"})")),
              "409 grafana.busy a Cloud provider operation is running; retry shortly");
    // The same lock shows differently in a run: the request to run is taken, and the refusal is
    // recorded as the run's error.
    const auto busy_run = run(id);
    EXPECT_EQ(busy_run.at("state"), "failed");
    EXPECT_EQ(busy_run.at("error"), "another provider operation is running");
    // Ends the transaction and with it the lock, so that the actions after this block can go
    // through.
    holder->rollback();
  }

  // Writers first.
  EXPECT_EQ(problem(ask("POST", "/api/v1/connections/cloud/grafana-cloud/manage",
                        R"({"action":"disconnect"})")),
            "422 grafana.management Remove the Secrets this connection sources and let it retire "
            "their writers before disconnecting");
  // An entry without text removes the file, and with it the Secret that the connection sources.
  // The run that follows has no Secret to report on but retires the writer, which clears the way
  // for the disconnect.
  write_spec_files(*pool_, tenant_, {{std::string("secrets/") + SECRET + ".toml", std::nullopt}});
  const auto emptied = run(id);
  EXPECT_EQ(emptied.at("state"), "applied") << emptied;
  EXPECT_TRUE(emptied.at("effect").at("secret_results").as_array().empty());
  auto gone = taldctl({"connection", "cloud-manage", "cloud", "disconnect"});
  EXPECT_EQ(gone.status, 0) << gone.err;
  // Retired rows are kept after the credential has been given up, and the metrics row still names
  // the version it wrote. In the Cloud itself nothing is left.
  EXPECT_EQ(resources(id), (std::vector<std::string>{"management 0 retired",
                                                     "management 1 retired",
                                                     "management 2 retired",
                                                     "metrics 0 retired v1"}));
  EXPECT_TRUE(cloud_.policies().empty());
  EXPECT_EQ(problem(ask("POST", "/api/v1/connections/cloud/grafana-cloud/manage",
                        R"({"action":"disconnect"})")),
            "422 grafana.management Cloud management credential is required");
  // The connection outlives its credential, and from now on its runs fail with the same message
  // that the second disconnect got.
  const auto unmanaged = run(id);
  EXPECT_EQ(unmanaged.at("state"), "failed");
  EXPECT_EQ(unmanaged.at("error"), "Cloud management credential is required");
  expect_no_token_leaked();
}

TEST_F(GrafanaCloudProvisioning, ExportDraftsTheWriterThenTheRouteAndLayerEdit) {
  const std::string id = create_managed("cloud");
  ASSERT_FALSE(id.empty());
  // The export needs an existing Layer to work on. Its name "web" reappears in the names of the
  // Secret and the Route that are drafted.
  write_spec_files(*pool_, tenant_,
                   {{"layers/web.toml",
                     "apiVersion = \"v1\"\nkind = \"Layer\"\nmetadata = { name = \"web\", owner = "
                     "\"admins\" }\n\n[spec]\nagentKind = \"telegraf\"\nprecedence = 1\n"
                     "selector = { matchLabels = { role = \"web\" } }\n"}});
  auto bound = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
    return tx.execute(
        "INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind) "
        "SELECT gen_random_uuid(), $1, id, 'secret-admin', 'tenant' FROM app_user "
        "WHERE subject = 'root'",
        tenant_);
  });
  ASSERT_TRUE(bound) << bound.error().message;
  const std::string approver = seed_approver(*pool_, tenant_);

  // Refusals come before anything is drafted.
  EXPECT_EQ(problem(ask("POST", "/api/v1/connections/cloud/grafana-cloud/export",
                        R"({"layer_path":"layers/web.toml","signal":"logs"})")),
            "422 grafana.signal the stack does not provide this signal");
  // The connection's config has a section for metrics and none for logs, so the request above
  // fails on the signal, while this one gets past it and fails on the Layer.
  EXPECT_EQ(problem(ask("POST", "/api/v1/connections/cloud/grafana-cloud/export",
                        R"({"layer_path":"layers/none.toml","signal":"metrics"})")),
            "422 grafana.layer no such Layer");

  auto writer = taldctl({"-o", "json", "connection", "cloud-export", "cloud", "layers/web.toml",
                         "metrics", "--measurement", "mem", "--measurement", "cpu"});
  ASSERT_EQ(writer.status, 0) << writer.err << writer.out;
  const auto drafted = json::parse(writer.out);
  // The Secret does not exist yet, so the export stops after drafting it. A Route would have
  // nothing to refer to, hence the reply has none.
  EXPECT_EQ(drafted.at("step"), "writer");
  EXPECT_EQ(drafted.at("secret"), SECRET);
  EXPECT_FALSE(drafted.as_object().contains("route"));
  auto first_files = change_set_files(1);
  // The first draft is CS-1 with a single file, so the refused requests before it left no change
  // set behind.
  ASSERT_EQ(first_files.size(), 1u);
  const std::string secret_text = first_files[std::string("secrets/") + SECRET + ".toml"];
  EXPECT_NE(secret_text.find("connection = \"cloud\""), std::string::npos) << secret_text;
  // Asking again while CS-1 is open must not draft the same Secret twice; the reply names the
  // change set to merge first.
  EXPECT_EQ(problem(ask("POST", "/api/v1/connections/cloud/grafana-cloud/export",
                        R"({"layer_path":"layers/web.toml","signal":"metrics"})")),
            fmt::format("409 grafana.writer_pending merge CS-1, which adds {}, first", SECRET));

  // Merged, the connection's run fills the Secret; the next export drafts
  // the Route and attaches it to the Layer.
  ASSERT_NO_FATAL_FAILURE(merge_existing(1, approver));
  // The connection has not run before in this test, so the first run to appear is the one queued
  // by the merge.
  const auto filled = wait_for_run(id, 0);
  ASSERT_FALSE(filled.is_null()) << server_->output();
  EXPECT_EQ(filled.at("state"), "applied") << filled;
  EXPECT_EQ(written(filled), 1u);

  // The same command as before. Which step it takes depends on the Secret, which by now is merged
  // and filled.
  auto route = taldctl({"-o", "json", "connection", "cloud-export", "cloud", "layers/web.toml",
                        "metrics", "--measurement", "mem", "--measurement", "cpu"});
  ASSERT_EQ(route.status, 0) << route.err << route.out;
  const auto exported = json::parse(route.out);
  EXPECT_EQ(exported.at("step"), "export");
  EXPECT_EQ(exported.at("route"), "grafana-web-metrics");
  auto second_files = change_set_files(2);
  // The Route and the edited Layer come in one change set, so they are merged together and the
  // Layer does not name a Route that is missing.
  ASSERT_EQ(second_files.size(), 2u);
  const std::string route_text = second_files["routes/grafana-web-metrics.toml"];
  EXPECT_NE(route_text.find("outputs.http"), std::string::npos) << route_text;
  EXPECT_NE(route_text.find("taldrin_use"), std::string::npos) << route_text;
  EXPECT_NE(second_files["layers/web.toml"].find("grafana-web-metrics"), std::string::npos)
      << second_files["layers/web.toml"];
  // Two exports drafted something. The three refused requests are not counted.
  EXPECT_EQ(audit_count("connection.grafana_export"), 2);
  expect_no_token_leaked();
}

TEST_F(GrafanaCloudProvisioning, AWriterThatFailsIsResumedAndTheOthersGoOn) {
  const std::string id = create_managed("cloud");
  ASSERT_FALSE(id.empty());
  // The management generation first, so that the failure below meets the
  // first writer.
  ASSERT_EQ(run(id).at("state"), "applied");
  // Two Secrets on one connection, so that one can fail while the other goes on. The failure is
  // armed after the management credential exists and therefore meets the first request for a
  // writer, that of grafana_a_metrics.
  write_spec_files(*pool_, tenant_,
                   {{"secrets/a.toml", writer_secret("grafana_a_metrics", "cloud")},
                    {"secrets/b.toml", writer_secret("grafana_b_metrics", "cloud")}});
  const auto policies_before = cloud_.count("POST", "/api/v1/accesspolicies");
  cloud_.fail_after("POST", "/api/v1/accesspolicies");
  const auto broken = run(id);
  // The run as a whole applies although one writer failed; the failure is found in the results of
  // the single Secret. Callers must not take "applied" to mean that everything was written.
  EXPECT_EQ(broken.at("state"), "applied") << broken;
  EXPECT_EQ(written(broken), 1u);
  const auto first = results(broken);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first[0].starts_with("grafana_a_metrics failed ")) << first[0];
  EXPECT_EQ(first[1], "grafana_b_metrics written");

  // A pending credential too close to its expiry is refused, and kept.
  auto aged = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
    // The failed writer left the one pending row, so the condition on the state reaches it alone.
    // With 30 minutes left it is too late to finish, and the run has to report that without
    // dropping the row.
    return tx.execute(
        "UPDATE grafana_cloud_resource SET expires_at = now() + interval '30 minutes' "
        "WHERE tenant_id = $1 AND state = 'pending'",
        tenant_);
  });
  ASSERT_TRUE(aged) << aged.error().message;
  EXPECT_EQ(results(run(id)),
            (std::vector<std::string>{"grafana_a_metrics failed Pending credential has reached "
                                      "its expiry; retire it before retrying",
                                      "grafana_b_metrics unchanged"}));
  // Puts the expiry back to a distant date, so the refusal before can have come from the time left
  // and from nothing else.
  auto restored = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
    return tx.execute(
        "UPDATE grafana_cloud_resource SET expires_at = now() + interval '29 days' "
        "WHERE tenant_id = $1 AND state = 'pending'",
        tenant_);
  });
  ASSERT_TRUE(restored) << restored.error().message;

  // The next run finishes the same generation with the policy it found.
  EXPECT_EQ(results(run(id)), (std::vector<std::string>{"grafana_a_metrics written",
                                                        "grafana_b_metrics unchanged"}));
  // One policy for each writer over three runs: that of grafana_a_metrics was made just before the
  // failure, and neither of the later runs made another.
  EXPECT_EQ(cloud_.count("POST", "/api/v1/accesspolicies"), policies_before + 2);
  // The two writers read alike because the text leaves out the Secret's name; they are separate
  // rows of the same signal, and both are in generation 0.
  EXPECT_EQ(resources(id), (std::vector<std::string>{"management 0 ready current",
                                                     "metrics 0 ready v1", "metrics 0 ready v1"}));
  expect_no_token_leaked();
}

}  // namespace
}  // namespace td::taldrin
