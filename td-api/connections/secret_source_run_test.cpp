#include "td-api/connections/secret_source_run.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "td-api/connections/queued_run.hpp"
#include "td-api/state/app_state.hpp"
#include "td-store/connection_admin.hpp"
#include "td-store/operations.hpp"
#include "testing/fake_vault.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/tenant_app.hpp"

namespace td::api::connections {
namespace {

namespace json = boost::json;

// A listener on the change-event channel.
class EventListener {
 public:
  explicit EventListener(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::string message = PQerrorMessage(conn_);
      PQfinish(conn_);
      throw std::runtime_error(message);
    }
    PQclear(PQexec(conn_, "LISTEN td_events"));
  }
  ~EventListener() { PQfinish(conn_); }
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;

  // Everything heard before the payload `marker`; fails the test when it
  // has not come within 10 s.
  std::vector<std::string> until(std::string_view marker) {
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      PQconsumeInput(conn_);
      while (PGnotify* note = PQnotifies(conn_)) {
        std::string payload = note->extra;
        PQfreemem(note);
        if (payload == marker) return out;
        out.push_back(std::move(payload));
      }
      pollfd wait{PQsocket(conn_), POLLIN, 0};
      poll(&wait, 1, 100);
    }
    ADD_FAILURE() << "the marker " << marker << " never came";
    return out;
  }

 private:
  PGconn* conn_;
};

std::string sourced_secret(std::string_view name, std::string_view path) {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Secret\"\n\n[metadata]\nname = \"{}\"\n"
      "owner = \"admins\"\n\n[spec]\ngrant = {{}}\n\n[spec.source]\n"
      "connection = \"vault-main\"\npath = \"{}\"\nkey = \"password\"\n",
      name, path);
}

class SecretSourceRun : public testing::TenantAppTest {
 protected:
  void SetUp() override {
    TenantAppTest::SetUp();
    config_.egress.deny.clear();  // the fake store listens on the loopback
    start_tenant();
    admin_ = tenant_caller("admin");
    vault_.set_approle("role-1", "secret-id-1");
    const json::object body{
        {"name", "vault-main"},
        {"kind", "vault"},
        {"credential", "secret-id-1"},
        {"config",
         json::object{{"url", vault_.address()},
                      {"ca_pem", vault_.ca_pem()},
                      {"auth", json::object{{"method", "approle"}, {"role_id", "role-1"}}},
                      {"prefixes", json::array{json::object{{"team", "admins"},
                                                            {"prefix", "apps"}}}}}}};
    auto made = send("POST", "/api/v1/connections", {admin_.bearer()}, json::serialize(body));
    ASSERT_EQ(made.status, 201) << made.body;
    connection_ = *core::Uuid::parse(json::parse(made.body).at("id").as_string());
  }

  testing::SeededCaller admin_;
  testing::FakeVault vault_;
  core::Uuid connection_;
};

// The new versions' event goes out on the run's own transaction, so that
// versions, run and event become visible together. A trigger deferred to
// the commit of the transaction that stores the run sends "committing":
// an event sent in that transaction comes before it, one sent after the
// commit would come after it.
TEST_F(SecretSourceRun, TheVersionEventIsSentInTheRunsTransaction) {
  testing::admin_exec(db_.name, R"(
    CREATE FUNCTION taldrin.test_committing() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN PERFORM pg_notify('td_events', 'committing'); RETURN NULL; END $$;
    CREATE CONSTRAINT TRIGGER test_committing AFTER INSERT ON taldrin.connection_run
      DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION taldrin.test_committing();)");
  vault_.put_kv("secret", "apps/db", {{"password", "first"}});
  write_spec({{"secrets/db.toml", sourced_secret("db", "apps/db")}});
  EventListener listener(db_.app_conninfo);
  auto kinds = [&] {
    sql("SELECT pg_notify('td_events', 'marker')");
    std::vector<std::string> out;
    for (const auto& payload : listener.until("marker"))
      out.push_back(payload == "committing"
                        ? payload
                        : std::string(json::parse(payload).at("kind").as_string()));
    return out;
  };

  auto run = run_secret_source_connection(*state_, tenant_, connection_, "manual", std::nullopt);
  ASSERT_TRUE(run) << run.error().title;
  EXPECT_EQ(run->effect.at("secrets_written"), 1) << run->effect;
  // What it wrote is in its effect; only a held run keeps a payload.
  EXPECT_FALSE(run->payload);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"connection.run_applied", "secret.version_created",
                                               "committing"}));

  // A run that writes nothing sends no version event.
  auto again = run_secret_source_connection(*state_, tenant_, connection_, "manual", std::nullopt);
  ASSERT_TRUE(again) << again.error().title;
  EXPECT_EQ(again->effect.at("secrets_written"), 0) << again->effect;
  EXPECT_EQ(kinds(), (std::vector<std::string>{"connection.run_applied", "committing"}));
}

// A queued run whose driver fails before it stores a run records nothing:
// the operation's failure carries the error, and the runs and the audit
// trail stay as they were.
TEST_F(SecretSourceRun, AQueuedRunThatFailsBeforeStoringRecordsNothing) {
  // Stored before the settings check read the URL's host.
  sql("UPDATE connection SET config = jsonb_set(config::jsonb, '{url}', to_jsonb($1::text)) "
      "WHERE id = $2",
      std::string("https://v%00.example"), connection_);
  store::ClaimedOperation operation;
  operation.tenant_id = tenant_;
  operation.kind = "connection.run";
  operation.object_id = connection_.to_string();
  operation.params = json::object{{"trigger", "manual"}};
  const auto outcome = run_queued_connection(*state_, operation);
  EXPECT_FALSE(outcome.succeeded);
  EXPECT_EQ(outcome.value.at("code"), "connection.config") << outcome.value;
  auto stored = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
    return store::list_connection_runs_before(tx, tenant_, connection_, std::nullopt, 10);
  });
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_TRUE(stored->empty());
  EXPECT_EQ(outcome.value.at("detail"), "url: invalid domain character") << outcome.value;
  auto events = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
    return tx.query_value<std::string>(
        "SELECT count(*)::text FROM audit_event WHERE action = 'connection.run'");
  });
  ASSERT_TRUE(events) << events.error().message;
  EXPECT_EQ(*events, "0");
}

}  // namespace
}  // namespace td::api::connections
