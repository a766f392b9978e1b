/*
 * Checks which Secrets an agent is given, and what is recorded about it, against a tenant database
 * holding sealed values. The fixture starts a tenant with four Secret specs; a test then adds
 * versions with value(), makes an agent whose desired artifact references them with agent(), fills
 * in a request and hands it to resolve(). That commits on success, so rows() can read the delivery
 * records in a later transaction. One test goes through the HTTP check-in and config endpoints
 * instead. The tests without the fixture cover the text and selection helpers and need no
 * database.
 */
#include "td-api/agent/delivery.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-secrets/sealed.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/inventory.hpp"
#include "td-store/secrets.hpp"
#include "testing/seeded_agent.hpp"
#include "testing/tenant_app.hpp"

namespace td::api::agent {
namespace {

using core::Uuid;

// The spec text goes in verbatim below [spec], so a caller can pass several keys separated by a
// newline, as the "hsm" Secret does. Neither argument is escaped: a quote in the name would break
// the TOML.
std::string secret_file(std::string_view name, std::string_view spec) {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Secret\"\n\n[metadata]\nname = \"{}\"\nowner = \"admins\"\n\n"
      "[spec]\n{}\n",
      name, spec);
}

class SecretDelivery : public td::testing::TenantAppTest {
 protected:
  void SetUp() override {
    TenantAppTest::SetUp();
    start_tenant();
    // Each Secret stands for one policy: "db" has an empty grant and goes to agents without
    // labels, "web" needs the label env=prod, "hsm" needs high assurance, and "ui" may also go to
    // an untrusted desktop. Tests pick a Secret by the rule they want to hit, so changing a spec
    // here changes their expectations.
    write_spec({
        {"secrets/db.toml", secret_file("db", "grant = {}")},
        {"secrets/web.toml", secret_file("web", "grant = { matchLabels = { env = \"prod\" } }")},
        {"secrets/hsm.toml", secret_file("hsm", "grant = {}\nminAssurance = \"high\"")},
        {"secrets/ui.toml", secret_file("ui", "grant = {}\nallowInUnreviewed = true")},
    });
  }

  // Runs the body in a transaction scoped to the tenant and turns a store error into an exception,
  // so helpers can return plain values and a failed set-up ends the test at once.
  template <class F>
  auto in_tx(F&& body) {
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant_), body);
    if (!r) throw std::runtime_error(r.error().message);
    return std::move(*r);
  }

  // Seals the text and inserts the version row that points to it, in one transaction. A disabled
  // version is inserted first and disabled before the commit, so no other transaction sees it
  // enabled.
  void value(std::string_view name, std::int32_t version, std::string_view text,
             bool disabled = false) {
    in_tx([&](store::Tx& tx) -> store::StoreResult<bool> {
      // The owner text ties the sealed value to its Secret and version, for example "secret/db/3".
      // Opening the value depends on the same text, which is what
      // AValueThatDoesNotOpenFailsTheWholeCall makes use of.
      auto id = secrets::seal_tenant_value(
          tx, *keys_, tenant_, format_secret_value_owner(name, version),
          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      if (!id) throw std::runtime_error(id.error().text());
      auto row = store::insert_written_secret_version(tx, tenant_, name, version, *id, std::nullopt,
                                                      std::nullopt);
      if (!row) return store::store_fail(std::move(row.error()));
      if (disabled) {
        auto n = store::disable_secret_version(tx, tenant_, name, version);
        if (!n) return store::store_fail(std::move(n.error()));
      }
      return true;
    });
  }

  // The references are passed beside the text and not taken from it, so a test can pair any
  // content with any references. The digest is copied into Bytes, the form in which it is later
  // bound as desired_artifact.
  core::Bytes artifact(std::string_view text, std::vector<std::string> refs) {
    auto digest = in_tx([&](store::Tx& tx) {
      return store::insert_artifact(tx, tenant_, core::AgentKind::vector, text, refs);
    });
    return core::Bytes(digest.begin(), digest.end());
  }

  // An approved Vector agent whose desired artifact references `refs`.
  store::AgentInstance agent(std::vector<std::string> refs, std::string_view facts = "{}") {
    // A new UUID in the content gives each agent an artifact text of its own, so the references of
    // one test case do not mix with those of another. The artifact is committed before the
    // transaction below points to it.
    const auto desired = artifact("config " + Uuid::v7().to_string(), std::move(refs));
    return in_tx([&](store::Tx& tx) -> store::StoreResult<store::AgentInstance> {
      auto host =
          store::upsert_host(tx, tenant_, "web-" + Uuid::v7().to_string(), core::HostKind::server,
                             core::HostAvailability::always_on, std::nullopt);
      if (!host) return store::store_fail(std::move(host.error()));
      store::NewAgentInstance n;
      n.host_id = host->id;
      n.kind = core::AgentKind::vector;
      n.external_id = Uuid::v7().to_string();
      // Approval is part of the starting state, so a case that wants an unapproved agent has to
      // clear approved_at itself.
      n.pre_approved = true;
      n.facts = boost::json::parse(facts);
      auto a = store::insert_agent_instance(tx, tenant_, n);
      if (!a) return a;
      if (auto r = tx.execute("UPDATE agent_instance SET desired_artifact = $2 WHERE id = $1",
                              a->id, desired);
          !r)
        return store::store_fail(std::move(r.error()));
      // Read again because the row returned by the insert predates the UPDATE and would lack the
      // desired artifact.
      auto row = store::find_agent_instance_by_id(tx, tenant_, a->id);
      if (!row) return store::store_fail(std::move(row.error()));
      return **row;
    });
  }

  // name=value for each delivered Secret.
  std::string resolve(SecretDeliveryRequest request) {
    // The request is a copy, so the caller can change and reuse its own after this call.
    request.channel = "config";
    auto tx = store::begin_tenant_tx(*pool_, tenant_);
    if (!tx) throw std::runtime_error(tx.error().message);
    auto delivered = resolve_deliverable_secrets(*state_, *tx, request);
    // Returns before the commit, so whatever the call had written is rolled back with the
    // transaction. The text is the status and the code, as in "500 internal".
    if (!delivered) return std::to_string(delivered.error().status) + " " + delivered.error().code;
    if (!tx->commit()) throw std::runtime_error("commit");
    std::string out;
    // Joins the pairs with commas, as in "db=one,web=w". When no Secret is delivered the result is
    // an empty string, which differs from an error text.
    for (const auto& [name, text] : *delivered)
      out += (out.empty() ? "" : ",") + name + "=" + std::string(text.view());
    return out;
  }

  // Lists the agent's committed delivery records in id order, as in "db@5:low". string_agg gives
  // NULL over no rows, so coalesce turns that into the empty string the tests compare with.
  std::string rows(const store::AgentInstance& a) {
    auto list = in_tx([&](store::Tx& tx) {
      return tx.query_value<std::string>(
          "SELECT coalesce(string_agg(secret_name || '@' || version || ':' || assurance::text, ',' "
          "ORDER BY id), '') FROM secret_delivery WHERE agent_instance_id = $1",
          a.id);
    });
    return list;
  }
};

// A requested version that cannot be used is no error. "db" has version 3 disabled and version 5
// enabled, so asking for 3, 0 or 9 gives version 5, and the record names 5 and not the version
// asked for. "web" has just a disabled version and is left out without a record.
TEST_F(SecretDelivery, TheRequestedVersionOrTheNewestEnabledOne) {
  value("db", 3, "three", /*disabled=*/true);
  value("db", 5, "five");
  value("web", 1, "w1", true);
  struct Case {
    const char* name;
    RequestedSecrets requested;
    const char* delivered;
    const char* recorded;
  };
  const Case cases[] = {
      {"disabled version: the newest enabled", {{"db", 3}}, "db=five", "db@5:low"},
      {"version 0", {{"db", 0}}, "db=five", "db@5:low"},
      {"missing version", {{"db", 9}}, "db=five", "db@5:low"},
      {"no enabled version", {{"web", 1}}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The artifact references db@v3 in each case while version 5 is delivered, so a reference
    // counts by the Secret's name and not by its version. A new agent per case keeps rows() free
    // of earlier records.
    auto a = agent({"db@v3", "web@v1"}, R"({"env":"prod"})");
    SecretDeliveryRequest request;
    request.agent = &a;
    request.host_labels = {{"env", "prod"}};
    request.requested = c.requested;
    request.record = true;
    EXPECT_EQ(resolve(request), c.delivered);
    EXPECT_EQ(rows(a), c.recorded);
  }
}

// Each case starts from the "plain" one, which is delivered, and changes what it needs to hit one
// rule. A refusal shows as an empty result with no record, not as an error, so one refused Secret
// does not stop a call.
TEST_F(SecretDelivery, PolicyRefusalsLeaveTheSecretOut) {
  for (const char* name : {"db", "web", "hsm", "ui"}) value(name, 1, std::string(name) + "-1");
  // Needed by the "class instance" case, which finds this token by its mode. Its subquery must
  // give one row, so a second token with mode 'class' would break that case.
  sql("INSERT INTO enrollment_token (id, tenant_id, name, agent_kind, token_prefix, token_hash, "
      "mode) VALUES ($1, $2, 'class', 'telegraf', 'tdn_', '\\x00', 'class')",
      Uuid::v7(), tenant_);
  struct Case {
    const char* name;
    std::string secret;
    std::vector<std::string> refs;  // of the desired artifact
    std::string facts = "{}";
    core::Labels labels;
    bool desktop = false;
    bool high = false;
    bool count_requested = false;
    std::string setup;  // SQL on the agent ($1)
    bool delivered = true;
  };
  // Some cases only make sense in pairs. An untrusted desktop is refused "db" when the Secret is
  // used by a desktop run, yet gets it when it is not; "ui" goes through even on a desktop run. An
  // artifact without references is refused unless the request counts what it asks for as
  // referenced.
  const Case cases[] = {
      {.name = "plain", .secret = "db", .refs = {"db@v1"}},
      {.name = "not referenced by the agent's artifacts",
       .secret = "db",
       .refs = {},
       .delivered = false},
      {.name = "counted as referenced", .secret = "db", .refs = {}, .count_requested = true},
      {.name = "grant matches", .secret = "web", .refs = {"web@v1"}, .labels = {{"env", "prod"}}},
      {.name = "grant does not match",
       .secret = "web",
       .refs = {"web@v1"},
       .labels = {{"env", "dev"}},
       .delivered = false},
      {.name = "low assurance for a high Secret",
       .secret = "hsm",
       .refs = {"hsm@v1"},
       .delivered = false},
      {.name = "high assurance", .secret = "hsm", .refs = {"hsm@v1"}, .high = true},
      {.name = "no longer at the head", .secret = "gone", .refs = {"gone@v1"}, .delivered = false},
      {.name = "quarantined",
       .secret = "db",
       .refs = {"db@v1"},
       .setup =
           "UPDATE agent_instance SET quarantined_at = now(), quarantine_reason = 'x' WHERE id = $1",
       .delivered = false},
      {.name = "class instance",
       .secret = "db",
       .refs = {"db@v1"},
       .setup = "UPDATE agent_instance SET enrollment_token_id = (SELECT id FROM enrollment_token "
                "WHERE mode = 'class') WHERE id = $1",
       .delivered = false},
      {.name = "admin desktop",
       .secret = "db",
       .refs = {"db@v1"},
       .facts = R"({"admin_desktop":true})",
       .delivered = false},
      {.name = "admin desktop by pointer",
       .secret = "db",
       .refs = {"db@v1"},
       .facts = R"({"desktop":{"admin":true}})",
       .delivered = false},
      {.name = "untrusted desktop on a desktop run",
       .secret = "db",
       .refs = {"db@v1"},
       .facts = R"({"explore":{"desktop":true}})",
       .desktop = true,
       .delivered = false},
      {.name = "untrusted desktop, not a desktop run",
       .secret = "db",
       .refs = {"db@v1"},
       .facts = R"({"explore":{"desktop":true}})"},
      // Stored facts that say it no longer explores desktop apps keep the
      // lasting mark.
      {.name = "marked untrusted, no longer exploring",
       .secret = "db",
       .refs = {"db@v1"},
       .facts = R"({"explore":{"sessions":1,"desktop":false},"untrusted_desktop":true})",
       .desktop = true,
       .delivered = false},
      {.name = "untrusted desktop, allowed in unreviewed code",
       .secret = "ui",
       .refs = {"ui@v1"},
       .facts = R"({"untrusted_desktop":true})",
       .desktop = true},
      {.name = "not approved",
       .secret = "db",
       .refs = {"db@v1"},
       .setup = "UPDATE agent_instance SET approved_at = NULL WHERE id = $1",
       .delivered = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = agent(c.refs, c.facts);
    if (!c.setup.empty()) {
      sql(c.setup, a.id);
      // The SQL changed the stored row behind the copy in `a`, and the request points at that
      // copy, so it must be loaded again for the change to count.
      a = in_tx([&](store::Tx& tx) -> store::StoreResult<store::AgentInstance> {
        auto row = store::find_agent_instance_by_id(tx, tenant_, a.id);
        if (!row) return store::store_fail(std::move(row.error()));
        return **row;
      });
    }
    SecretDeliveryRequest request;
    request.agent = &a;
    request.host_labels = c.labels;
    request.requested = {{c.secret, 1}};
    // Naming the Secret here is what marks it as used by a desktop run.
    if (c.desktop) request.desktop_names = {c.secret};
    request.request_assurance_high = c.high;
    request.count_requested_as_referenced = c.count_requested;
    request.record = true;
    // The value of each Secret is its name with "-1", so a delivered "db" reads "db=db-1" and its
    // record "db@1:low".
    EXPECT_EQ(resolve(request), c.delivered ? c.secret + "=" + c.secret + "-1" : "");
    EXPECT_EQ(rows(a), c.delivered ? c.secret + "@1:" + (c.high ? "high" : "low") : "");
  }
}

// A runner that once reported exploring desktop apps keeps an untrusted
// desktop for as long as it stays enrolled: whatever it reports in later
// check-ins, its desktop monitors never get a Secret that is not allowed
// in unreviewed code, and the agent view says untrusted throughout.
TEST_F(SecretDelivery, AnUntrustedDesktopStaysUntrustedThroughLaterCheckIns) {
  value("db", 1, "db-1");
  value("ui", 1, "ui-1");
  td::testing::InProcessServer agents(td::testing::served_agent_app(state_));
  const auto viewer = tenant_caller("viewer");
  // One desktop monitor uses both Secrets, so the two differ only in their policy: "ui" is allowed
  // in unreviewed code and "db" is not.
  const std::string document =
      R"({"monitors":[{"test":{"desktop":{"app":"calc"},"secrets":{"pw":"db@v1","ui":"ui@v1"}}}]})";

  struct Case {
    const char* name;
    std::vector<std::string> explore;  // each check-in's report, "" for none
  };
  const std::string explores = R"({"sessions":1,"desktop":true})";
  const std::string does_not = R"({"sessions":1,"desktop":false})";
  // The mark is checked after each check-in and not just at the end. For the last case the
  // expected values are false, true, true, true.
  const Case cases[] = {
      {"never explores", {does_not, ""}},
      {"explores", {explores}},
      {"explores, then not", {explores, does_not}},
      {"explores, then reports nothing", {explores, ""}},
      {"not, then explores, then not", {does_not, explores, does_not, does_not}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seeded = in_tx([&](store::Tx& tx) -> store::StoreResult<td::testing::SeededAgent> {
      auto made = td::testing::seed_approved_agent(tx, tenant_, core::AgentKind::taldrin_agent,
                                                   "pc-" + Uuid::v7().to_string(),
                                                   Uuid::v7().to_string());
      if (!made) return made;
      auto digest = store::insert_artifact(tx, tenant_, core::AgentKind::taldrin_agent, document,
                                           {"db@v1", "ui@v1"});
      if (!digest) return store::store_fail(std::move(digest.error()));
      if (auto set = tx.execute("UPDATE agent_instance SET desired_artifact = $2 WHERE id = $1",
                                made->row.id, core::Bytes(digest->begin(), digest->end()));
          !set)
        return store::store_fail(std::move(set.error()));
      // made->row was read before the UPDATE and does not show the desired artifact; the test uses
      // only its id and the credential.
      return made;
    });
    const std::string auth = "Authorization: Bearer " + seeded.credential;
    bool untrusted = false;
    for (const auto& explore : c.explore) {
      SCOPED_TRACE(explore);
      // An empty report leaves the "explore" key out altogether, which is a different input from a
      // report that says false.
      const std::string body = R"({"version":"1.4.0","health":"healthy")" +
                               (explore.empty() ? std::string() : ",\"explore\":" + explore) + "}";
      auto checked = td::testing::http_fetch(
          agents.url("/agent/v1/taldrin-agent/checkin"),
          {.method = "POST", .headers = {auth, "Content-Type: application/json"}, .body = body});
      ASSERT_EQ(checked.status, 200) << checked.body;
      // Once set, the flag stays set for the rest of the case, which is the behaviour expected of
      // the server.
      untrusted = untrusted || explore == explores;

      // Fetched after the check-in, so the Secrets served must already reflect the report just
      // sent.
      auto config = td::testing::http_fetch(agents.url("/agent/v1/taldrin-agent/config"),
                                            {.headers = {auth}});
      ASSERT_EQ(config.status, 200) << config.body;
      const auto served = boost::json::parse(config.body).as_object();
      EXPECT_EQ(boost::json::serialize(served.at("secrets")),
                untrusted ? R"({"ui":"ui-1"})" : R"({"db":"db-1","ui":"ui-1"})");

      auto view = get("/api/v1/agents/" + seeded.row.id.to_string(), {viewer.bearer()});
      ASSERT_EQ(view.status, 200) << view.body;
      const auto runner = boost::json::parse(view.body).at("runner").as_object();
      EXPECT_EQ(runner.at("untrusted_desktop"), untrusted);
      // The time is checked by the presence of its key: a runner that was never marked must not
      // have the key at all.
      EXPECT_EQ(runner.contains("untrusted_desktop_since"), untrusted);
    }
  }
}

// A value that cannot be opened is treated unlike a policy refusal: the call fails with 500 and
// delivers nothing, not even "db", which could be opened.
TEST_F(SecretDelivery, AValueThatDoesNotOpenFailsTheWholeCall) {
  value("db", 1, "one");
  value("web", 1, "w");
  // Opening version 1 of "web" expects the owner "secret/web/1", so the changed owner makes the
  // stored value fail to open while its version row stays valid.
  sql("UPDATE sealed_value SET owner = 'secret/other/1' WHERE id = (SELECT value_id FROM "
      "secret_version WHERE secret_name = 'web')");
  auto a = agent({"db@v1", "web@v1"});
  SecretDeliveryRequest request;
  request.agent = &a;
  request.host_labels = {{"env", "prod"}};
  request.requested = {{"db", 1}, {"web", 1}};
  request.record = true;
  EXPECT_EQ(resolve(request), "500 internal");
  EXPECT_EQ(rows(a), "");  // the first Secret's row went with the transaction
  // Without recording nothing is written even when it works.
  request.requested = {{"db", 1}};
  request.record = false;
  EXPECT_EQ(resolve(request), "db=one");
  EXPECT_EQ(rows(a), "");
}

// Stored references become a map from name to version. "a" appears twice and the later version 2
// wins; "b" has no version mark and "c@vx" no number, so both are dropped; "d@v@v4" splits at the
// last mark into "d@v" and 4.
TEST_F(SecretDelivery, ArtifactReferencesReadTheLastOfEachName) {
  auto hash = artifact("refs", {"a@v1", "b", "c@vx", "a@v2", "d@v@v4", "e@v+3", "f@v-1"});
  auto refs = in_tx([&](store::Tx& tx) {
    return agent::load_artifact_secret_refs(tx, tenant_, std::optional(hash));
  });
  EXPECT_EQ(refs, (RequestedSecrets{{"a", 2}, {"d@v", 4}, {"e", 3}, {"f", -1}}));
  // A digest that matches no artifact gives an empty map and not an error.
  auto none = in_tx([&](store::Tx& tx) {
    return agent::load_artifact_secret_refs(tx, tenant_, std::optional(core::Bytes(32, 1)));
  });
  EXPECT_TRUE(none.empty());
}

// The version must fill the rest of the text as a 32-bit signed number with at most one sign.
// 2147483647 is accepted and 2147483648 is refused rather than wrapped. Spaces, an upper-case V
// and a mark without digits are refused, but an empty name is accepted.
TEST(SecretDeliveryHelpers, ReferenceTextSplitsAtTheLastVersionMark) {
  using Ref = std::optional<std::pair<std::string, std::int32_t>>;
  const std::pair<std::string_view, Ref> cases[] = {
      {"relay_login@v3", Ref({"relay_login", 3})},
      {"relay_login@v+3", Ref({"relay_login", 3})},
      {"relay_login@v-1", Ref({"relay_login", -1})},
      {"a@vb@v2", Ref({"a@vb", 2})},
      {"@v7", Ref({"", 7})},
      {"relay_login@v2147483647", Ref({"relay_login", 2147483647})},
      {"relay_login@v-2147483648", Ref({"relay_login", -2147483648})},
      {"relay_login@v2147483648", std::nullopt},
      {"relay_login@v", std::nullopt},
      {"relay_login@v+", std::nullopt},
      {"relay_login@v-", std::nullopt},
      {"relay_login@v+-3", std::nullopt},
      {"relay_login@v-+3", std::nullopt},
      {"relay_login@v++3", std::nullopt},
      {"relay_login@v 3", std::nullopt},
      {"relay_login@v3 ", std::nullopt},
      {"relay_login@V2", std::nullopt},
      {"relay_login", std::nullopt},
  };
  for (const auto& [text, parsed] : cases) EXPECT_EQ(agent::parse_secret_ref(text), parsed) << text;
}

// Names come only from monitors whose test has a desktop object. The version is cut off, so
// "web_pw@v3" gives "web_pw"; "key" has none and is kept whole; the number 5 is skipped. Content
// that is not wholly valid JSON gives an empty set and does not throw.
TEST(SecretDeliveryHelpers, DesktopSecretNames) {
  struct Case {
    const char* name;
    std::string content;
    std::set<std::string> names;
  };
  const Case cases[] = {
      {"desktop test",
       R"({"monitors":[{"test":{"desktop":{"app":"x"},"secrets":{"pw":"web_pw@v3","n":5,"k":"key"}}}]})",
       {"key", "web_pw"}},
      {"null desktop",
       R"({"monitors":[{"test":{"desktop":null,"secrets":{"pw":"web_pw@v3"}}}]})",
       {}},
      {"no test", R"({"monitors":[{"name":"m"}]})", {}},
      {"monitors not an array", R"({"monitors":{}})", {}},
      {"not JSON", "monitors = []", {}},
      {"trailing text", R"({"monitors":[]} x)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(collect_desktop_secret_names(c.content), c.names);
  }
}

// Quarantine freezes an agent on the artifact it was last served, even when a newer one is
// desired. If it was never served one, it gets none, and the desired artifact is not used in its
// place.
TEST(SecretDeliveryHelpers, ArtifactToServe) {
  const core::Bytes h1(32, 1), h2(32, 2);
  struct Case {
    const char* name;
    bool quarantined;
    std::optional<core::Bytes> desired, served, chosen;
  };
  const Case cases[] = {
      {"quarantined keeps the served", true, h2, h1, h1},
      {"quarantined, never served", true, h2, std::nullopt, std::nullopt},
      {"the desired", false, h2, h1, h2},
      {"no desired: the served", false, std::nullopt, h1, h1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::AgentInstance a;
    // Only the presence of the time marks the agent as quarantined; its value plays no part here.
    if (c.quarantined) a.quarantined_at = core::now();
    a.desired_artifact = c.desired;
    a.served_artifact = c.served;
    EXPECT_EQ(choose_deliverable_artifact(a), c.chosen);
  }
  // This text is bound to stored values, so a change in its format would keep values sealed
  // earlier from being opened. A negative version is written as it is.
  EXPECT_EQ(format_secret_value_owner("db", 7), "secret/db/7");
  EXPECT_EQ(format_secret_value_owner("db", -1), "secret/db/-1");
}

}  // namespace
}  // namespace td::api::agent
