// A policy change hands the agent its policy with the Secrets it may
// receive filled in; deliveries are recorded only for a policy that was
// handed out.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "td-api/agent/credentials.hpp"
#include "td-api/agent/delivery.hpp"
#include "td-secrets/sealed.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/elastic_actions.hpp"
#include "td-store/secrets.hpp"
#include "testing/tenant_app.hpp"

namespace td::api::agent::fleet {
namespace {

using core::Uuid;

// Each test starts with a tenant that has one Secret, `db` at version 1 with the value "s3cret",
// and one agent enrolled over HTTP. A test then queues a policy change directly in the store and
// checks in as that agent, so the reply passes through the real route.
class FleetPolicySecrets : public td::testing::TenantAppTest {
 protected:
  template <class F>
  auto in_tx(F&& body) {
    // Runs the body in a transaction scoped to the test's tenant. A store error becomes an
    // exception, so callers use the value without unwrapping it.
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant_), body);
    if (!r) throw std::runtime_error(r.error().message);
    return std::move(*r);
  }

  // The order matters: the tenant must exist before the Secret's spec, its value and the
  // enrollment token, and the server must be up before the enrollment is posted.
  void SetUp() override {
    TenantAppTest::SetUp();
    start_tenant();
    agents_.emplace(td::testing::served_agent_app(state_));
    write_spec({{"secrets/db.toml",
                 "apiVersion = \"v1\"\nkind = \"Secret\"\n\n[metadata]\nname = \"db\"\n"
                 "owner = \"admins\"\n\n[spec]\ngrant = {}\n"}});
    in_tx([&](store::Tx& tx) -> store::StoreResult<bool> {
      const std::string text = "s3cret";
      // The owner text is built from the Secret's name and version. The same pair, "db" and 1,
      // goes into the version row below, so change both together.
      auto id = secrets::seal_tenant_value(
          tx, *keys_, tenant_, format_secret_value_owner("db", 1),
          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      if (!id) throw std::runtime_error(id.error().text());
      auto row = store::insert_written_secret_version(tx, tenant_, "db", 1, *id, std::nullopt,
                                                      std::nullopt);
      if (!row) return store::store_fail(std::move(row.error()));
      return true;
    });
    const std::string token = generate_enrollment_token();
    // Only the digest of the token is stored; the clear text is kept for the enrollment request
    // below.
    sql("INSERT INTO enrollment_token (id, tenant_id, name, agent_kind, token_prefix, token_hash) "
        "VALUES ($1, $2, 'fleet', 'elastic-agent', 'tdn_', $3)",
        Uuid::v7(), tenant_, credential_digest(token));
    auto reply = post("/api/fleet/agents/enroll",
                      R"({"type":"PERMANENT","metadata":{"local":{"host":{"hostname":"web-1"}}}})",
                      "ApiKey " + token);
    // Throws with the reply's body, so no test goes on with an empty agent id or key.
    if (reply.status != 200) throw std::runtime_error(reply.body);
    auto item = boost::json::parse(reply.body).at("item");
    agent_id_ = std::string(item.at("id").as_string());
    key_ = std::string(item.at("access_api_key").as_string());
    // The enrollment answer carries the instance's own id as `access_api_key_id`. The SQL below
    // needs this one, while the check-in path uses `agent_id_`.
    instance_ = *Uuid::parse(item.at("access_api_key_id").as_string());
  }

  td::testing::HttpReply post(std::string_view path, std::string body, std::string auth) {
    return td::testing::http_fetch(
        agents_->url(path),
        {.method = "POST",
         .headers = {"Content-Type: application/json", "Authorization: " + auth},
         .body = std::move(body)});
  }

  // A policy change of an artifact that is also the agent's desired one.
  Uuid policy_change(std::string_view content, std::vector<std::string> refs) {
    // Stores the artifact, makes it the desired one and queues the action in a single transaction,
    // then returns the action's id. The digest from the first step ties the three together.
    return in_tx([&](store::Tx& tx) -> store::StoreResult<Uuid> {
      auto digest =
          store::insert_artifact(tx, tenant_, core::AgentKind::elastic_agent, content, refs);
      if (!digest) return std::unexpected(digest.error());
      const core::Bytes hash(digest->begin(), digest->end());
      auto set = tx.execute("UPDATE agent_instance SET desired_artifact = $2 WHERE id = $1",
                            instance_, hash);
      if (!set) return store::store_fail(std::move(set.error()));
      return store::insert_policy_change_action(tx, tenant_, instance_, hash);
    });
  }

  // Counts this agent's rows for the policy channel only.
  std::int64_t deliveries() {
    return in_tx([&](store::Tx& tx) {
      return tx.query_value<std::int64_t>(
          "SELECT count(*) FROM secret_delivery WHERE agent_instance_id = $1 AND channel = "
          "'policy'",
          instance_);
    });
  }

  // Optional because the server is created in `SetUp`, after the tenant has been started.
  std::optional<td::testing::InProcessServer> agents_;
  std::string agent_id_, key_;
  Uuid instance_;
};

// The whole object {"$taldrin_secret":"db@v1"} must be replaced by the plain text "s3cret", and
// one reference handed out must leave one delivery row.
TEST_F(FleetPolicySecrets, AreFilledInAndRecordedForADeliveredPolicy) {
  const Uuid change = policy_change(
      R"({"outputs":{"default":{"type":"elasticsearch","api_key":{"$taldrin_secret":"db@v1"}}},)"
      R"("inputs":[]})",
      {"db@v1"});
  auto reply = post("/api/fleet/agents/" + agent_id_ + "/checkin", R"({"poll_timeout":"5s"})",
                    "ApiKey " + key_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto actions = boost::json::parse(reply.body).at("actions").as_array();
  ASSERT_EQ(actions.size(), 1u) << reply.body;
  EXPECT_EQ(actions[0].at("id"), boost::json::value(change.to_string()));
  EXPECT_EQ(actions[0].at("data").at("policy").at("outputs").at("default").at("api_key"), "s3cret");
  EXPECT_EQ(deliveries(), 1);
}

// One of the two references cannot be resolved, and that holds back the whole policy: the check-in
// still answers 200 but carries no action, and the reason is kept on the action's row.
TEST_F(FleetPolicySecrets, AreNotRecordedForAPolicyThatDoesNotRender) {
  // "gone" is no Secret of the tenant: the policy cannot be completed.
  const Uuid change =
      policy_change(R"({"outputs":{"default":{"api_key":{"$taldrin_secret":"db@v1"},)"
                    R"("password":{"$taldrin_secret":"gone@v1"}}}})",
                    {"db@v1", "gone@v1"});
  auto reply = post("/api/fleet/agents/" + agent_id_ + "/checkin", R"({"poll_timeout":"5s"})",
                    "ApiKey " + key_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(boost::json::parse(reply.body).at("actions").as_array().empty());
  EXPECT_EQ(in_tx([&](store::Tx& tx) {
              return tx.query_value<std::string>("SELECT ack_error FROM agent_action WHERE id = $1",
                                                 change);
            }),
            "not delivered: secret gone not delivered");
  // Zero even though `db@v1` could have been filled in, because the policy holding it was not
  // sent.
  EXPECT_EQ(deliveries(), 0);
}

}  // namespace
}  // namespace td::api::agent::fleet
