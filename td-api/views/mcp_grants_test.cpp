/*
 * Runs list_mcp_grant_views against the test store and checks which grants come back, in what
 * order, and how one of them is written as JSON. The fixture adds a second tenant and one OAuth
 * client that the grants of both tenants share. Its helpers insert members and grants with times
 * counted from one fixed second, so the test can compute the expected times instead of reading
 * them back.
 */
#include "td-api/views/mcp_grants.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "td-core/record/core.hpp"
#include "testing/result_matchers.hpp"
#include "testing/store_views.hpp"

namespace td::api::views {
namespace {

using core::Uuid;

class McpGrants : public testing::StoreViewsTest {
 protected:
  void SetUp() override {
    StoreViewsTest::SetUp();
    create_tenant(other_tenant_, "beta");
    client_ = Uuid::v7();
    // grant() puts client_ into each row it inserts, so the client is stored here before a test
    // body runs.
    sql("INSERT INTO oauth_client (id, name, redirect_uris) VALUES ($1, 'Claude Desktop', '{}')",
        client_);
  }
  Uuid member(std::string_view name, const Uuid& tenant) {
    const Uuid id = user(name);
    sql("INSERT INTO tenant_member (tenant_id, user_id, source) VALUES ($1, $2, 'local')", tenant,
        id);
    return id;
  }
  // `created` is in seconds after 1700000000, the zero point of the expected at(n) values. The two
  // hashes mix the grant's id with a different suffix, so they differ between grants and within
  // one.
  Uuid grant(const Uuid& tenant, const Uuid& user_id, std::optional<std::string> roles,
             std::int64_t created, bool used) {
    const Uuid id = Uuid::v7();
    sql("INSERT INTO oauth_grant (id, tenant_id, client_id, user_id, roles, access_hash, "
        "access_expires_at, refresh_hash, refresh_expires_at, created_at, last_used_at) "
        "VALUES ($1, $2, $3, $4, $5::role_name[], sha256(convert_to($1::text || 'a', 'UTF8')), "
        "to_timestamp(1700000600), sha256(convert_to($1::text || 'r', 'UTF8')), "
        "to_timestamp(1702592000), to_timestamp(1700000000 + $6), "
        "CASE WHEN $7 THEN to_timestamp(1700000300) END)",
        id, tenant, client_, user_id, roles, created, used);
    return id;
  }
  // A failed load is recorded as a test failure and answered with an empty list, so the error is
  // never dereferenced.
  McpGrantList list(const std::optional<Uuid>& only_user) {
    auto t = tx();
    auto r = list_mcp_grant_views(t, tenant_, only_user);
    EXPECT_THAT(r, testing::IsOk());
    return r ? *r : McpGrantList{};
  }
  Uuid client_;
};

TEST_F(McpGrants, AllOfTheTenantOrTheCallersOwnNewestFirst) {
  const Uuid ann = member("Ann", tenant_);
  const Uuid bob = member("Bob", tenant_);
  const Uuid eve = member("Eve", other_tenant_);
  const Uuid first = grant(tenant_, ann, std::nullopt, 1, false);
  const Uuid second = grant(tenant_, bob, "{viewer,author}", 2, true);
  const Uuid third = grant(tenant_, ann, "{viewer}", 3, false);
  // The newest grant of all belongs to the other tenant, so a missing tenant filter would put it
  // first in the lists below.
  grant(other_tenant_, eve, std::nullopt, 4, false);

  auto ids = [](const McpGrantList& l) {
    std::vector<Uuid> out;
    for (const auto& g : l.items) out.push_back(g.id);
    return out;
  };
  EXPECT_EQ(ids(list(std::nullopt)), (std::vector<Uuid>{third, second, first}));
  EXPECT_EQ(ids(list(ann)), (std::vector<Uuid>{third, first}));
  EXPECT_EQ(core::to_json(list(member("Carl", tenant_))), "{\"items\":[]}");

  auto all = list(std::nullopt).items;
  // The oldest grant has null roles and no use: the JSON has no roles member but does write
  // last_used_at as null. expires_at is the refresh expiry, 1702592000 - 1700000000 = 2592000
  // seconds in, not the access expiry at 600.
  EXPECT_EQ(core::to_json(all[2]),
            "{\"id\":\"" + first.to_string() + "\",\"client_id\":\"" + client_.to_string() +
                "\",\"client_name\":\"Claude Desktop\",\"user\":{\"id\":\"" + ann.to_string() +
                "\",\"kind\":\"human\",\"display_name\":\"Ann\"},\"created_at\":\"" +
                core::format_rfc3339(at(1)) + "\",\"last_used_at\":null,\"expires_at\":\"" +
                core::format_rfc3339(at(2592000)) + "\"}");
  EXPECT_EQ(all[1].roles, (std::vector<std::string>{"viewer", "author"}));
  EXPECT_EQ(all[1].last_used_at, at(300));
}

}  // namespace
}  // namespace td::api::views
