// The monitors artifact a runner fetches, through the agent application:
// the stored document with the keys the server sets, and nothing recorded
// as served or delivered for a document that cannot be sent.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-api/agent/credentials.hpp"
#include "td-core/encoding.hpp"
#include "td-store/artifacts.hpp"
#include "testing/seeded_agent.hpp"
#include "testing/tenant_app.hpp"

namespace td::api::agent::taldrin_agent {
namespace {

using core::Uuid;

class RunnerConfig : public td::testing::TenantAppTest {
 protected:
  void SetUp() override {
    TenantAppTest::SetUp();
    start_tenant();
    write_spec({{"secrets/db.toml", td::testing::secret_toml("db")}});
    write_secret_value("db", 1, "pw");
    agents_.emplace(td::testing::served_agent_app(state_));
  }

  template <class F>
  auto in_tx(F&& body) {
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant_), body);
    if (!r) throw std::runtime_error(r.error().message);
    return std::move(*r);
  }

  struct Runner {
    store::AgentInstance agent;
    std::string token;
  };

  // An approved runner whose desired artifact is `document`, referencing
  // the Secret db.
  Runner runner(std::string_view document) {
    Runner r;
    r.agent = in_tx([&](store::Tx& tx) -> store::StoreResult<store::AgentInstance> {
      auto seeded = td::testing::seed_approved_agent(
          tx, tenant_, core::AgentKind::taldrin_agent, "pc-" + Uuid::v7().to_string(),
          Uuid::v7().to_string());
      if (!seeded) return store::store_fail(std::move(seeded.error()));
      r.token = seeded->credential;
      auto digest = store::insert_artifact(tx, tenant_, core::AgentKind::taldrin_agent, document,
                                           {"db@v1"});
      if (!digest) return store::store_fail(std::move(digest.error()));
      if (auto set = tx.execute("UPDATE agent_instance SET desired_artifact = $2 WHERE id = $1",
                                seeded->row.id, core::Bytes(digest->begin(), digest->end()));
          !set)
        return store::store_fail(std::move(set.error()));
      return std::move(seeded->row);
    });
    return r;
  }

  td::testing::HttpReply fetch(const Runner& r) {
    return td::testing::http_fetch(agents_->url("/agent/v1/taldrin-agent/config"),
                                   {.headers = {"Authorization: Bearer " + r.token}});
  }

  // "served-artifact-or-none deliveries"
  std::string recorded(const Runner& r) {
    return in_tx([&](store::Tx& tx) {
      return tx.query_value<std::string>(
          "SELECT coalesce(encode(served_artifact, 'hex'), 'none') || ' ' || "
          "(SELECT count(*) FROM secret_delivery WHERE agent_instance_id = $1) "
          "FROM agent_instance WHERE id = $1",
          r.agent.id);
    });
  }

  std::optional<td::testing::InProcessServer> agents_;
};

TEST_F(RunnerConfig, TheDocumentIsServedWithItsSecretsAndRecorded) {
  auto r = runner(R"({"monitors":[],"abi":0,"usage":"@{taldrin:db@v1}"})");
  auto reply = fetch(r);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"monitors":[],"abi":1,"usage":"@{taldrin:db@v1}","revision":null,)"
                        R"("secrets":{"db":"pw"}})");
  const std::string served = in_tx([&](store::Tx& tx) {
    return tx.query_value<std::string>(
        "SELECT encode(desired_artifact, 'hex') FROM agent_instance WHERE id = $1", r.agent.id);
  });
  EXPECT_EQ(reply.header("etag"), "\"" + served + "\"");
  EXPECT_EQ(recorded(r), served + " 1");
}

// A stored document that is not a JSON object cannot be answered: the
// runner is not recorded as served and no secret as delivered to it.
TEST_F(RunnerConfig, NothingIsRecordedForADocumentThatCannotBeSent) {
  for (const std::string_view document : {R"(["@{taldrin:db@v1}"])", "not json", "{} {}"}) {
    SCOPED_TRACE(document);
    auto r = runner(document);
    auto reply = fetch(r);
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_EQ(boost::json::parse(reply.body).at("code"), "internal");
    EXPECT_EQ(recorded(r), "none 0");
  }
}

// Numbers in the stored document reach the runner in their plain form,
// as the document has them.
TEST_F(RunnerConfig, NumbersAreServedInTheirPlainForm) {
  auto r = runner(R"({"monitors":[],"abi":0,"probe":{"a":1.0,"b":2.5,"c":0.1,"d":52.5,"e":7}})");
  auto reply = fetch(r);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"monitors":[],"abi":1,"probe":{"a":1.0,"b":2.5,"c":0.1,"d":52.5,"e":7},)"
                        R"("revision":null,"secrets":{"db":"pw"}})");
}

}  // namespace
}  // namespace td::api::agent::taldrin_agent
