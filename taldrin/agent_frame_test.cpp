// The agent listener of the real `taldrin serve`: Logstash's remote loader
// fetching its pipeline with the credential in the path, and request
// bodies held to their route's limit before the caller is known.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "td-api/agent/credentials.hpp"
#include "td-core/encoding.hpp"
#include "td-store/agents.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/credentials.hpp"
#include "td-store/inventory.hpp"
#include "testing/api_app.hpp"
#include "testing/served_program.hpp"
#include "testing/server_process.hpp"
#include "testing/store_pool.hpp"
#include "testing/taldrin_program.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
using core::Uuid;

// Exercises the agent listener over HTTP against a running server process, with the pool, the
// listener's URL and the process handle coming from the base fixture. The first test writes an
// agent, its credential digest and an artifact straight into the store, fetches the pipeline, then
// reads the agent's row back to compare it with the reply. The second needs no seeded agent,
// because its request has to be turned down on size alone.
class AgentFrame : public ServedProgramTest {};

TEST_F(AgentFrame, LogstashFetchesItsPipelineWithTheTokenInThePath) {
  const std::string token = api::agent::generate_agent_credential(core::AgentKind::logstash);
  core::Bytes hash;
  Uuid agent_id;
  // One transaction writes the agent, its credential and its desired artifact, so the server,
  // already running, cannot see the agent half set up. The order matters: the host id goes into
  // the agent, and the agent id into the credential and the final update.
  auto seeded = store::transact(
      *pool_, store::TxScope::platform(), [&](store::Tx& tx) -> store::StoreResult<bool> {
        auto tenant = tx.query_value<Uuid>("SELECT id FROM tenant WHERE slug = 'acme'");
        if (!tenant) return store::store_fail(std::move(tenant.error()));
        auto host = store::upsert_host(tx, *tenant, "ls-1", core::HostKind::server,
                                       core::HostAvailability::always_on, std::nullopt);
        if (!host) return store::store_fail(std::move(host.error()));
        store::NewAgentInstance n;
        n.host_id = host->id;
        n.kind = core::AgentKind::logstash;
        n.external_id = "ls-1";
        n.pre_approved = true;
        auto agent = store::insert_agent_instance(tx, *tenant, n);
        if (!agent) return store::store_fail(std::move(agent.error()));
        agent_id = agent->id;
        // The store receives only the digest; the plain token stays in this test, which needs it
        // for the path and for the checks on the reply and the log.
        if (auto set =
                store::set_credential_hash(tx, store::CredentialOwner::agent_instance, *tenant,
                                           agent->id, api::agent::credential_digest(token));
            !set)
          return store::store_fail(std::move(set.error()));
        // Both placeholders must be filled in when the pipeline is served: the checks below look
        // for the token and the artifact's hex hash in their place.
        auto digest = store::insert_artifact(
            tx, *tenant, core::AgentKind::logstash,
            "output { http { headers => { \"Authorization\" => \"Bearer @{taldrin/token}\" "
            "\"X-Artifact\" => \"@{taldrin/artifact}\" } } }\n",
            {});
        if (!digest) return store::store_fail(std::move(digest.error()));
        hash.assign(digest->begin(), digest->end());
        auto r = tx.execute("UPDATE agent_instance SET desired_artifact = $2 WHERE id = $1",
                            agent->id, hash);
        if (!r) return store::store_fail(std::move(r.error()));
        return true;
      });
  ASSERT_TRUE(seeded) << seeded.error().message;

  auto reply = http_fetch(agent_url("/agent/v1/logstash/" + token + "/pipeline.conf"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("cache-control"), "no-store");
  // The closing quote is part of the search, so the token must fill the whole rest of the header
  // value.
  EXPECT_NE(reply.body.find("Bearer " + token + "\""), std::string::npos) << reply.body;
  // The served artifact is recorded and named in the text. (The server's
  // own reconciliation may have replaced the stored one by then: both
  // carry the same placeholders.)
  auto served = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
    return tx.query_value<core::Bytes>("SELECT served_artifact FROM agent_instance WHERE id = $1",
                                       agent_id);
  });
  ASSERT_TRUE(served);
  EXPECT_NE(reply.body.find(core::hex_encode(*served)), std::string::npos) << reply.body;

  // A freshly generated credential has the right form but no stored digest, so the 401 comes from
  // its being unknown, not malformed.
  auto unknown = http_fetch(agent_url(
      "/agent/v1/logstash/" + api::agent::generate_agent_credential(core::AgentKind::logstash) +
      "/pipeline.conf"));
  EXPECT_EQ(unknown.status, 401);
  // The credential in the path never reaches the log.
  EXPECT_EQ(server_->output().find(token), std::string::npos);
}

TEST_F(AgentFrame, BodiesReadBeforeAuthenticationKeepToTheirRouteLimit) {
  // The body is 1048577 bytes, one over the limit of 1048576, and the request carries no
  // credential: 413 instead of 401 shows that size is judged first.
  auto big = http_fetch(agent_url("/agent/v1/vector/heartbeat"),
                        {.method = "POST",
                         .headers = {"Content-Type: application/json"},
                         .body = std::string((1 << 20) + 1, ' ')});
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.header("content-type"), "application/problem+json");
  EXPECT_NE(big.body.find(R"("code":"invalid_body")"), std::string::npos) << big.body;
  EXPECT_NE(big.body.find("larger than 1048576 bytes"), std::string::npos) << big.body;
}

}  // namespace
}  // namespace td::taldrin
