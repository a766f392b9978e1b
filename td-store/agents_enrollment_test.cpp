/*
 * Tests enrollment tokens, class records and trust anchors against the database, including its
 * constraints and its separation of tenants. A helper inserts tokens with plain SQL, which lets a
 * test start from a revoked, expired or limited token without going through the functions under
 * test. Several tests spread their steps over separate transactions on purpose: now() is fixed for
 * the length of a transaction, uncommitted rows are invisible to others, and a failed statement
 * ends the usefulness of the transaction it ran in.
 */
#include "td-store/agents_enrollment.hpp"

#include <future>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/store_agents.hpp"

namespace td::store {
namespace {

using td::testing::ok;
using td::testing::StoreAgentsTest;
using td::testing::tenant_a;
using td::testing::tenant_b;
using td::testing::user_id;

class Enrollment : public StoreAgentsTest {
 protected:
  // Inserts a token for tenant_a and returns its id. The id's bytes double as the token hash,
  // which gives each token a different one. Columns not named here take the table's defaults.
  Uuid token(Tx& t, std::string_view name, std::optional<std::int32_t> max_uses,
             std::string_view extra = "", std::string_view mode = "enroll",
             std::string_view kind = "telegraf") {
    Uuid id = Uuid::v7();
    ok(t.execute(
        "INSERT INTO enrollment_token (id, tenant_id, name, agent_kind, token_prefix, token_hash, "
        "max_uses, mode, created_by) VALUES ($1, $2, $3, $6::agent_kind, 'tdn_ab', $4, $5, $7, $8)",
        id, tenant_a, name, Bytes{id.bytes.begin(), id.bytes.end()}, max_uses, kind, mode,
        user_id));
    // The text becomes the SET list as it stands, so it must be valid SQL, such as "revoked_at =
    // now()".
    if (!extra.empty())
      ok(t.execute("UPDATE enrollment_token SET " + std::string(extra) + " WHERE id = $1", id));
    return id;
  }
};

TEST_F(Enrollment, TokensListNewestFirstAndReadBack) {
  auto t = tx();
  Uuid first = token(t, "first", std::nullopt);
  // Both creation times come from now(). In one transaction they would be equal and "newest first"
  // would have nothing to sort by.
  ok(t.commit());
  auto t2 = tx();
  Uuid second =
      token(t2, "second", 3, "revoked_at = now(), labels = '{\"env\":\"prod\"}'", "class");
  auto tokens = ok(list_enrollment_tokens(t2, tenant_a));
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].id, second);
  EXPECT_EQ(tokens[1].id, first);
  const auto& s = tokens[0];
  EXPECT_EQ(s.agent_kind, core::AgentKind::telegraf);
  EXPECT_EQ(s.mode, "class");
  // The helper sets neither host column, so these two checks read the table's defaults.
  EXPECT_EQ(s.host_kind, core::HostKind::server);
  EXPECT_EQ(s.host_availability, core::HostAvailability::always_on);
  EXPECT_EQ(s.max_uses, 3);
  EXPECT_EQ(s.uses, 0);
  EXPECT_TRUE(s.revoked_at);
  EXPECT_EQ(s.labels.as_object().at("env"), "prod");
  EXPECT_EQ(ok(find_enrollment_token_by_id(t2, tenant_a, first))->name, "first");
  // The same id asked for under tenant_b finds nothing.
  EXPECT_FALSE(ok(find_enrollment_token_by_id(t2, tenant_b, first)));
}

TEST_F(Enrollment, InsertedTokensComeBackCompletedAndRevokeOnce) {
  auto t = tx();
  Uuid owner = team(t, "ops");
  NewEnrollmentToken n;
  n.id = Uuid::v7();
  n.tenant_id = tenant_a;
  n.name = "edge";
  n.agent_kind = core::AgentKind::vector;
  n.token_prefix = "tdn_abcd";
  n.token_hash = Bytes(32, 0x11);
  n.labels = boost::json::parse(R"({"env":"prod"})");
  n.host_kind = core::HostKind::pod;
  n.host_availability = core::HostAvailability::intermittent;
  n.mode = "connector";
  n.requires_approval = true;
  n.max_uses = 2;
  n.created_by = user_id;
  n.owner_team_id = owner;
  auto row = ok(insert_enrollment_token(t, n));
  EXPECT_EQ(row.id, n.id);
  EXPECT_EQ(row.agent_kind, core::AgentKind::vector);
  EXPECT_EQ(row.host_kind, core::HostKind::pod);
  EXPECT_EQ(row.host_availability, core::HostAvailability::intermittent);
  EXPECT_EQ(row.mode, "connector");
  EXPECT_EQ(row.labels.as_object().at("env"), "prod");
  EXPECT_EQ(row.max_uses, 2);
  EXPECT_EQ(row.uses, 0);
  EXPECT_EQ(row.owner_team_id, owner);
  EXPECT_FALSE(row.revoked_at);
  ok(t.commit());
  // The table's own checks stand behind the handler's.
  {
    // Runs in its own transaction because the refused insert aborts it; the token committed above
    // is unaffected.
    auto tw = tx();
    NewEnrollmentToken wrong = n;
    // A new id and hash rule out a clash with the stored token. The remaining change, alloy in
    // place of vector under mode "connector", is what the check refuses.
    wrong.id = Uuid::v7();
    wrong.token_hash = Bytes(32, 0x22);
    wrong.agent_kind = core::AgentKind::alloy;
    auto refused = insert_enrollment_token(tw, wrong);
    ASSERT_FALSE(refused);
    // 23514 is PostgreSQL's code for a violated check constraint.
    EXPECT_EQ(refused.error().sqlstate, "23514");
    tw.rollback();
  }

  auto t2 = tx();
  ok(set_enrollment_token_revoked(t2, tenant_a, n.id));
  const auto first = ok(find_enrollment_token_by_id(t2, tenant_a, n.id))->revoked_at;
  ASSERT_TRUE(first);
  // The second revocation runs in a later transaction, where now() has moved on, so an unchanged
  // time shows that the first was kept.
  ok(t2.commit());
  auto t3 = tx();
  ok(set_enrollment_token_revoked(t3, tenant_a, n.id));
  EXPECT_EQ(ok(find_enrollment_token_by_id(t3, tenant_a, n.id))->revoked_at, first);
  ok(t3.commit());
  // Another tenant cannot revoke it.
  auto t4 = tx();
  Uuid other = token(t4, "other", std::nullopt);
  ok(t4.commit());
  auto tb = tx(tenant_b);
  // This succeeds although it matches no row, so the proof is the read below, which finds the
  // token still not revoked.
  ok(set_enrollment_token_revoked(tb, tenant_b, other));
  ok(tb.commit());
  auto t5 = tx();
  EXPECT_FALSE(ok(find_enrollment_token_by_id(t5, tenant_a, other))->revoked_at);
}

TEST_F(Enrollment, ConsumingHonoursLimitRevocationAndExpiry) {
  auto t = tx();
  Uuid once = token(t, "once", 1);
  Uuid unlimited = token(t, "unlimited", std::nullopt);
  Uuid revoked = token(t, "revoked", std::nullopt, "revoked_at = now()");
  // With five uses left and no revocation, expiry is the one reason to refuse this token.
  Uuid expired = token(t, "expired", 5, "expires_at = now() - interval '1 second'");
  EXPECT_TRUE(ok(consume_enrollment_token_use(t, once)));
  EXPECT_FALSE(ok(consume_enrollment_token_use(t, once)));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ok(consume_enrollment_token_use(t, unlimited)));
  EXPECT_FALSE(ok(consume_enrollment_token_use(t, revoked)));
  EXPECT_FALSE(ok(consume_enrollment_token_use(t, expired)));
  EXPECT_EQ(ok(find_enrollment_token_by_id(t, tenant_a, once))->uses, 1);
  EXPECT_EQ(ok(find_enrollment_token_by_id(t, tenant_a, unlimited))->uses, 5);
  // A refused attempt does not count as a use.
  EXPECT_EQ(ok(find_enrollment_token_by_id(t, tenant_a, expired))->uses, 0);
  ok(t.commit());
  // Another tenant's transaction cannot spend the token.
  auto tb = tx(tenant_b);
  // This token has no limit and has just been spent five times by its own tenant, so the refusal
  // comes from the tenant alone.
  EXPECT_FALSE(ok(consume_enrollment_token_use(tb, unlimited)));
}

TEST_F(Enrollment, ConcurrentConsumesOfTheLastUseGrantOne) {
  auto t = tx();
  Uuid id = token(t, "last", 1);
  // The token must be committed before two separate transactions can compete for it.
  ok(t.commit());
  auto first = tx();
  // Left uncommitted, so the row stays locked while the other thread tries.
  EXPECT_TRUE(ok(consume_enrollment_token_use(first, id)));
  // The second waits on the row lock and re-checks after the first commits.
  auto second = std::async(std::launch::async, [&] {
    auto t2 = tx();
    auto r = consume_enrollment_token_use(t2, id);
    (void)t2.commit();
    return r;
  });
  // A zero wait only polls. The other thread cannot have finished, as its update needs the row
  // that the first transaction still holds.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ok(first.commit());
  // After the commit uses is 1, so 1 < 1 fails for the waiting update. It ends with false, an
  // ordinary refusal and not a database error.
  auto r = second.get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(*r);
}

TEST_F(Enrollment, RolledBackEnrollmentGivesItsUseBack) {
  auto t = tx();
  Uuid id = token(t, "once", 1);
  ok(t.commit());
  auto t1 = tx();
  EXPECT_TRUE(ok(consume_enrollment_token_use(t1, id)));
  // The rollback returns uses from 1 to 0, which is why the same single-use token can be spent
  // again below.
  t1.rollback();
  auto t2 = tx();
  EXPECT_TRUE(ok(consume_enrollment_token_use(t2, id)));
}

TEST_F(Enrollment, ClassServedWritesOnlyChanges) {
  auto t = tx();
  Uuid id = token(t, "class", std::nullopt, "", "class");
  Bytes a(32, 0xaa), b(32, 0xbb);
  for (const auto& h : {a, b})
    ok(
        t.execute("INSERT INTO artifact (tenant_id, hash, agent_kind, content, size) "
                  "VALUES ($1, $2, 'telegraf', '\\x00', 1)",
                  tenant_a, h));
  auto address = *InetAddress::parse("198.51.100.7");
  EXPECT_EQ(ok(record_class_served(t, tenant_a, id, address, a)), 1);
  // Same address, same artifact and a row written moments ago: neither condition for an update
  // holds, so nothing is written.
  EXPECT_EQ(ok(record_class_served(t, tenant_a, id, address, a)), 0);
  EXPECT_EQ(ok(record_class_served(t, tenant_a, id, address, b)), 1);
  // 25 hours is just past the one day limit, so the next call writes again although the artifact
  // is still b.
  ok(t.execute("UPDATE class_served SET served_at = now() - interval '25 hours'"));
  EXPECT_EQ(ok(record_class_served(t, tenant_a, id, address, b)), 1);
  EXPECT_EQ(ok(record_class_served(t, tenant_a, id, *InetAddress::parse("2001:db8::1"), b)), 1);
  // The /24 given here is stored as /32, as the listing below confirms. PostgreSQL sorts IPv4
  // before IPv6, hence the order of that listing.
  EXPECT_EQ(ok(record_class_served(t, tenant_a, id, *InetAddress::parse("203.0.113.9/24"), b)), 1);
  // Stored as host addresses, whatever prefix the caller's value had.
  EXPECT_EQ(ok(t.query_value<std::string>(
                "SELECT string_agg(address::text, ',' ORDER BY address) FROM class_served")),
            "198.51.100.7/32,203.0.113.9/32,2001:db8::1/128");

  ok(t.execute(
      "INSERT INTO class_default (tenant_id, enrollment_token_id, agent_version, desired_artifact) "
      "VALUES ($1, $2, '1.30.0', $3)",
      tenant_a, id, a));
  auto found = ok(find_class_default(t, tenant_a, id, "1.30.0"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->desired_artifact, a);
  EXPECT_EQ(found->desired_revision_id, std::nullopt);
  // The version has to match exactly; there is no fallback to the 1.30.0 default.
  EXPECT_FALSE(ok(find_class_default(t, tenant_a, id, "1.29.0")));
  EXPECT_EQ(ok(list_class_defaults(t, tenant_a)).size(), 1u);
}

TEST_F(Enrollment, TrustAnchorsByName) {
  auto t = tx();
  // Inserted out of alphabetical order, so the sorted result cannot come from insertion order.
  for (auto name : {"zeta", "alpha", "mid"})
    ok(t.execute(
        "INSERT INTO trust_anchor (id, tenant_id, name, ca_pem) VALUES ($1, $2, $3, 'pem')",
        Uuid::v7(), tenant_a, std::string(name)));
  auto anchors = ok(list_trust_anchors(t, tenant_a));
  ASSERT_EQ(anchors.size(), 3u);
  EXPECT_EQ(anchors[0].name, "alpha");
  EXPECT_EQ(anchors[2].name, "zeta");
  // The insert leaves out host_mapping, so "san-dns" is the table's default.
  EXPECT_EQ(anchors[0].host_mapping, "san-dns");
  EXPECT_EQ(anchors[0].crl_url, std::nullopt);
}

TEST_F(Enrollment, RemovingAnAnchorUnbindsOnlyItsAgents) {
  auto t = tx();
  const Uuid id = Uuid::v7(), kept = Uuid::v7();
  auto made =
      ok(insert_trust_anchor(t, id, tenant_a, "edge", "pem", std::string("http://crl/x"), "cn"));
  EXPECT_EQ(made.id, id);
  EXPECT_EQ(made.crl_url, "http://crl/x");
  EXPECT_EQ(made.host_mapping, "cn");
  ok(insert_trust_anchor(t, kept, tenant_a, "core", "pem", std::nullopt, "san-dns"));
  auto dup = insert_trust_anchor(t, Uuid::v7(), tenant_a, "edge", "pem", std::nullopt, "cn");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().constraint, "trust_anchor_tenant_id_name_key");
  // The duplicate name aborted the transaction. Rolling back also discards both anchors, so the
  // same ids and names can be inserted again below.
  t.rollback();

  auto t2 = tx();
  ok(insert_trust_anchor(t2, id, tenant_a, "edge", "pem", std::nullopt, "cn"));
  ok(insert_trust_anchor(t2, kept, tenant_a, "core", "pem", std::nullopt, "san-dns"));
  auto h = host(t2, "web-1");
  auto bound = agent(t2, h.id, "vector", "a");
  auto other = agent(t2, h.id, "telegraf", "b");
  // Binds one agent to the anchor about to be removed and the other to the one that stays.
  for (const auto& [agent_id, anchor] : {std::pair{bound.id, id}, std::pair{other.id, kept}})
    ok(t2.execute(
        "UPDATE agent_instance SET identity_subject = 'CN=x', identity_fingerprint = $3, "
        "identity_anchor_id = $2, identity_not_after = now() + interval '1 day' WHERE id = $1",
        agent_id, anchor, Bytes(32, 0x33)));
  ok(remove_trust_anchor(t2, tenant_a, id));
  // Agent a has lost its subject and shows low assurance, while b keeps its subject and high
  // assurance. The '-' stands in for NULL, which would otherwise turn a's whole entry into NULL
  // and drop it from the list.
  EXPECT_EQ(ok(t2.query_value<std::string>(
                "SELECT string_agg(external_id || ' ' || assurance::text || ' ' || "
                "coalesce(identity_subject, '-'), ',' ORDER BY external_id) FROM agent_instance")),
            "a low -,b high CN=x");
  auto left = ok(list_trust_anchors(t2, tenant_a));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, kept);

  // A connector identity still naming the anchor blocks the delete.
  ok(
      t2.execute("INSERT INTO connector (id, tenant_id, cluster, namespace, identity_subject, "
                 "identity_fingerprint, identity_anchor_id, identity_not_after) "
                 "VALUES ($1, $2, 'prod', 'ns', 'CN=c', $3, $4, now() + interval '1 day')",
                 Uuid::v7(), tenant_a, Bytes(32, 0x44), kept));
  // Agent b's identity is cleared first, but the connector's reference remains, so the delete
  // fails with 23503, a foreign key violation. This comes last because the transaction is unusable
  // afterwards.
  auto blocked = remove_trust_anchor(t2, tenant_a, kept);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().sqlstate, "23503");
}

}  // namespace
}  // namespace td::store
