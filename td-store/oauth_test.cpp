#include "td-store/oauth.hpp"

#include <gtest/gtest.h>

#include "td-core/hash.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/store_fixture.hpp"

namespace td::store {
namespace {

const Uuid tenant_a = *Uuid::parse("0190c0de-0000-7000-8000-00000000000a");
const Uuid tenant_b = *Uuid::parse("0190c0de-0000-7000-8000-00000000000b");

Bytes digest(std::string_view text) {
  auto d = core::sha256(text);
  return Bytes(d.begin(), d.end());
}

class OAuthStore : public testing::StoreTest {
 protected:
  void SetUp() override {
    open_store();
    auto tx = platform();
    ASSERT_TRUE(
        tx.execute("INSERT INTO oauth_client (id, name, redirect_uris) "
                   "VALUES ($1, 'public', ARRAY['http://127.0.0.1/cb'])",
                   public_client_));
    ASSERT_TRUE(
        tx.execute("INSERT INTO oauth_client (id, name, client_uri, redirect_uris, "
                   "secret_hash) VALUES ($1, 'private', 'https://c.example', "
                   "ARRAY['https://c.example/a', 'https://c.example/b'], $2)",
                   private_client_, digest("s3cret")));
    for (const auto& [id, slug] : {std::pair{tenant_a, "a"}, std::pair{tenant_b, "b"}}) {
      ASSERT_TRUE(tx.execute(
          "INSERT INTO tenant (id, slug, display_name, shard) VALUES ($1, $2, $2, 0)", id, slug));
      auto user = Uuid::v7();
      ASSERT_TRUE(
          tx.execute("INSERT INTO app_user (id, issuer, subject, display_name) "
                     "VALUES ($1, 'local', $2, $2)",
                     user, slug));
      ASSERT_TRUE(tx.execute(
          "INSERT INTO tenant_member (tenant_id, user_id, source) VALUES ($1, $2, 'local')", id,
          user));
      auto grant = Uuid::v7();
      (id == tenant_a ? grant_a_ : grant_b_) = grant;
      ASSERT_TRUE(tx.execute(
          "INSERT INTO oauth_grant (id, tenant_id, client_id, user_id, access_hash, "
          "access_expires_at, refresh_hash, refresh_expires_at) VALUES ($1, $2, $3, $4, $5, "
          "now() + interval '1 hour', $6, now() + interval '1 day')",
          grant, id, public_client_, user, digest(std::string("tdo_") + slug),
          digest(std::string("tdr_") + slug)));
    }
    ASSERT_TRUE(tx.commit());
  }

  Uuid public_client_ = Uuid::v7(), private_client_ = Uuid::v7();
  Uuid grant_a_, grant_b_;
};

TEST_F(OAuthStore, ClientsArePublicOrCarryTheirSecretHash) {
  auto tx = begin_tenant_tx(*pool_, tenant_a);
  ASSERT_TRUE(tx);
  auto pub = find_oauth_client_by_id(*tx, public_client_);
  ASSERT_TRUE(pub && *pub) << pub.error().message;
  EXPECT_FALSE((*pub)->secret_hash);
  EXPECT_FALSE((*pub)->client_uri);
  EXPECT_EQ((*pub)->redirect_uris, std::vector<std::string>{"http://127.0.0.1/cb"});
  EXPECT_FALSE(oauth_client_secret_matches(**pub, ""));

  auto priv = find_oauth_client_by_id(*tx, private_client_);
  ASSERT_TRUE(priv && *priv);
  EXPECT_EQ((*priv)->secret_hash, digest("s3cret"));
  EXPECT_EQ((*priv)->client_uri, "https://c.example");
  EXPECT_EQ((*priv)->redirect_uris.size(), 2u);
  EXPECT_TRUE(oauth_client_secret_matches(**priv, "s3cret"));
  EXPECT_FALSE(oauth_client_secret_matches(**priv, "s3cret "));

  auto none = find_oauth_client_by_id(*tx, Uuid::v7());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(OAuthStore, GrantDeletionStaysWithinTheTenant) {
  {
    auto tx = begin_tenant_tx(*pool_, tenant_a);
    ASSERT_TRUE(tx);
    EXPECT_FALSE(*delete_oauth_grant(*tx, grant_b_));
    EXPECT_TRUE(*delete_oauth_grant(*tx, grant_a_));
    EXPECT_FALSE(*delete_oauth_grant(*tx, grant_a_));
    ASSERT_TRUE(tx->commit());
  }
  auto tx = platform();
  EXPECT_TRUE(*delete_oauth_grant(tx, grant_b_));
}

}  // namespace
}  // namespace td::store
