/*
 * Exercises the secrets endpoint through the application's HTTP calls and checks the body, the
 * status and the rows in secret_delivery. The fixture declares three secrets and seals a value for
 * each. A test then creates an agent, points its artifacts at some of them and fetches with a
 * credential.
 */
#include "td-api/agent/telegraf/secrets.hpp"

#include <gtest/gtest.h>

#include "td-api/agent/delivery.hpp"
#include "td-secrets/sealed.hpp"
#include "td-store/secrets.hpp"
#include "testing/telegraf_app.hpp"

namespace td::api::agent::telegraf {
namespace {

using namespace td::testing;

// The secret store of rendered configurations, as Telegraf's HTTP secret
// store asks it: a GET with the agent's credential.
class TelegrafSecrets : public TelegrafAppTest {
 protected:
  void SetUp() override {
    TelegrafAppTest::SetUp();
    // db and api use the shared helper's spec, while vault is granted only to hosts labelled role
    // = vault.
    write_spec(
        {{"secrets/db.toml", td::testing::secret_toml("db")},
         {"secrets/api.toml", td::testing::secret_toml("api")},
         {"secrets/vault.toml",
          "apiVersion = \"v1\"\nkind = \"Secret\"\n\n[metadata]\nname = \"vault\"\n"
          "owner = \"admins\"\n\n[spec]\ngrant = { matchLabels = { role = \"vault\" } }\n"}});
    // vault gets a value too, so its absence from an answer is due to its grant and not to a
    // missing version.
    for (const auto& [name, text] :
         {std::pair{"db", "s3cret \"q\""}, std::pair{"api", "k-1"}, std::pair{"vault", "never"}})
      seal(name, text);
  }

  // Writes version 1 for the given name, the version that the @v1 references in the artifacts ask
  // for. The sealed owner and the row have to name the same secret and version.
  void seal(const std::string& name, std::string_view text) {
    in_tx([&](store::Tx& tx) -> store::StoreResult<bool> {
      auto id = secrets::seal_tenant_value(
          tx, *keys_, tenant_, format_secret_value_owner(name, 1),
          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      if (!id) throw std::runtime_error(id.error().text());
      auto row = store::insert_written_secret_version(tx, tenant_, name, 1, *id, std::nullopt,
                                                      std::nullopt);
      if (!row) return store::store_fail(std::move(row.error()));
      return true;
    });
  }

  td::testing::HttpReply fetch(const std::string& credential) {
    return call("GET", "/agent/v1/telegraf/secrets", {bearer(credential), TELEGRAF_AGENT});
  }

  // Flattens the delivery table into one comparable string, such as "api@1 secretstore low",
  // ordered by name and then id. string_agg gives NULL over no rows, so coalesce turns that into
  // an empty string.
  std::string deliveries() {
    return value<std::string>(
        "SELECT coalesce(string_agg(secret_name || '@' || version || ' ' || channel || ' ' || "
        "assurance::text, ',' ORDER BY secret_name, id), '') FROM secret_delivery");
  }
};

TEST_F(TelegrafSecrets, OnlyTheReferencedSecretsThisAgentMayReceive) {
  const auto agent = telegraf_agent();
  // The desired artifact lists vault, which this agent may not receive, and db is in both
  // artifacts, so the answer should hold api and db once each.
  const auto desired = artifact("[agent]\n# d\n", {"db@v1", "vault@v1", "api@v1"});
  const auto applied = artifact("[agent]\n# a\n", {"db@v1"});
  sql("UPDATE agent_instance SET desired_artifact = $2, applied_artifact = $3 WHERE id = $1",
      agent.id, desired, applied);
  auto reply = fetch(agent.credential);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.body, R"({"api":"k-1","db":"s3cret \"q\""})");
  EXPECT_EQ(deliveries(), "api@1 secretstore low,db@1 secretstore low");
  // Each call records its deliveries.
  ASSERT_EQ(fetch(agent.credential).status, 200);
  // Two calls with two delivered secrets each make 4 rows; the withheld vault adds none.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM secret_delivery"), 4);
}

TEST_F(TelegrafSecrets, NothingReferencedIsAnEmptyObject) {
  const auto agent = telegraf_agent();
  // The artifact is recorded without references, so the agent has a configuration but no names to
  // ask for. That is a normal 200 and not an error.
  sql("UPDATE agent_instance SET desired_artifact = $2 WHERE id = $1", agent.id,
      artifact("[agent]\n"));
  auto reply = fetch(agent.credential);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{}");
}

TEST_F(TelegrafSecrets, RefusalsRecordNothing) {
  const auto desired = artifact("[agent]\n# d\n", {"db@v1"});
  const auto cls = class_token();
  // setup is an SQL fragment for the SET list, empty for no change. Without a credential the case
  // uses the agent's own.
  struct Case {
    const char* name;
    std::string setup;  // on the agent ($1), its artifact $2
    std::optional<std::string> credential;
    long status;
    std::string problem;
  };
  // The first two cases present a valid credential and are stopped by the handler's approval
  // check, hence 403. The others fail authentication before that check, hence 401.
  const Case cases[] = {
      {"pending approval",
       "approved_at = NULL",
       {},
       403,
       "authz.denied: pending approval or quarantined"},
      {"quarantined",
       "quarantined_at = now(), quarantine_reason = 'q'",
       {},
       403,
       "authz.denied: pending approval or quarantined"},
      {"class token", "", cls.text, 401, "auth.unauthenticated: missing or invalid credentials"},
      {"unknown credential", "", generate_agent_credential(core::AgentKind::telegraf), 401,
       "auth.unauthenticated: missing or invalid credentials"},
      {"another kind's credential", "", generate_agent_credential(core::AgentKind::vector), 401,
       "auth.unauthenticated: missing or invalid credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new agent, so the state set by one does not carry into the next.
    const auto agent = telegraf_agent();
    // The fragment is joined with a comma: "approved_at = NULL" gives "SET desired_artifact = $2,
    // approved_at = NULL WHERE id = $1".
    sql("UPDATE agent_instance SET desired_artifact = $2" +
            (c.setup.empty() ? std::string() : ", " + c.setup) + " WHERE id = $1",
        agent.id, desired);
    auto reply = fetch(c.credential.value_or(agent.credential));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(problem(reply), c.problem);
  }
  // Checked once after the loop, since a row left by any case would show here. The agents do
  // reference db, so the empty result comes from the refusals and not from having nothing to
  // deliver.
  EXPECT_EQ(deliveries(), "");
}

}  // namespace
}  // namespace td::api::agent::telegraf
