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
  Uuid token(Tx& t, std::string_view name, std::optional<std::int32_t> max_uses,
             std::string_view extra = "", std::string_view mode = "enroll",
             std::string_view kind = "telegraf") {
    Uuid id = Uuid::v7();
    ok(t.execute(
        "INSERT INTO enrollment_token (id, tenant_id, name, agent_kind, token_prefix, token_hash, "
        "max_uses, mode, created_by) VALUES ($1, $2, $3, $6::agent_kind, 'tdn_ab', $4, $5, $7, $8)",
        id, tenant_a, name, Bytes{id.bytes.begin(), id.bytes.end()}, max_uses, kind, mode,
        user_id));
    if (!extra.empty())
      ok(t.execute("UPDATE enrollment_token SET " + std::string(extra) + " WHERE id = $1", id));
    return id;
  }
};

TEST_F(Enrollment, TokensListNewestFirstAndReadBack) {
  auto t = tx();
  Uuid first = token(t, "first", std::nullopt);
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
  EXPECT_EQ(s.host_kind, core::HostKind::server);
  EXPECT_EQ(s.host_availability, core::HostAvailability::always_on);
  EXPECT_EQ(s.max_uses, 3);
  EXPECT_EQ(s.uses, 0);
  EXPECT_TRUE(s.revoked_at);
  EXPECT_EQ(s.labels.as_object().at("env"), "prod");
  EXPECT_EQ(ok(find_enrollment_token_by_id(t2, tenant_a, first))->name, "first");
  EXPECT_FALSE(ok(find_enrollment_token_by_id(t2, tenant_b, first)));
}

TEST_F(Enrollment, ConsumingHonoursLimitRevocationAndExpiry) {
  auto t = tx();
  Uuid once = token(t, "once", 1);
  Uuid unlimited = token(t, "unlimited", std::nullopt);
  Uuid revoked = token(t, "revoked", std::nullopt, "revoked_at = now()");
  Uuid expired = token(t, "expired", 5, "expires_at = now() - interval '1 second'");
  EXPECT_TRUE(ok(consume_enrollment_token_use(t, once)));
  EXPECT_FALSE(ok(consume_enrollment_token_use(t, once)));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ok(consume_enrollment_token_use(t, unlimited)));
  EXPECT_FALSE(ok(consume_enrollment_token_use(t, revoked)));
  EXPECT_FALSE(ok(consume_enrollment_token_use(t, expired)));
  EXPECT_EQ(ok(find_enrollment_token_by_id(t, tenant_a, once))->uses, 1);
  EXPECT_EQ(ok(find_enrollment_token_by_id(t, tenant_a, unlimited))->uses, 5);
  EXPECT_EQ(ok(find_enrollment_token_by_id(t, tenant_a, expired))->uses, 0);
  ok(t.commit());
  // Another tenant's transaction cannot spend the token.
  auto tb = tx(tenant_b);
  EXPECT_FALSE(ok(consume_enrollment_token_use(tb, unlimited)));
}

TEST_F(Enrollment, ConcurrentConsumesOfTheLastUseGrantOne) {
  auto t = tx();
  Uuid id = token(t, "last", 1);
  ok(t.commit());
  auto first = tx();
  EXPECT_TRUE(ok(consume_enrollment_token_use(first, id)));
  // The second waits on the row lock and re-checks after the first commits.
  auto second = std::async(std::launch::async, [&] {
    auto t2 = tx();
    auto r = consume_enrollment_token_use(t2, id);
    (void)t2.commit();
    return r;
  });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ok(first.commit());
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
  EXPECT_EQ(ok(record_class_served(t, tenant_a, id, address, a)), 0);
  EXPECT_EQ(ok(record_class_served(t, tenant_a, id, address, b)), 1);
  ok(t.execute("UPDATE class_served SET served_at = now() - interval '25 hours'"));
  EXPECT_EQ(ok(record_class_served(t, tenant_a, id, address, b)), 1);
  EXPECT_EQ(ok(record_class_served(t, tenant_a, id, *InetAddress::parse("2001:db8::1"), b)), 1);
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
  EXPECT_FALSE(ok(find_class_default(t, tenant_a, id, "1.29.0")));
  EXPECT_EQ(ok(list_class_defaults(t, tenant_a)).size(), 1u);
}

TEST_F(Enrollment, TrustAnchorsByName) {
  auto t = tx();
  for (auto name : {"zeta", "alpha", "mid"})
    ok(t.execute(
        "INSERT INTO trust_anchor (id, tenant_id, name, ca_pem) VALUES ($1, $2, $3, 'pem')",
        Uuid::v7(), tenant_a, std::string(name)));
  auto anchors = ok(list_trust_anchors(t, tenant_a));
  ASSERT_EQ(anchors.size(), 3u);
  EXPECT_EQ(anchors[0].name, "alpha");
  EXPECT_EQ(anchors[2].name, "zeta");
  EXPECT_EQ(anchors[0].host_mapping, "san-dns");
  EXPECT_EQ(anchors[0].crl_url, std::nullopt);
}

}  // namespace
}  // namespace td::store
