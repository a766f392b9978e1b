/*
 * Runs whole enrollments against a PostgreSQL database and checks the outcome, the rows left
 * behind and whether the issued credential authenticates. The fixture makes one tenant; a test
 * then writes a token row, builds an input and passes both to the enrollment. The token record is
 * a snapshot taken before enrollment, so use counts and revocations are read from or written to
 * the database, not the record. Several tests change rows by SQL between two enrollments to reach
 * states such as an approved instance or an expired certificate.
 */
#include "td-api/agent/enroll.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/json/parse.hpp>

#include "td-api/agent/credentials.hpp"
#include "td-api/agent/enroll_checks.hpp"
#include "td-store/agents_enrollment.hpp"
#include "testing/api_app.hpp"
#include "testing/test_pki.hpp"

namespace td::api::agent {
namespace {

using core::AgentKind;
using core::Uuid;

// The defaults describe a vector token that enrolls directly, needs no approval and has no use
// limit: an empty max_uses is stored as NULL. Tests name only the fields they change.
struct TokenSpec {
  AgentKind kind = AgentKind::vector;
  std::string mode = "enroll";
  bool requires_approval = false;
  std::optional<int> max_uses;
  std::string labels = "{}";
};

class EnrollTest : public td::testing::ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    start();
    tenant_ = make_tenant("acme");
  }

  // Reads a single value in platform scope, so the statement itself has to narrow the rows to a
  // tenant or an id. A database error is thrown and fails the test, instead of passing for a
  // value.
  template <class T, class... A>
  T value(std::string_view statement, const A&... args) {
    auto r = store::transact(*pool_, store::TxScope::platform(),
                             [&](store::Tx& tx) { return tx.query_value<T>(statement, args...); });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }

  // Inserts the row by SQL and reads it back through the store, so the enrollment gets a record of
  // the same form as a stored token. Only the digest of the token text is kept; the text is
  // dropped because the tests hand over the record and never present the token. The id in the name
  // keeps several tokens of the tenant apart.
  store::EnrollmentToken token(const TokenSpec& spec = {}) {
    const Uuid id = Uuid::v7();
    sql("INSERT INTO enrollment_token (id, tenant_id, name, agent_kind, token_prefix, token_hash, "
        "mode, requires_approval, max_uses, labels) VALUES ($1, $2, $3, $4::agent_kind, 'tdn_', "
        "$5, $6, $7, $8, $9::jsonb)",
        id, tenant_, "token-" + id.to_string(), std::string(core::enum_text(spec.kind)),
        credential_digest(generate_enrollment_token()), spec.mode, spec.requires_approval,
        spec.max_uses, spec.labels);
    auto read = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      return store::find_enrollment_token_by_id(tx, tenant_, id);
    });
    // Two layers: the transaction may fail, or it may succeed and find no row.
    if (!read || !*read) throw std::runtime_error("token not read back");
    return **read;
  }

  static EnrollmentInput input(AgentKind kind, std::string host) {
    EnrollmentInput in;
    in.kind = kind;
    in.host_name = std::move(host);
    // Ends up as "1.2.0" on the instance unless a test sets another text.
    in.version_text = "v1.2";
    return in;
  }

  AuthResult<EnrollmentOutcome> enroll(const store::EnrollmentToken& t, const EnrollmentInput& in) {
    return enroll_agent_instance_now(*state_, t, in);
  }

  // Sends the credential through the real request authentication with the identity check required.
  // An instance bound to a certificate therefore passes only if the chain is given too.
  bool authenticates(AgentKind kind, const std::string& credential,
                     std::shared_ptr<http::ClientCertChain> chain = nullptr) {
    http::Request request;
    request.headers.add("authorization", "Bearer " + credential);
    request.client_certs = std::move(chain);
    return authenticate_agent_request_now(*state_, request, kind, IdentityCheck::required)
        .has_value();
  }

  // Asks the database, because the record passed in still holds what was read when the token was
  // made.
  std::int32_t uses(const store::EnrollmentToken& t) {
    return value<std::int32_t>("SELECT uses FROM enrollment_token WHERE id = $1", t.id);
  }
  std::int64_t instances() {
    return value<std::int64_t>("SELECT count(*) FROM agent_instance WHERE tenant_id = $1", tenant_);
  }

  Uuid tenant_;
};

TEST_F(EnrollTest, RefusalsBeforeAnyWriteLeaveTheTokenUnspent) {
  struct Case {
    const char* name;
    TokenSpec token;
    EnrollmentInput in;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"token of another kind",
       {.kind = AgentKind::alloy},
       input(AgentKind::vector, "web-1"),
       401,
       "auth.unauthenticated"},
      {"class token",
       {.kind = AgentKind::telegraf, .mode = "class"},
       input(AgentKind::telegraf, "web-1"),
       401,
       "enroll.class_token"},
      {"connector token without a connector",
       {.mode = "connector"},
       input(AgentKind::vector, "web-1"),
       401,
       "auth.unauthenticated"},
      {"space inside the host name", {}, input(AgentKind::vector, "web 1"), 400, "enroll.hostname"},
      {"empty host name", {}, input(AgentKind::vector, "  "), 400, "enroll.hostname"},
      {"host label the rules refuse",
       {},
       [] {
         auto in = input(AgentKind::vector, "web-1");
         // A well-formed host and token, so the label is the one thing left to refuse.
         in.agent_labels = {{"owner", "someone"}};
         return in;
       }(),
       400,
       "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own token, so a use spent by one case cannot be mistaken for that of
    // another.
    auto t = token(c.token);
    auto outcome = enroll(t, c.in);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().status, c.status);
    EXPECT_EQ(outcome.error().code, c.code);
    EXPECT_EQ(uses(t), 0);
  }
  // Counted once after the loop: a single row left by any of the cases would show here.
  EXPECT_EQ(instances(), 0);
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM host WHERE tenant_id = $1", tenant_), 0);
}

// Follows one enrollment from the token to a working credential. The reported name is trimmed but
// keeps its upper case letter, and the token's label lands on the host.
TEST_F(EnrollTest, ASingleUseTokenEnrollsOneAgentWhoseCredentialWorks) {
  auto t = token({.max_uses = 1, .labels = R"({"team":"web"})"});
  auto first = enroll(t, input(AgentKind::vector, "  Web-1.example  "));
  ASSERT_TRUE(first) << first.error().code;
  EXPECT_FALSE(first->pending_approval);
  EXPECT_TRUE(first->credential.starts_with("tdv_"));
  EXPECT_EQ(first->credential.size(), 56u);
  EXPECT_EQ(first->instance.version, "1.2.0");
  EXPECT_EQ(first->instance.enrollment_token_id, t.id);
  EXPECT_TRUE(authenticates(AgentKind::vector, first->credential));
  EXPECT_EQ(uses(t), 1);
  EXPECT_EQ(value<std::string>("SELECT name FROM host WHERE id = $1", first->instance.host_id),
            "Web-1.example");
  EXPECT_EQ(
      value<std::string>("SELECT labels->>'team' FROM host WHERE id = $1", first->instance.host_id),
      "web");
  // The hashed form keeps the members in their order.
  const auto hashed = value<std::string>(
      "SELECT convert_from(hashed_form, 'UTF8') FROM audit_event WHERE tenant_id = $1 AND "
      "action = 'agent.enroll'",
      tenant_);
  // Compares raw text instead of parsed JSON, so a change in member order fails as well. Without a
  // certificate the assurance is "low", and without a connector that member is null, not left out.
  EXPECT_NE(
      hashed.find(R"("details":{"host":"Web-1.example","kind":"vector","enrollment_token":")" +
                  t.id.to_string() + R"(","assurance":"low","connector":null})"),
      std::string::npos)
      << hashed;

  // The record in t dates from before the first enrollment, so the refusal has to come from the
  // use count in the database.
  auto second = enroll(t, input(AgentKind::vector, "web-2"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "auth.unauthenticated");
  EXPECT_EQ(uses(t), 1);
  EXPECT_EQ(instances(), 1);
}

// Enrollments with one token run side by side; its last uses still go to
// exactly as many agents as it allows, whichever commits first.
TEST_F(EnrollTest, ConcurrentEnrollmentsSpendNoMoreUsesThanTheTokenHas) {
  // Eight agents compete for three uses, so three must succeed and five must be refused.
  auto t = token({.max_uses = 3});
  constexpr int kAgents = 8;
  std::vector<std::thread> threads;
  std::atomic<int> enrolled{0}, refused{0};
  for (int i = 0; i < kAgents; ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below. Each agent has its own host
    // name, so none of them re-enrolls another's instance.
    threads.emplace_back([&, i] {
      auto outcome = enroll(t, input(AgentKind::vector, "web-" + std::to_string(i)));
      if (outcome) ++enrolled;
      else if (outcome.error().code == "auth.unauthenticated") ++refused;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(enrolled.load(), 3);
  EXPECT_EQ(refused.load(), kAgents - 3);
  EXPECT_EQ(uses(t), 3);
  EXPECT_EQ(instances(), 3);
  // Refused enrollments leave no audit event either.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM audit_event WHERE tenant_id = $1 AND "
                                "action = 'agent.enroll'",
                                tenant_),
            3);
}

// Enrollments with one token take turns from the use on: one that waits
// for another's use and then finds the token spent is refused as spent,
// before it meets anything the other wrote.
TEST_F(EnrollTest, AnEnrollmentThatWaitsForTheTokensLastUseIsRefused401) {
  auto t = token({.max_uses = 1});
  // Uses a separate token, so that a host exists for the instance written below while the single
  // use of t is still unspent.
  auto first = enroll(token(), input(AgentKind::vector, "web-0"));
  ASSERT_TRUE(first) << first.error().code;
  // Another enrollment with the token, under way: it has spent the use and
  // written the instance "agent-x", which this one enrolls too.
  auto other = store::begin_tenant_tx(*pool_, tenant_);
  ASSERT_TRUE(other) << other.error().message;
  // Spends the use in a transaction that stays open, which keeps the token row locked until the
  // commit below.
  auto spent = store::consume_enrollment_token_use(*other, t.id);
  ASSERT_TRUE(spent && *spent);
  ASSERT_TRUE(store::insert_agent_instance(*other, tenant_,
                                           {.host_id = first->instance.host_id,
                                            .kind = AgentKind::vector,
                                            .external_id = "agent-x",
                                            .enrollment_token_id = t.id,
                                            .pre_approved = true}));
  auto in = input(AgentKind::vector, "web-1");
  in.instance_id = "agent-x";
  // The async policy is required. A deferred call would not start before get(), and wait_for would
  // never report it ready, so the loop below would not end.
  auto waiting = std::async(std::launch::async, [&] { return enroll(t, in); });
  // Looks for any session of this database that waits for a lock. The query runs in a transaction
  // of its own, apart from the one held open.
  const auto blocked = [&] {
    return value<bool>(
        "SELECT EXISTS (SELECT 1 FROM pg_stat_activity WHERE datname = current_database() "
        "AND wait_event_type = 'Lock')");
  };
  // It waits for a lock the other holds (or, broken, ends at once).
  while (!blocked() &&
         waiting.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
  }
  // The commit releases the lock, and the waiting enrollment now sees the token at one of one
  // uses.
  ASSERT_TRUE(other->commit());
  auto outcome = waiting.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().status, 401);
  EXPECT_EQ(outcome.error().code, "auth.unauthenticated");
  EXPECT_EQ(uses(t), 1);
  // Only "web-0" is there: the refused enrollment left no host "web-1" behind.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM host WHERE tenant_id = $1", tenant_), 1);
}

// An enrollment leaves the flags to the reconcile pass, also those of an
// agent too old to be rendered for.
TEST_F(EnrollTest, AnEnrolledInstanceHasNoFlags) {
  auto t = token();
  for (const char* version : {"v0.43.1", "v0.58.1"}) {
    SCOPED_TRACE(version);
    auto in = input(AgentKind::vector, std::string("web-") + version);
    in.version_text = version;
    auto outcome = enroll(t, in);
    ASSERT_TRUE(outcome) << outcome.error().code;
    // Checked on the returned record and then on the stored row, as either could carry a flag the
    // other lacks.
    EXPECT_TRUE(outcome->instance.flags.empty());
    EXPECT_EQ(value<std::string>(
                  "SELECT array_to_string(flags, ',') FROM agent_instance WHERE id = $1",
                  outcome->instance.id),
              "");
  }
}

// The second enrollment sends no instance id and differs in the case of its host name, so it is
// matched through the host regardless of case. The instance keeps its id, while the host takes the
// spelling reported last.
TEST_F(EnrollTest, ReEnrollmentKeepsTheInstanceAndReplacesItsCredential) {
  auto t = token();
  auto first = enroll(t, input(AgentKind::vector, "web-1.example.internal"));
  ASSERT_TRUE(first);
  auto in = input(AgentKind::vector, "WEB-1.Example.Internal");
  // The first word holds no version, so the second one supplies 0.40.1 and the platform in
  // brackets is not looked at.
  in.version_text = "vector 0.40.1 (x86_64-unknown-linux-gnu)";
  auto again = enroll(t, in);
  ASSERT_TRUE(again) << again.error().code;
  EXPECT_EQ(again->instance.id, first->instance.id);
  EXPECT_EQ(again->instance.version, "0.40.1");
  EXPECT_NE(again->credential, first->credential);
  // The old credential stops working as soon as the new one is issued; there is no period in which
  // both are accepted.
  EXPECT_FALSE(authenticates(AgentKind::vector, first->credential));
  EXPECT_TRUE(authenticates(AgentKind::vector, again->credential));
  EXPECT_EQ(value<std::string>("SELECT name FROM host WHERE id = $1", first->instance.host_id),
            "WEB-1.Example.Internal");
  EXPECT_EQ(instances(), 1);
}

TEST_F(EnrollTest, TheAgentQuotaStopsNewInstancesButNotReEnrollment) {
  // The limit is a JSON string here, which counts like a number.
  sql(R"(UPDATE tenant SET limits = '{"agents": "1"}' WHERE id = $1)", tenant_);
  auto t = token();
  ASSERT_TRUE(enroll(t, input(AgentKind::vector, "web-1")));
  auto over = enroll(t, input(AgentKind::vector, "web-2"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().status, 403);
  EXPECT_EQ(over.error().code, "tenant.limit_exceeded");
  EXPECT_EQ(uses(t), 1);  // the refused enrollment spent nothing
  // Passes with the quota full, at one of one, because it adds no instance.
  EXPECT_TRUE(enroll(t, input(AgentKind::vector, "web-1")));
  EXPECT_EQ(instances(), 1);
}

TEST_F(EnrollTest, AQuotaWithASpaceBeforeItsSuffixHolds) {
  // Reads as 0 times 1024, which is 0, so even the first agent is over the limit. If the text were
  // unreadable, the default quota would apply instead.
  sql(R"(UPDATE tenant SET limits = '{"agents": "0 KiB"}' WHERE id = $1)", tenant_);
  auto over = enroll(token(), input(AgentKind::vector, "web-1"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().status, 403);
  EXPECT_EQ(over.error().code, "tenant.limit_exceeded");
  EXPECT_EQ(instances(), 0);
}

TEST_F(EnrollTest, TenantQuotasFallBackToTheDefaults) {
  // Gives "agents" a usable default and "chat_bytes" an unreadable one, so the cases below can
  // tell a fallback from no quota at all.
  state_->config.tenants.default_limits =
      boost::json::parse(R"({"agents": 10, "chat_bytes": "x"})");
  struct Case {
    const char* limits;
    const char* key;
    std::optional<std::int64_t> limit;
  };
  // The suffixes are binary: "2 KiB" is 2 times 1024, or 2048, and "2 GiB" is 2147483648, which no
  // longer fits 32 bits. A null or "lots" falls back to 10. With an unreadable default, or no
  // entry on either side, there is no limit.
  const Case cases[] = {
      {R"({"agents": "250"})", "agents", 250},
      {R"({"agents": "2KiB"})", "agents", 2048},
      {R"({"agents": "2 KiB"})", "agents", 2048},
      {R"({"agents": "2 GiB"})", "agents", 2LL << 30},
      {R"({"agents": null})", "agents", 10},
      {R"({"agents": "lots"})", "agents", 10},
      {"{}", "agents", 10},
      {"{}", "object_bytes", std::nullopt},
      {"{}", "chat_bytes", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.limits) + " " + c.key);
    store::TenantRecord tenant;
    tenant.limits = boost::json::parse(c.limits);
    EXPECT_EQ(tenant_limit(*state_, tenant, c.key), c.limit);
  }
}

TEST_F(EnrollTest, ApprovalSurvivesReEnrollmentUnlessOnlyTheHostNameVouches) {
  auto open = token();
  auto approval = token({.kind = AgentKind::alloy, .requires_approval = true});
  auto pending = enroll(approval, input(AgentKind::alloy, "db-1"));
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->pending_approval);
  EXPECT_FALSE(pending->instance.approved_at);

  // Approves the instance directly in the database, so that the next two enrollments both start
  // from an approved one.
  sql("UPDATE agent_instance SET approved_at = now() WHERE id = $1", pending->instance.id);
  // By its instance id the approved instance stays approved.
  auto by_id = input(AgentKind::alloy, "db-1");
  // The first enrollment sent no instance id, so this is the one recorded for it at that time.
  by_id.instance_id = pending->instance.external_id;
  auto kept = enroll(approval, by_id);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->pending_approval);
  // Found through its host name alone, it waits for approval again, and the
  // take-over is audited.
  auto by_host = enroll(approval, input(AgentKind::alloy, "db-1"));
  ASSERT_TRUE(by_host);
  EXPECT_EQ(by_host->instance.id, pending->instance.id);
  EXPECT_TRUE(by_host->pending_approval);
  // Exactly one, so the enrollment by instance id did not write this event.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM audit_event WHERE tenant_id = $1 AND "
                                "action = 'agent.reenroll_by_host_name'",
                                tenant_),
            1);
  (void)open;
}

// While the bound certificate is valid, the host name alone cannot take over the instance; once it
// has expired, it can. The alternative name "WEB-1" matches the host "web-1" regardless of case.
TEST_F(EnrollTest, ABoundCertificateGuardsItsInstanceUntilItExpires) {
  const td::testing::TestCa ca("corp CA");
  const std::string leaf = td::testing::TestCa::der_of(
      ca.issue(td::testing::LeafOptions{.name = "web-1", .alt_names = "DNS:WEB-1"}).cert);
  // Added before the enrollment, because only a certificate that a trust anchor of the tenant
  // vouches for is bound.
  sql("INSERT INTO trust_anchor (id, tenant_id, name, ca_pem) VALUES ($1, $2, 'corp', $3)",
      Uuid::v7(), tenant_, ca.cert_pem());
  auto t = token();
  auto in = input(AgentKind::vector, "web-1");
  // The chain holds the leaf alone; its issuer comes from the trust anchor.
  in.client_chain = http::ClientCertChain{leaf};
  auto bound = enroll(t, in);
  ASSERT_TRUE(bound) << bound.error().code;
  EXPECT_EQ(bound->instance.assurance, core::Assurance::high);
  EXPECT_EQ(bound->instance.identity_subject, "CN=web-1");
  auto chain = std::make_shared<http::ClientCertChain>(http::ClientCertChain{leaf});
  EXPECT_TRUE(authenticates(AgentKind::vector, bound->credential, chain));
  // The credential is right, but without the certificate it is not enough.
  EXPECT_FALSE(authenticates(AgentKind::vector, bound->credential));

  auto without = enroll(t, input(AgentKind::vector, "web-1"));
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().status, 409);
  EXPECT_EQ(without.error().code, "enroll.identity_mismatch");

  // Moves the end of the binding one second into the past, so the test need not wait for a
  // certificate to expire.
  sql("UPDATE agent_instance SET identity_not_after = now() - interval '1 second' WHERE id = $1",
      bound->instance.id);
  auto after = enroll(t, input(AgentKind::vector, "web-1"));
  ASSERT_TRUE(after) << after.error().code;
  EXPECT_EQ(after->instance.id, bound->instance.id);
  EXPECT_EQ(after->instance.identity_subject, "CN=web-1");  // kept, not cleared
}

// For this kind an instance id must come with the replace token given at the first enrollment.
// Without the token the request is refused, not turned into a new instance.
TEST_F(EnrollTest, FleetReEnrollmentByIdNeedsTheReplaceToken) {
  auto t = token({.kind = AgentKind::elastic_agent});
  auto in = input(AgentKind::elastic_agent, "lap-1");
  in.instance_id = "agent-7";
  in.replace_token = "secret-replace";
  auto first = enroll(t, in);
  ASSERT_TRUE(first);

  // A copy, so that the input with the token can be used again below.
  auto no_token = in;
  no_token.replace_token.reset();
  auto refused = enroll(t, no_token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "enroll.replace_token");

  auto kept = enroll(t, in);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->instance.id, first->instance.id);

  // Found on its host only, without the token: a new instance there.
  auto other = enroll(t, input(AgentKind::elastic_agent, "lap-1"));
  ASSERT_TRUE(other);
  // Unlike the vector and alloy agents above, this one is not matched to the existing instance
  // through its host, so the host now carries two instances.
  EXPECT_NE(other->instance.id, first->instance.id);
  EXPECT_EQ(other->instance.host_id, first->instance.host_id);
}

TEST_F(EnrollTest, AConnectorsPodsSpendNoUseAndGetNoCredential) {
  const Uuid connector = Uuid::v7();
  sql("INSERT INTO connector (id, tenant_id, cluster, namespace) VALUES ($1, $2, 'prod', 'td')",
      connector, tenant_);
  // Two pods enroll although the limit is one, which shows that they do not count against it.
  auto t = token({.mode = "connector", .max_uses = 1});
  for (const char* pod : {"pod-a", "pod-b"}) {
    SCOPED_TRACE(pod);
    auto in = input(AgentKind::vector, pod);
    in.connector_id = connector;
    auto outcome = enroll(t, in);
    ASSERT_TRUE(outcome) << outcome.error().code;
    // The pod gets no credential of its own; its instance is tied to the connector instead.
    EXPECT_EQ(outcome->credential, "");
    EXPECT_EQ(outcome->instance.connector_id, connector);
  }
  EXPECT_EQ(uses(t), 0);
  // A connector token never enrolls an agent itself, and a revoked one no
  // pod either.
  EXPECT_FALSE(enroll(t, input(AgentKind::vector, "pod-c")));
  // The record in t was read before this update, so the refusal below shows that the enrollment
  // looks at the stored token again.
  sql("UPDATE enrollment_token SET revoked_at = now() WHERE id = $1", t.id);
  auto in = input(AgentKind::vector, "pod-c");
  in.connector_id = connector;
  auto revoked = enroll(t, in);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().code, "auth.unauthenticated");
}

}  // namespace
}  // namespace td::api::agent
