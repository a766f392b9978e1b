/*
 * Runs the credential hash functions against a PostgreSQL database and checks both the stored hash
 * and the notices other sessions receive. The fixture commits two tenants, with a host, two agent
 * instances and a connector under the first. A test opens its CacheListener before it writes, ends
 * each transaction in its own block, and then collects the notices up to a marker. Because the
 * marker is always sent last, an empty list proves that nothing was announced, with no need to
 * wait for a timeout.
 */
#include "td-store/credentials.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <memory>

#include <gtest/gtest.h>

#include "td-core/hash.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/store_fixture.hpp"

namespace td::store {
namespace {

// The fixture's rows belong to tenant_a; tenant_b serves as the outsider.
const Uuid tenant_a = *Uuid::parse("0190c0de-0000-7000-8000-00000000000a");
const Uuid tenant_b = *Uuid::parse("0190c0de-0000-7000-8000-00000000000b");

Bytes digest(std::string_view credential) {
  auto d = core::sha256(credential);
  return Bytes(d.begin(), d.end());
}

// A session that listens on td_cache. Notices arrive in commit order, so
// everything up to a marker sent afterwards is everything published before.
class CacheListener {
 public:
  explicit CacheListener(const std::string& conninfo)
      : conn_(PQconnectdb(conninfo.c_str()), &PQfinish) {
    EXPECT_EQ(PQstatus(conn_.get()), CONNECTION_OK);
    // PostgreSQL delivers only notices committed after LISTEN took effect, so the listener has to
    // exist before the writes it watches. The result of PQexec belongs to the caller, hence
    // PQclear.
    PQclear(PQexec(conn_.get(), "LISTEN td_cache"));
  }

  // Returns the payloads received since the previous call, without the marker. Each call drains
  // the connection, so the next one starts from an empty list.
  std::vector<std::string> until_marker(StorePool& pool) {
    auto tx = begin_platform_tx(pool);
    EXPECT_TRUE(tx);
    EXPECT_TRUE(tx->query("SELECT pg_notify('td_cache', 'marker')"));
    EXPECT_TRUE(tx->commit());
    std::vector<std::string> seen;
    for (;;) {
      // PQnotifies hands out only what libpq has already read, so input is consumed and drained
      // before polling. Polling first could wait on a quiet socket while the notice sits in the
      // buffer.
      PQconsumeInput(conn_.get());
      while (PGnotify* n = PQnotifies(conn_.get())) {
        // The payload lives inside the notice's allocation, so it is copied before PQfreemem.
        std::string payload = n->extra;
        PQfreemem(n);
        if (payload == "marker") return seen;
        seen.push_back(payload);
      }
      pollfd fd{PQsocket(conn_.get()), POLLIN, 0};
      // Zero means ten seconds passed and a negative value means poll failed; both fail the test
      // instead of hanging it.
      if (poll(&fd, 1, 10000) <= 0) {
        ADD_FAILURE() << "no marker notice";
        return seen;
      }
    }
  }

 private:
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
};

class Credentials : public testing::StoreTest {
 protected:
  void SetUp() override {
    open_store();
    auto tx = begin_platform_tx(*pool_);
    ASSERT_TRUE(tx);
    // One platform transaction seeds both tenants. Parents go in before the rows that carry their
    // ids, and no insert sets credential_hash.
    for (const auto& [id, slug] : {std::pair{tenant_a, "a"}, std::pair{tenant_b, "b"}})
      ASSERT_TRUE(tx->execute(
          "INSERT INTO tenant (id, slug, display_name, shard) VALUES ($1, $2, $2, 0)", id, slug));
    auto host = Uuid::v7();
    ASSERT_TRUE(tx->execute("INSERT INTO host (id, tenant_id, name) VALUES ($1, $2, 'h1')", host,
                            tenant_a));
    for (const auto& [id, ext] : {std::pair{agent_, "x1"}, std::pair{agent2_, "x2"}})
      ASSERT_TRUE(
          tx->execute("INSERT INTO agent_instance (id, tenant_id, host_id, kind, "
                      "external_id) VALUES ($1, $2, $3, 'vector', $4)",
                      id, tenant_a, host, ext));
    ASSERT_TRUE(
        tx->execute("INSERT INTO connector (id, tenant_id, cluster, namespace) "
                    "VALUES ($1, $2, 'c1', 'ns')",
                    connector_, tenant_a));
    ASSERT_TRUE(tx->commit());
  }

  // Reads in a transaction of its own, so it sees only committed values. The table name is spliced
  // in because an identifier can't be a bound parameter; the tests pass literals.
  std::optional<Bytes> stored(const char* table, const Uuid& id) {
    auto tx = begin_platform_tx(*pool_);
    auto v = tx->query_value<std::optional<Bytes>>(
        std::string("SELECT credential_hash FROM ") + table + " WHERE id = $1", id);
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }

  Uuid agent_ = Uuid::v7(), agent2_ = Uuid::v7(), connector_ = Uuid::v7();
};

TEST(CredentialNotice, PayloadIsThePrefixAndTheLowerCaseId) {
  auto id = *Uuid::parse("0190C0DE-0000-7000-8000-0000000000AB");
  auto payload = credential_notice_payload(id);
  EXPECT_EQ(payload, "credential:0190c0de-0000-7000-8000-0000000000ab");
  // 11 characters of "credential:" and 36 of the hyphenated id.
  EXPECT_EQ(payload.size(), 47u);
}

// Three transactions in turn: a set, a clear called twice, and a clear with nothing left to
// remove. They yield two, two and no notices.
TEST_F(Credentials, SetAndClearAnnounceEachRealChangeOnce) {
  CacheListener listener(db_.app_conninfo);
  const auto notice = credential_notice_payload(agent_);
  // The instance's row changes too, which the serving views hear of first.
  const std::vector<std::string> notices = {"agent:" + agent_.to_string(), notice};
  {
    auto tx = tenant(tenant_a);
    ASSERT_TRUE(set_credential_hash(tx, CredentialOwner::agent_instance, tenant_a, agent_,
                                    digest("tda_1")));
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_EQ(stored("agent_instance", agent_), digest("tda_1"));
  EXPECT_EQ(listener.until_marker(*pool_), notices);
  {
    auto tx = tenant(tenant_a);
    auto cleared = clear_credential_hash(tx, CredentialOwner::agent_instance, tenant_a, agent_);
    ASSERT_TRUE(cleared);
    EXPECT_TRUE(*cleared);
    // The second clear sees the NULL its own transaction just wrote, matches no row and sends
    // nothing.
    auto again = clear_credential_hash(tx, CredentialOwner::agent_instance, tenant_a, agent_);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_FALSE(stored("agent_instance", agent_));
  // Identical notices of one transaction arrive once anyway; one was sent.
  EXPECT_EQ(listener.until_marker(*pool_), notices);
  {
    auto tx = tenant(tenant_a);
    // No row changes, so the "agent:" notice of the instance stays away too.
    auto none = clear_credential_hash(tx, CredentialOwner::agent_instance, tenant_a, agent_);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_TRUE(listener.until_marker(*pool_).empty());
}

TEST_F(Credentials, UnknownOwnerStillAnnouncesAndRollbackAnnouncesNothing) {
  CacheListener listener(db_.app_conninfo);
  auto unknown = Uuid::v7();
  {
    auto tx = tenant(tenant_a);
    ASSERT_TRUE(
        set_credential_hash(tx, CredentialOwner::connector, tenant_a, unknown, digest("tdc_x")));
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_EQ(listener.until_marker(*pool_),
            std::vector<std::string>{credential_notice_payload(unknown)});
  {
    auto tx = tenant(tenant_a);
    ASSERT_TRUE(
        set_credential_hash(tx, CredentialOwner::connector, tenant_a, connector_, digest("tdc_1")));
    // The set succeeded inside the transaction, yet the rollback discards both the hash and the
    // queued notice.
    tx.rollback();
  }
  EXPECT_TRUE(listener.until_marker(*pool_).empty());
  EXPECT_FALSE(stored("connector", connector_));
}

TEST_F(Credentials, AnotherOwnersHashIsRefusedAndOtherTenantsAreOutOfReach) {
  CacheListener listener(db_.app_conninfo);
  {
    auto tx = tenant(tenant_a);
    ASSERT_TRUE(set_credential_hash(tx, CredentialOwner::agent_instance, tenant_a, agent_,
                                    digest("tda_1")));
    ASSERT_TRUE(tx.commit());
  }
  // Drops the notices of the first set, so the last check sees only what the two attempts below
  // publish.
  listener.until_marker(*pool_);
  {
    auto tx = tenant(tenant_a);
    auto dup = set_credential_hash(tx, CredentialOwner::agent_instance, tenant_a, agent2_,
                                   digest("tda_1"));
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().is_unique_violation());
  }
  {
    auto tx = tenant(tenant_b);
    // The argument names tenant_a, so the WHERE clause alone would match the row. The false result
    // comes from the transaction's tenant_b scope.
    auto other = clear_credential_hash(tx, CredentialOwner::agent_instance, tenant_a, agent_);
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_TRUE(listener.until_marker(*pool_).empty());
  EXPECT_EQ(stored("agent_instance", agent_), digest("tda_1"));
}

}  // namespace
}  // namespace td::store
