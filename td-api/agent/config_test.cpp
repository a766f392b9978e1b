/*
 * Exercises the Logstash pipeline download over HTTP against an in-process agent application and a
 * real tenant database. A test stores a value for secret `db`, seeds an approved agent whose
 * desired artifact is PIPELINE, fetches with the agent's token, and then compares the reply with
 * what the database recorded as served. The secret must be stored before the fetch, because the
 * artifact refers to db version 1. The last test bypasses HTTP and drives the loading coroutine
 * itself, to control the wait.
 */
#include "td-api/agent/config.hpp"

#include <future>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "td-api/agent/body_gate.hpp"
#include "td-api/agent/credentials.hpp"
#include "td-lscl/parse.hpp"
#include "td-secrets/sealed.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/secrets.hpp"
#include "testing/seeded_agent.hpp"
#include "testing/tenant_app.hpp"

namespace td::api::agent {
namespace {

using core::Uuid;

// Carries placeholders for the token, the artifact hash and a secret. The secret's name and
// version must agree with what `secret` stores and with the reference list given to
// insert_artifact, `db@v1`.
constexpr std::string_view PIPELINE =
    "input { beats { port => 5044 } }\n"
    "output { http { url => \"https://sink\" headers => { \"Authorization\" => \"Bearer "
    "@{taldrin/token}\" \"X-Artifact\" => \"@{taldrin/artifact}\" } password => "
    "\"@{taldrin:db@v1}\" } }\n";

// The Logstash pipeline download through the agent application, as
// Logstash's remote loader sends it: a bare GET with the token in the path.
class LogstashPipeline : public td::testing::TenantAppTest {
 protected:
  // The spec only declares secret `db`; its value is stored later, through `secret`, by the tests
  // that need one.
  void SetUp() override {
    TenantAppTest::SetUp();
    start_tenant();
    write_spec({{"secrets/db.toml", td::testing::secret_toml("db")}});
    agents_.emplace(td::testing::served_agent_app(state_),
                    agent_body_policy(state_->agent_body_gate));
  }

  // Runs `body` in a transaction scoped to the tenant and throws on a store error, so a broken
  // fixture stops the test at once instead of failing a later expectation.
  template <class F>
  auto in_tx(F&& body) {
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant_), body);
    if (!r) throw std::runtime_error(r.error().message);
    return std::move(*r);
  }

  // Seals first, because the version row needs the sealed value's id. Both steps name db and
  // version 1, so a second call in one test would target the same version again.
  void secret(std::string_view text) {
    in_tx([&](store::Tx& tx) -> store::StoreResult<bool> {
      auto id = secrets::seal_tenant_value(
          tx, *keys_, tenant_, format_secret_value_owner("db", 1),
          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      if (!id) throw std::runtime_error(id.error().text());
      auto row = store::insert_written_secret_version(tx, tenant_, "db", 1, *id, std::nullopt,
                                                      std::nullopt);
      if (!row) return store::store_fail(std::move(row.error()));
      return true;
    });
  }

  struct Enrolled {
    store::AgentInstance agent;
    std::string token;
    core::Bytes artifact;
  };

  // An approved Logstash agent with the pipeline as its desired artifact.
  Enrolled logstash_agent(bool with_artifact = true) {
    Enrolled e;
    e.agent = in_tx([&](store::Tx& tx) -> store::StoreResult<store::AgentInstance> {
      auto seeded =
          td::testing::seed_approved_agent(tx, tenant_, core::AgentKind::logstash,
                                           "ls-" + Uuid::v7().to_string(), Uuid::v7().to_string());
      if (!seeded) return store::store_fail(std::move(seeded.error()));
      e.token = seeded->credential;
      auto agent = std::move(seeded->row);
      // The row was taken before the update below, so `e.agent` does not show the desired
      // artifact; tests use its id and take the hash from `e.artifact`.
      if (with_artifact) {
        auto digest =
            store::insert_artifact(tx, tenant_, core::AgentKind::logstash, PIPELINE, {"db@v1"});
        if (!digest) return store::store_fail(std::move(digest.error()));
        e.artifact.assign(digest->begin(), digest->end());
        if (auto r = tx.execute("UPDATE agent_instance SET desired_artifact = $2 WHERE id = $1",
                                agent.id, e.artifact);
            !r)
          return store::store_fail(std::move(r.error()));
      }
      return agent;
    });
    return e;
  }

  td::testing::HttpReply fetch(const std::string& token) {
    return td::testing::http_fetch(agents_->url("/agent/v1/logstash/" + token + "/pipeline.conf"));
  }

  // Gives the served hash and the delivery count as one string: `none 0` before any serve, the
  // hash and `1` after an agent with one secret was served. The coalesce is needed because
  // concatenating NULL in SQL makes the whole string NULL.
  std::string served(const Enrolled& e) {
    return in_tx([&](store::Tx& tx) {
      return tx.query_value<std::string>(
          "SELECT coalesce(encode(served_artifact, 'hex'), 'none') || ' ' || "
          "(SELECT count(*) FROM secret_delivery WHERE agent_instance_id = $1) "
          "FROM agent_instance WHERE id = $1",
          e.agent.id);
    });
  }

  std::optional<td::testing::InProcessServer> agents_;
};

TEST_F(LogstashPipeline, TheFilledPipelineIsServedAndRecordedOnce) {
  secret("s3cret \"quoted\"");
  auto e = logstash_agent();
  const std::string hash = core::hex_encode(e.artifact);
  auto first = fetch(e.token);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(first.header("cache-control"), "no-store");
  EXPECT_EQ(first.header("etag"), "");
  EXPECT_NE(first.body.find("Bearer " + e.token + "\""), std::string::npos) << first.body;
  EXPECT_NE(first.body.find("\"X-Artifact\" => \"" + hash + "\""), std::string::npos);
  EXPECT_NE(first.body.find(R"(password => "s3cret \"quoted\"")"), std::string::npos) << first.body;
  EXPECT_EQ(first.body.find("@{taldrin"), std::string::npos);
  EXPECT_EQ(served(e), hash + " 1");

  // This fetch finds the artifact already served, so an unchanged count shows that a delivery is
  // recorded on the first serve only.
  auto second = fetch(e.token);
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(served(e), hash + " 1");  // nothing new recorded
}

// A value with quotes, backslashes and line breaks reads back from the
// served pipeline as that one value, as Logstash reads it with escapes on.
TEST_F(LogstashPipeline, HostileSecretValuesStayInsideTheirString) {
  // Holds a quote, a backslash and a real line break, then text that would close the plugin and
  // its section and open a second output if it escaped its string. Contained, it leaves two
  // sections, input and output, with one plugin in the output.
  const std::string hostile = "pa\"ss\\word\nline2\" } } output { stdout { codec => \"x";
  secret(hostile);
  auto e = logstash_agent();
  auto reply = fetch(e.token);
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto parsed = lscl::parse_ls_config(reply.body, true);
  ASSERT_TRUE(parsed.has_value()) << reply.body;
  ASSERT_EQ(parsed->sections.size(), 2u) << reply.body;
  const auto& output = parsed->sections[1];
  ASSERT_EQ(output.items.size(), 1u) << reply.body;
  const auto& http = std::get<lscl::LsPlugin>(output.items[0].node);
  const auto* password = lscl::find_unique_attribute(http, "password");
  ASSERT_NE(password, nullptr) << reply.body;
  // Decoding must give back the original bytes, so quoting has to be lossless and not merely
  // contained.
  EXPECT_EQ(lscl::ls_string_value(std::get<lscl::LsString>(password->node), true), hostile);
}

TEST_F(LogstashPipeline, RefusalsRecordNothing) {
  // The literal stands for a value ending in one backslash, which only the last case reports; the
  // others are refused with 401 or 403.
  secret("ends with \\");
  struct Case {
    const char* name;
    std::string setup;  // SQL on the agent ($1)
    bool token_known = true;
    long status;
    std::string code;
    std::string detail;
  };
  const Case cases[] = {
      {"unknown token", "", false, 401, "auth.unauthenticated", "missing or invalid credentials"},
      {"pending approval", "UPDATE agent_instance SET approved_at = NULL WHERE id = $1", true, 403,
       "authz.denied", "pending approval or quarantined"},
      {"quarantined before any serve",
       "UPDATE agent_instance SET quarantined_at = now(), quarantine_reason = 'q' WHERE id = $1",
       true, 403, "authz.denied", "pending approval or quarantined"},
      {"a value no Logstash string can hold", "", true, 503, "config.secret_unavailable",
       "secret db@v1 ends in a backslash, which a Logstash config cannot hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new agent for each case, because the setup SQL changes its row and the closing check
    // expects a record with nothing served.
    auto e = logstash_agent();
    if (!c.setup.empty()) sql(c.setup, e.agent.id);
    // The unknown token is generated for the same agent kind, so it differs from the known one in
    // not being enrolled, not in its kind.
    auto reply =
        fetch(c.token_known ? e.token : generate_agent_credential(core::AgentKind::logstash));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_NE(reply.body.find("\"code\":\"" + c.code + "\""), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("\"detail\":\"" + c.detail + "\""), std::string::npos) << reply.body;
    EXPECT_EQ(served(e), "none 0");
  }
}

// Quarantine withholds every secret value: an agent whose pipeline takes
// one is refused with the text of a secret it may not receive, and keeps
// what it was served.
TEST_F(LogstashPipeline, AQuarantinedAgentGetsNoSecretValueAndKeepsWhatItWasServed) {
  secret("s3cret");
  auto e = logstash_agent();
  ASSERT_EQ(fetch(e.token).status, 200);
  const std::string before = served(e);
  sql("UPDATE agent_instance SET quarantined_at = now(), quarantine_reason = 'q' WHERE id = $1",
      e.agent.id);
  // This agent has a served artifact, so it does not get the 403 of one quarantined before any
  // serve: the request goes on to the secret, which is withheld, and ends in 503.
  auto reply = fetch(e.token);
  EXPECT_EQ(reply.status, 503);
  EXPECT_NE(reply.body.find(
                R"("code":"config.secret_unavailable","detail":"secret db@v1 is not deliverable to )"
                R"(this agent")"),
            std::string::npos)
      << reply.body;
  EXPECT_EQ(served(e), before);

  // Clearing the quarantine is enough to be served again; the approval was never withdrawn.
  sql("UPDATE agent_instance SET quarantined_at = NULL, quarantine_reason = NULL WHERE id = $1",
      e.agent.id);
  EXPECT_EQ(fetch(e.token).status, 200);
}

// Calls the coroutine with a wait of zero, where the handler would use its default of 15 seconds.
// The filler returns any text unchanged, so the expected error cannot come from filling.
TEST_F(LogstashPipeline, NothingRenderedAfterTheWaitIsNotAnError) {
  auto e = logstash_agent(/*with_artifact=*/false);
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(
      io,
      load_agent_config(state_, e.agent, false, std::chrono::seconds(0),
                        [](std::string_view text, std::string_view, const auto&) {
                          return td::Result<std::string, std::string>(std::string(text));
                        }),
      boost::asio::use_future);
  // run() returns once the coroutine has finished, so get() finds its result ready; the other way
  // round, get() would block with nothing driving the context.
  io.run();
  auto text = done.get();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().status, 503);
  EXPECT_EQ(text.error().code, "config.not_rendered");
}

}  // namespace
}  // namespace td::api::agent
