/*
 * Enrolls agents, connectors and tokens as database rows, sends requests carrying their
 * credentials through the authenticators, and compares who is accepted and how a refusal reads.
 * The tests without a revocation list call the blocking *_now forms on the test thread; the three
 * with one drive the coroutine form through an io_context. Requests of one test share the state's
 * credential cache, so their order matters: a first accepted request fills the entry that later
 * steps evict, mark unverified or leave stale. Rows changed by direct SQL do not reach that cache,
 * which is how the tests make it disagree with the database.
 */
#include "td-api/agent/auth.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "td-api/agent/credential_cache.hpp"
#include "td-api/agent/credentials.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/trust/crl.hpp"
#include "td-core/hash.hpp"
#include "td-store/agents.hpp"
#include "td-store/credentials.hpp"
#include "td-store/inventory.hpp"
#include "testing/api_app.hpp"
#include "testing/fake_http.hpp"
#include "testing/test_pki.hpp"

namespace td::api::agent {
namespace {

using core::AgentKind;
using core::Uuid;

// gtest builds a new fixture object for each test, so tenant_ and the helpers below start afresh.
// state_, pool_ and sql() come from the base class.
class AgentAuthTest : public td::testing::ApiAppTest {
 protected:
  // The base class is set up first and start() runs before the tenant is made; tests may rely on
  // state_ and tenant_ from their first line.
  void SetUp() override {
    ApiAppTest::SetUp();
    start();
    tenant_ = make_tenant("acme");
  }

  // The *_now forms take the state by reference, the coroutines take the shared pointer itself, so
  // tests of the latter pass state_ directly.
  state::AppState& state() { return *state_; }

  // The cache's ids for the credential, whatever the entry's age, while it
  // is verified.
  std::optional<CredentialOwnerIds> cached(std::string_view credential) {
    // Entries are keyed by the digest of the whole credential text, prefix included. Tests that
    // ask the cache directly must hash the text the same way.
    return state().credential_cache->peek(core::sha256(credential));
  }

  // A store error becomes an exception, which gtest reports as a failure of the running test.
  // Callers therefore use the returned value without checking it.
  template <class F>
  auto tenant_tx(const Uuid& tenant, F&& body) {
    auto r = store::transact(*pool_, store::TxScope::tenant(tenant), body);
    if (!r) throw std::runtime_error(r.error().message);
    return std::move(*r);
  }

  // An agent of the kind on a fresh host, holding a new credential.
  std::pair<store::AgentInstance, std::string> enrolled(AgentKind kind, const Uuid& tenant,
                                                        std::string_view name = "web-1") {
    // The text is made before the row because the row receives just its digest. It has to be
    // returned beside the agent: a test could not recover it from the database to put it into a
    // header.
    const std::string text = generate_agent_credential(kind);
    auto agent = tenant_tx(tenant, [&](store::Tx& tx) -> store::StoreResult<store::AgentInstance> {
      // The name serves as both host name and external id. Tests that enroll several agents in one
      // tenant pass a different name for each, rather than relying on the default twice.
      auto host = store::upsert_host(tx, tenant, name, core::HostKind::server,
                                     core::HostAvailability::always_on, std::nullopt);
      if (!host) return store::store_fail(std::move(host.error()));
      store::NewAgentInstance n;
      n.host_id = host->id;
      n.kind = kind;
      n.external_id = std::string(name);
      auto agent = store::insert_agent_instance(tx, tenant, n);
      if (!agent) return agent;
      // Host, agent and digest are written in one transaction, and a failure of this last step is
      // returned like the earlier ones. A test thus does not go on with an agent that has no
      // credential.
      if (auto set = store::set_credential_hash(tx, store::CredentialOwner::agent_instance, tenant,
                                                agent->id, credential_digest(text));
          !set)
        return store::store_fail(std::move(set.error()));
      return agent;
    });
    return {agent, text};
  }

  // Takes the complete header value, scheme included, so that cases can vary scheme, blanks and
  // credential alike. No client certificate is attached; tests of bound identities set
  // client_certs afterwards.
  static http::Request with_header(std::string value) {
    http::Request request;
    request.method = "POST";
    request.headers.add("authorization", std::move(value));
    return request;
  }

  Uuid tenant_;
};

// Both agents exist with stored digests, so a refusal of the telegraf credential cannot be blamed
// on a missing row: the route asks for a vector agent, and the credential's prefix has to fit that
// kind.
TEST_F(AgentAuthTest, BearerSchemesAndPrefixesDecideBeforeAnyRowIsTrusted) {
  auto [vector_agent, vector_text] = enrolled(AgentKind::vector, tenant_, "vec-1");
  auto [telegraf_agent, telegraf_text] = enrolled(AgentKind::telegraf, tenant_, "tel-1");
  struct Case {
    const char* name;
    std::string header;
    bool accepted;
  };
  // The accepted rows run first and use the same vector credential. When the Basic row presents
  // that text again it is known to be good, which leaves the scheme as the reason for the refusal.
  const Case cases[] = {
      {"bearer in lower case", "bearer " + vector_text, true},
      {"Token scheme", "Token " + vector_text, true},
      {"ApiKey in capitals", "APIKEY " + vector_text, true},
      {"surrounding blanks trimmed", "Bearer   " + vector_text + " \t", true},
      {"Basic scheme", "Basic " + vector_text, false},
      {"byte outside visible ASCII", "Bearer " + vector_text + "\xc3\xa9", false},
      {"credential of another kind although its hash exists", "Bearer " + telegraf_text, false},
      {"the prefix alone", "Bearer tdv_", false},
      {"empty credential", "Bearer ", false},
      {"unknown credential of the right kind",
       "Bearer " + generate_agent_credential(AgentKind::vector), false},
      {"connector token on an agent route", "Bearer " + generate_connector_token(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The authenticator takes the request by non-const reference, so each case gets a new one and
    // nothing carries over from the case before.
    auto request = with_header(c.header);
    auto auth = authenticate_agent_request_now(state(), request, AgentKind::vector,
                                               IdentityCheck::required);
    if (c.accepted) {
      ASSERT_TRUE(auth) << auth.error().code;
      EXPECT_EQ(auth->agent.id, vector_agent.id);
      EXPECT_EQ(auth->tenant.id, tenant_);
    } else {
      ASSERT_FALSE(auth);
      // Status, code and detail are compared for every refused row. An answer that told a wrong
      // scheme from an unknown credential would fail here, since callers must not learn which
      // check stopped them.
      EXPECT_EQ(auth.error().status, 401);
      EXPECT_EQ(auth.error().code, "auth.unauthenticated");
      EXPECT_EQ(auth.error().detail, "missing or invalid credentials");
    }
  }
  // A request with no authorization header at all, as opposed to the empty credential in the
  // table.
  http::Request none;
  EXPECT_FALSE(
      authenticate_agent_request_now(state(), none, AgentKind::vector, IdentityCheck::required));
}

// Every tenant gets its own agent with a valid credential of the right kind, so the tenant's state
// is the one thing that differs between the cases.
TEST_F(AgentAuthTest, TenantStateDecidesAfterTheCredentialMatched) {
  struct Case {
    const char* state;
    bool accepted;
  };
  const Case cases[] = {{"active", true}, {"suspended", true}, {"deleting", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // The counter keeps the names apart: t0 is active, t1 suspended and t2 deleting. The agent is
    // enrolled by direct store calls, which is why even a tenant being deleted can get one here.
    const Uuid tenant = make_tenant("t" + std::to_string(n++), c.state);
    auto [agent, text] = enrolled(AgentKind::logstash, tenant);
    auto request = with_header("Bearer " + text);
    auto auth = authenticate_agent_request_now(state(), request, AgentKind::logstash,
                                               IdentityCheck::required);
    EXPECT_EQ(auth.has_value(), c.accepted);
  }
}

// Separates the two steps of authentication. Finding tenant and owner may come from the cache, but
// the agent's row is read for each request, so a stale entry can let an old text through while a
// missing row still refuses it.
TEST_F(AgentAuthTest, CachedLookupStillNeedsTheOwnerRow) {
  auto [agent, text] = enrolled(AgentKind::alloy, tenant_);
  auto request = with_header("Bearer " + text);
  ASSERT_TRUE(
      authenticate_agent_request_now(state(), request, AgentKind::alloy, IdentityCheck::required));
  // Without a filled entry the next steps would prove nothing: the old text would be looked up in
  // the table and refused at once.
  ASSERT_TRUE(cached(text));

  // The stored hash changes behind the cache's back (no notice is
  // delivered to this state): the fresh entry still answers the lookup,
  // so the old text passes without the platform query.
  sql("UPDATE agent_instance SET credential_hash = $1 WHERE id = $2",
      credential_digest(generate_agent_credential(AgentKind::alloy)), agent.id);
  EXPECT_TRUE(
      authenticate_agent_request_now(state(), request, AgentKind::alloy, IdentityCheck::required));
  // Evicting the owner makes the next request look again, and fail.
  evict_agent_cache_entries(state(), agent.id);
  // Shows that the eviction by owner id reached an entry stored under a credential digest. The
  // request after it has to ask the table, where the old digest no longer stands.
  EXPECT_FALSE(cached(text));
  EXPECT_FALSE(
      authenticate_agent_request_now(state(), request, AgentKind::alloy, IdentityCheck::required));

  // A deleted agent is refused even while its entry is fresh.
  auto [gone, gone_text] = enrolled(AgentKind::alloy, tenant_, "web-2");
  auto gone_request = with_header("Bearer " + gone_text);
  ASSERT_TRUE(authenticate_agent_request_now(state(), gone_request, AgentKind::alloy,
                                             IdentityCheck::required));
  // Deletes through the store instead of by SQL, yet still leaves this state's cache alone, as the
  // check after it shows.
  tenant_tx(tenant_,
            [&](store::Tx& tx) { return store::delete_agent_instance(tx, tenant_, gone.id); });
  // The entry still names the deleted agent, so the lookup succeeds and the refusal below can come
  // just from the missing agent row.
  EXPECT_TRUE(cached(gone_text));
  auto refused = authenticate_agent_request_now(state(), gone_request, AgentKind::alloy,
                                                IdentityCheck::required);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 401);
}

// After "anything may have changed" no entry answers for the database
// while it can be asked: a credential changed behind this replica's back is
// refused and forgotten, an unchanged one is confirmed and trusted again.
TEST_F(AgentAuthTest, UnverifiedEntriesAreAskedAgainWhileTheDatabaseAnswers) {
  // Held by reference because this test needs last_known as well as the fixture's cached(), and
  // feeds the cache a notice payload itself.
  auto& cache = *state().credential_cache;
  auto [changed, changed_text] = enrolled(AgentKind::alloy, tenant_, "web-1");
  auto [kept, kept_text] = enrolled(AgentKind::alloy, tenant_, "web-2");
  auto changed_request = with_header("Bearer " + changed_text);
  auto kept_request = with_header("Bearer " + kept_text);
  // Both credentials are accepted once so that both have verified entries. The notice below then
  // has something to mark.
  ASSERT_TRUE(authenticate_agent_request_now(state(), changed_request, AgentKind::alloy,
                                             IdentityCheck::required));
  ASSERT_TRUE(authenticate_agent_request_now(state(), kept_request, AgentKind::alloy,
                                             IdentityCheck::required));

  // Changed behind the cache's back; the notice is lost.
  sql("UPDATE agent_instance SET credential_hash = $1 WHERE id = $2",
      credential_digest(generate_agent_credential(AgentKind::alloy)), changed.id);
  // The notice names no owner, so it touches both entries. Afterwards cached() finds neither,
  // including the one whose row did not change.
  apply_cache_payload(cache, "*");
  EXPECT_FALSE(cached(changed_text));
  EXPECT_FALSE(cached(kept_text));

  auto refused = authenticate_agent_request_now(state(), changed_request, AgentKind::alloy,
                                                IdentityCheck::required);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 401);
  // cached() was already empty before this request and could not show a removal. last_known is
  // asked instead, to see that the refusal dropped the entry itself and not just its verified
  // mark.
  EXPECT_EQ(cache.last_known(core::sha256(changed_text)), std::nullopt);

  ASSERT_TRUE(authenticate_agent_request_now(state(), kept_request, AgentKind::alloy,
                                             IdentityCheck::required));
  // The same lookup that refused the changed credential verifies this one again, with the same
  // tenant and owner ids as before.
  EXPECT_EQ(cached(kept_text), (CredentialOwnerIds{tenant_, kept.id}));

  // A deleted agent's entry goes with the refusal too.
  apply_cache_payload(cache, "*");
  tenant_tx(tenant_,
            [&](store::Tx& tx) { return store::delete_agent_instance(tx, tenant_, kept.id); });
  EXPECT_FALSE(authenticate_agent_request_now(state(), kept_request, AgentKind::alloy,
                                              IdentityCheck::required));
  EXPECT_EQ(cache.last_known(core::sha256(kept_text)), std::nullopt);
}

// The credential is valid in every case here; what varies is the certificate, the route's check
// and the stored end of validity.
TEST_F(AgentAuthTest, BoundIdentityNeedsItsCertificateUnlessWaived) {
  const td::testing::TestCa ca("corp CA");
  const std::string leaf = td::testing::TestCa::der_of(
      ca.issue(td::testing::LeafOptions{.name = "web-1", .alt_names = "DNS:web-1"}).cert);
  // Issued by the same CA as the bound certificate, so it chains to the anchor equally well.
  // Refusing it shows that the binding is to one certificate and not to whatever the anchor
  // signed.
  const std::string other = td::testing::TestCa::der_of(
      ca.issue(td::testing::LeafOptions{.name = "web-2", .alt_names = "DNS:web-2"}).cert);
  const Uuid anchor = Uuid::v7();
  // This anchor has no crl_url, so no revocation list takes part in the test.
  sql("INSERT INTO trust_anchor (id, tenant_id, name, ca_pem) VALUES ($1, $2, 'corp', $3)", anchor,
      tenant_, ca.cert_pem());
  auto [agent, text] = enrolled(AgentKind::vector, tenant_);
  // Writes the binding straight into the agent's row. The fingerprint is the digest of the
  // certificate's DER bytes, made with the same helper as credential digests; just the end of
  // validity varies between calls.
  auto bind = [&](std::string_view not_after) {
    sql("UPDATE agent_instance SET identity_subject = 'CN=web-1', identity_fingerprint = $1, "
        "identity_anchor_id = $2, identity_not_after = $3::timestamptz WHERE id = $4",
        credential_digest(leaf), anchor, std::string(not_after), agent.id);
  };
  bind("2999-01-01T00:00:00Z");
  struct Case {
    const char* name;
    std::optional<std::string> cert;
    IdentityCheck check;
    bool accepted;
  };
  const Case cases[] = {
      {"the bound certificate", leaf, IdentityCheck::required, true},
      {"no certificate", std::nullopt, IdentityCheck::required, false},
      {"another certificate of the same anchor", other, IdentityCheck::required, false},
      {"no certificate on a waived route", std::nullopt, IdentityCheck::waived, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = with_header("Bearer " + text);
    // For the cases without a certificate client_certs stays unset, rather than pointing to an
    // empty chain.
    if (c.cert)
      request.client_certs =
          std::make_shared<http::ClientCertChain>(http::ClientCertChain{*c.cert});
    auto auth = authenticate_agent_request_now(state(), request, AgentKind::vector, c.check);
    EXPECT_EQ(auth.has_value(), c.accepted);
  }
  // A bound identity past its not-after is refused with the right
  // certificate.
  bind("2001-01-01T00:00:00Z");
  auto request = with_header("Bearer " + text);
  request.client_certs = std::make_shared<http::ClientCertChain>(http::ClientCertChain{leaf});
  EXPECT_FALSE(
      authenticate_agent_request_now(state(), request, AgentKind::vector, IdentityCheck::required));
}

// A revocation list that takes long to fetch holds no blocking thread: with
// a blocking pool of one thread, other work runs on it while the fetch
// waits (here that work is what lets the fetch answer), and the check then
// judges the certificate by the fetched list.
TEST_F(AgentAuthTest, ARevocationListIsFetchedWithoutHoldingABlockingThread) {
  const td::testing::TestCa ca("corp CA");
  const std::string leaf = td::testing::TestCa::der_of(
      ca.issue(td::testing::LeafOptions{.name = "web-1", .serial = 77, .alt_names = "DNS:web-1"})
          .cert);
  const Uuid anchor = Uuid::v7();
  // The crl_url is what makes the check ask for a list. The address is not contacted: the cache
  // built below gets a fetch function of its own, which ignores the URL.
  sql("INSERT INTO trust_anchor (id, tenant_id, name, ca_pem, crl_url) VALUES ($1, $2, 'corp', $3, "
      "'http://crl.corp.example/ca.crl')",
      anchor, tenant_, ca.cert_pem());
  auto [agent, text] = enrolled(AgentKind::vector, tenant_);
  sql("UPDATE agent_instance SET identity_subject = 'CN=web-1', identity_fingerprint = $1, "
      "identity_anchor_id = $2, identity_not_after = '2999-01-01T00:00:00Z' WHERE id = $3",
      credential_digest(leaf), anchor, agent.id);

  // The mutex guards the flags and the counter shared between the fetch and the test. `fetching`
  // says that the fetch has begun, `answer` that it may return.
  std::mutex m;
  std::condition_variable cv;
  bool fetching = false, answer = false;
  int fetches = 0;
  const std::string revoked = ca.crl({77});
  // With one thread the outcome is clear-cut: if the fetch occupied it, the work that sets
  // `answer` could not run and the fetch would wait for it in vain.
  state_->blocking = std::make_shared<state::BlockingPool>(1);
  state_->crl_cache = std::make_shared<CrlCache>(
      std::vector<IpNetwork>{}, CrlCache::Clock{},
      [&](std::string_view) -> Result<RevocationLists> {
        std::unique_lock lock(m);
        ++fetches;
        fetching = true;
        cv.notify_all();
        // Waiting releases the mutex, so the other work can lock it and set `answer`. The list
        // returned afterwards names serial 77, the one the agent's certificate carries.
        cv.wait(lock, [&] { return answer; });
        return parse_crl_list(revoked);
      });

  auto request = with_header("Bearer " + text);
  request.client_certs = std::make_shared<http::ClientCertChain>(http::ClientCertChain{leaf});
  boost::asio::io_context io;
  auto checked = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<bool> {
        auto auth = co_await authenticate_agent_request(state_, request, AgentKind::vector,
                                                        IdentityCheck::required);
        co_return auth.has_value();
      },
      boost::asio::use_future);
  // The coroutine needs a thread of its own because the test thread goes on to wait for the fetch
  // and then to start the other work.
  std::thread runner([&] { io.run(); });
  {
    std::unique_lock lock(m);
    // Starting the other work earlier would prove nothing, as it could finish before the fetch had
    // begun.
    cv.wait(lock, [&] { return fetching; });
  }
  boost::asio::io_context other;
  auto ran = boost::asio::co_spawn(
      other,
      [&]() -> boost::asio::awaitable<void> {
        // Runs on the pool's single thread and is itself what ends the fetch, so it cannot succeed
        // merely by coming after it.
        co_await state_->blocking->run([&] {
          std::lock_guard lock(m);
          answer = true;
          cv.notify_all();
        });
      },
      boost::asio::use_future);
  other.run();
  // Bounded only so that a blocking thread held by the fetch fails here
  // instead of hanging the run.
  const bool other_work_ran = ran.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // If the work did not run, the test releases the fetch itself. Otherwise the join below would
  // wait for a coroutine that cannot finish.
  if (!other_work_ran) {
    std::lock_guard lock(m);
    answer = true;
    cv.notify_all();
  }
  runner.join();
  EXPECT_TRUE(other_work_ran);
  // Refused because serial 77 is on the list. An accepted request would mean that the check went
  // ahead without waiting for the list.
  EXPECT_FALSE(checked.get()) << "the fetched list revokes the certificate";
  EXPECT_EQ(fetches, 1);
}

// The request whose check finds no list yet, and so has it fetched, is
// answered by the fetched list as any other request: accepted when the list
// leaves its certificate alone, refused as unauthenticated when it revokes
// it, never "being fetched". The list comes from a server over HTTP.
// After a start the anchor's list is fetched by the first request that
// needs it; another request of an agent bound to a certificate that list
// revokes, checked while the fetch is under way, waits for it and is
// refused, not taken as checked against no list.
TEST_F(AgentAuthTest, ARequestDuringTheFirstFetchOfTheListWaitsForIt) {
  // Certificate, anchor and binding are as in the test before; what is new is a second request
  // that arrives while the fetch is held open.
  const td::testing::TestCa ca("corp CA");
  const std::string leaf = td::testing::TestCa::der_of(
      ca.issue(td::testing::LeafOptions{.name = "web-1", .serial = 77, .alt_names = "DNS:web-1"})
          .cert);
  const Uuid anchor = Uuid::v7();
  sql("INSERT INTO trust_anchor (id, tenant_id, name, ca_pem, crl_url) VALUES ($1, $2, 'corp', $3, "
      "'http://crl.corp.example/ca.crl')",
      anchor, tenant_, ca.cert_pem());
  auto [agent, text] = enrolled(AgentKind::vector, tenant_);
  sql("UPDATE agent_instance SET identity_subject = 'CN=web-1', identity_fingerprint = $1, "
      "identity_anchor_id = $2, identity_not_after = '2999-01-01T00:00:00Z' WHERE id = $3",
      credential_digest(leaf), anchor, agent.id);

  std::mutex m;
  std::condition_variable cv;
  bool fetching = false, answer = false;
  int fetches = 0;
  const std::string revoked = ca.crl({77});
  // Holds the fetch open until `answer` is set, which gives the second request a window of known
  // length to arrive in.
  state_->crl_cache = std::make_shared<CrlCache>(
      std::vector<IpNetwork>{}, CrlCache::Clock{},
      [&](std::string_view) -> Result<RevocationLists> {
        std::unique_lock lock(m);
        ++fetches;
        fetching = true;
        cv.notify_all();
        cv.wait(lock, [&] { return answer; });
        return parse_crl_list(revoked);
      });

  auto request = with_header("Bearer " + text);
  request.client_certs = std::make_shared<http::ClientCertChain>(http::ClientCertChain{leaf});
  auto second_request = with_header("Bearer " + text);
  // Both requests present the same credential and the same certificate chain, so the two answers
  // can differ just by when their checks ran.
  second_request.client_certs = request.client_certs;
  boost::asio::io_context io;
  // The runner starts before the first check is spawned. Without this guard io.run() could find no
  // work and return at once, and the checks would then not be run.
  auto guard = boost::asio::make_work_guard(io);
  // The coroutine keeps a reference to the request, so a request passed here has to outlive the
  // future. Both are locals of the test and do.
  auto check = [&](http::Request& r) {
    return boost::asio::co_spawn(
        io, authenticate_agent_request(state_, r, AgentKind::vector, IdentityCheck::required),
        boost::asio::use_future);
  };
  std::thread runner([&] { io.run(); });
  auto first = check(request);
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return fetching; });
  }
  // Spawned only once the fetch has reported itself, so this check meets a list that is under way
  // and not one still to be requested.
  auto second = check(second_request);
  // Until the second check sleeps on the fetch (or has answered without
  // waiting, which fails below).
  while (state_->crl_cache->checks_waiting() == 0 &&
         second.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
  }
  {
    std::lock_guard lock(m);
    answer = true;
    cv.notify_all();
  }
  auto first_auth = first.get();
  auto second_auth = second.get();
  // Both answers are in by now; dropping the guard lets io.run() return, without which the join
  // would not end.
  guard.reset();
  runner.join();
  ASSERT_FALSE(first_auth);
  EXPECT_EQ(first_auth.error().status, 401);
  ASSERT_FALSE(second_auth) << "checked against no list while the list was fetched";
  EXPECT_EQ(second_auth.error().status, 401) << second_auth.error().code;
  // Two requests and one fetch: the second waited for the first one's list instead of starting its
  // own.
  EXPECT_EQ(fetches, 1);
}

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// here (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
TEST_F(AgentAuthTest, TheCallerThatHadTheRevocationListFetchedIsAnsweredByIt) {
  const td::testing::TestCa ca("corp CA");
  const std::string leaf = td::testing::TestCa::der_of(
      ca.issue(td::testing::LeafOptions{.name = "web-1", .serial = 77, .alt_names = "DNS:web-1"})
          .cert);
  struct Case {
    const char* name;
    std::vector<long> revoked;
    bool accepted;
  };
  // The certificate has serial 77. A list of {12} does not name it and the agent is accepted; a
  // list of {77} does and the answer is 401.
  const Case cases[] = {
      {"a list that leaves the certificate alone", {12}, true},
      {"a list that revokes the certificate", {77}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server for each case makes the request count below belong to that case alone. The cache is
    // rebuilt too, so the first case's list cannot answer for the second.
    td::testing::FakeHttpServer crls;
    crls.set_answers({td::testing::Answer{200, ca.crl(c.revoked)}});
    const Uuid anchor = Uuid::v7();
    sql("INSERT INTO trust_anchor (id, tenant_id, name, ca_pem, crl_url) VALUES ($1, $2, $3, $4, "
        "$5)",
        anchor, tenant_, "corp-" + std::to_string(n), ca.cert_pem(), crls.url("/ca.crl"));
    // The anchor above took its name before this increment: the first pass uses corp-0 and web-1,
    // the second corp-1 and web-2. Both agents are bound to the same certificate.
    auto [agent, text] = enrolled(AgentKind::vector, tenant_, "web-" + std::to_string(++n));
    sql("UPDATE agent_instance SET identity_subject = 'CN=web-1', identity_fingerprint = $1, "
        "identity_anchor_id = $2, identity_not_after = '2999-01-01T00:00:00Z' WHERE id = $3",
        credential_digest(leaf), anchor, agent.id);
    // Loopback is where the list is served from.
    state_->crl_cache = std::make_shared<CrlCache>(std::vector<IpNetwork>{});

    auto request = with_header("Bearer " + text);
    request.client_certs = std::make_shared<http::ClientCertChain>(http::ClientCertChain{leaf});
    boost::asio::io_context io;
    auto checked = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<AuthResult<AgentAuth>> {
          co_return co_await authenticate_agent_request(state_, request, AgentKind::vector,
                                                        IdentityCheck::required);
        },
        boost::asio::use_future);
    // No guard or extra thread is needed here: the coroutine is spawned before run() starts, and
    // nothing on the test thread has to happen while it is under way.
    io.run();
    auto auth = checked.get();
    // One request to the server shows that the list was fetched, and that the caller was answered
    // from that fetch without a repeat.
    EXPECT_EQ(crls.requests().size(), 1u);
    if (c.accepted) {
      ASSERT_TRUE(auth) << auth.error().code << ": " << auth.error().detail.value_or("");
      EXPECT_EQ(auth->agent.id, agent.id);
    } else {
      ASSERT_FALSE(auth);
      EXPECT_EQ(auth.error().status, 401) << auth.error().detail.value_or("");
    }
  }
}
#pragma GCC diagnostic pop


// The last accepted row has used 3 of 3 and still passes, because the limit is applied when
// enrolling and not while authenticating.
TEST_F(AgentAuthTest, EnrollmentTokensAreJudgedByRevocationAndExpiryOnly) {
  struct Case {
    const char* name;
    const char* expires;  // SQL expression
    bool revoked;
    const char* uses;  // "uses, max_uses"
    bool accepted;
  };
  const Case cases[] = {
      {"never expires", "NULL", false, "0, NULL", true},
      {"expires later", "now() + interval '1 hour'", false, "0, 5", true},
      {"expired now", "now() - interval '1 millisecond'", false, "0, NULL", false},
      {"revoked", "NULL", true, "0, NULL", false},
      {"uses spent still passes here", "NULL", false, "3, 3", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = generate_enrollment_token();
    const Uuid id = Uuid::v7();
    const std::string name = "token-" + std::to_string(n++);
    // Expiry and use counts are SQL fragments, so now() is the database's own clock. The revoked
    // row ends in "NULL, now(), 0, NULL)", the spent one in "NULL, NULL, 3, 3)". The fragments are
    // constants of the table above; name and digest go in as parameters.
    sql(std::string("INSERT INTO enrollment_token (id, tenant_id, name, agent_kind, token_prefix, "
                    "token_hash, mode, expires_at, revoked_at, uses, max_uses) VALUES ($1, $2, $3, "
                    "'vector', 'tdn_', $4, 'enroll', ") +
            c.expires + (c.revoked ? ", now(), " : ", NULL, ") + c.uses + ")",
        id, tenant_, name, credential_digest(text));
    auto request = with_header("Bearer " + text);
    auto token = authenticate_enrollment_token_now(state(), request);
    // An assertion that stops the test, since the lines after it read the token.
    ASSERT_EQ(token.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(token->id, id);
    }
  }
  // An agent credential is no enrollment token.
  auto [agent, text] = enrolled(AgentKind::vector, tenant_);
  // This form takes the request by const reference, so a temporary will do, unlike in the agent
  // calls.
  EXPECT_FALSE(authenticate_enrollment_token_now(state(), with_header("Bearer " + text)));
}

// Checks the separation from both sides, with credentials that are each valid on their own route.
TEST_F(AgentAuthTest, ConnectorTokensOpenOnlyConnectorRoutes) {
  const std::string token = generate_connector_token();
  const Uuid connector = Uuid::v7();
  // The digest is stored in the connector's own row, the table that the connector prefix leads the
  // lookup to.
  sql("INSERT INTO connector (id, tenant_id, cluster, namespace, credential_hash) "
      "VALUES ($1, $2, 'prod', 'taldrin', $3)",
      connector, tenant_, credential_digest(token));
  auto request = with_header("Bearer " + token);
  auto auth = authenticate_connector_request_now(state(), request);
  ASSERT_TRUE(auth) << auth.error().code;
  EXPECT_EQ(auth->connector.id, connector);
  EXPECT_EQ(auth->tenant.id, tenant_);

  auto [agent, text] = enrolled(AgentKind::vector, tenant_);
  auto agent_request = with_header("Bearer " + text);
  EXPECT_FALSE(authenticate_connector_request_now(state(), agent_request));
  // The very request that was accepted as a connector is refused as an agent. Unlike the connector
  // token in the first test, this one has a row, so the refusal is not for want of a match.
  EXPECT_FALSE(
      authenticate_agent_request_now(state(), request, AgentKind::vector, IdentityCheck::required));
}

}  // namespace
}  // namespace td::api::agent
