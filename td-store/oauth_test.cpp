/*
 * Exercises the OAuth store functions against a real database, with the rows of two tenants seeded
 * before each test. SetUp writes clients, tenants, users and grants by plain SQL and commits them,
 * so the tests can open their own tenant or platform transactions and see them. Tokens, codes and
 * secrets appear here as short texts whose SHA-256 digests are what the store receives. The tests
 * then follow a client lookup, a grant deletion, a request from creation to its taken code, and a
 * refresh rotation.
 */
#include "td-store/oauth.hpp"

#include <gtest/gtest.h>

#include "td-core/hash.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/store_fixture.hpp"

namespace td::store {
namespace {

const Uuid tenant_a = *Uuid::parse("0190c0de-0000-7000-8000-00000000000a");
const Uuid tenant_b = *Uuid::parse("0190c0de-0000-7000-8000-00000000000b");

// Copies the fixed-size SHA-256 result into Bytes, the type in which the store functions take and
// return digests.
Bytes digest(std::string_view text) {
  auto d = core::sha256(text);
  return Bytes(d.begin(), d.end());
}

class OAuthStore : public testing::StoreTest {
 protected:
  // Seeds by plain SQL rather than through the insert functions, so a fault in those shows up in
  // their own test and not in every one. The order follows the references: clients, tenants and
  // users exist before the memberships and grants that name them.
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
    // One round for each tenant. Slug "a" gives a grant whose access token is "tdo_a" and whose
    // refresh token is "tdr_a", valid for an hour and a day; slug "b" gives "tdo_b" and "tdr_b".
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
    // Without the commit, the tests' own transactions would not see the seeded rows.
    ASSERT_TRUE(tx.commit());
  }

  // Made when the fixture is constructed, so SetUp can already insert under these ids; the grant
  // ids are filled in by its loop.
  Uuid public_client_ = Uuid::v7(), private_client_ = Uuid::v7();
  Uuid grant_a_, grant_b_;
};

TEST_F(OAuthStore, ClientsArePublicOrCarryTheirSecretHash) {
  // A tenant transaction is enough here, because clients belong to the installation and not to a
  // tenant.
  auto tx = begin_tenant_tx(*pool_, tenant_a);
  ASSERT_TRUE(tx);
  auto pub = find_oauth_client_by_id(*tx, public_client_);
  ASSERT_TRUE(pub && *pub) << pub.error().message;
  EXPECT_FALSE((*pub)->secret_hash);
  EXPECT_FALSE((*pub)->client_uri);
  EXPECT_EQ((*pub)->redirect_uris, std::vector<std::string>{"http://127.0.0.1/cb"});
  // The empty secret is the one most easily mistaken for "no secret": a public client must refuse
  // it too.
  EXPECT_FALSE(oauth_client_secret_matches(**pub, ""));

  auto priv = find_oauth_client_by_id(*tx, private_client_);
  ASSERT_TRUE(priv && *priv);
  EXPECT_EQ((*priv)->secret_hash, digest("s3cret"));
  EXPECT_EQ((*priv)->client_uri, "https://c.example");
  EXPECT_EQ((*priv)->redirect_uris.size(), 2u);
  EXPECT_TRUE(oauth_client_secret_matches(**priv, "s3cret"));
  // One trailing space gives another digest, so the secret is compared exactly, without trimming.
  EXPECT_FALSE(oauth_client_secret_matches(**priv, "s3cret "));

  auto none = find_oauth_client_by_id(*tx, Uuid::v7());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(OAuthStore, GrantDeletionStaysWithinTheTenant) {
  {
    auto tx = begin_tenant_tx(*pool_, tenant_a);
    ASSERT_TRUE(tx);
    // Another tenant's grant and a grant already deleted give the same answer, false and no error,
    // so a caller cannot tell the two apart.
    EXPECT_FALSE(*delete_oauth_grant(*tx, grant_b_));
    EXPECT_TRUE(*delete_oauth_grant(*tx, grant_a_));
    EXPECT_FALSE(*delete_oauth_grant(*tx, grant_a_));
    ASSERT_TRUE(tx->commit());
  }
  // The platform scope reaches tenant_b's grant. That it can still be deleted proves the attempt
  // from tenant_a left the row in place.
  auto tx = platform();
  EXPECT_TRUE(*delete_oauth_grant(tx, grant_b_));
}


TEST_F(OAuthStore, ARequestIsApprovedOnceAndItsCodeTakenOnce) {
  auto tx = platform();
  auto id = create_oauth_request(tx, public_client_, "http://127.0.0.1/cb", std::nullopt, "c");
  ASSERT_TRUE(id) << id.error().message;
  // Made here as every id is: version 7, time-ordered.
  EXPECT_EQ(id->bytes[6] >> 4, 7);
  auto pending = find_pending_oauth_request(tx, *id);
  ASSERT_TRUE(pending && *pending);
  EXPECT_FALSE((*pending)->state);
  EXPECT_FALSE((*pending)->approved_at);
  // SetUp keeps the user ids in a loop variable, so the test reads the member of tenant_a back
  // from the database.
  const Uuid user = *tx.query_value<Uuid>(
      "SELECT user_id FROM tenant_member WHERE tenant_id = $1", tenant_a);
  // The repeated role checks that the list comes back as written, with its duplicates.
  const std::optional<std::vector<std::string>> roles = std::vector<std::string>{"viewer", "viewer"};
  EXPECT_EQ(approve_oauth_request(tx, *id, tenant_a, user, roles, digest("tdq_1")), 1);
  // No longer pending: a second approval changes nothing.
  EXPECT_EQ(approve_oauth_request(tx, *id, tenant_a, user, std::nullopt, digest("tdq_2")), 0);
  auto gone = find_pending_oauth_request(tx, *id);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto taken = take_oauth_request_by_code_hash(tx, digest("tdq_1"));
  ASSERT_TRUE(taken && *taken) << taken.error().message;
  // These are the roles of the first approval; the second one, which passed none, must not have
  // overwritten them.
  EXPECT_EQ((*taken)->roles, roles);
  EXPECT_EQ((*taken)->tenant_id, tenant_a);
  EXPECT_TRUE((*taken)->approved_at);
  // Taking deletes the row, so the same code digest finds nothing the second time.
  auto again = take_oauth_request_by_code_hash(tx, digest("tdq_1"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // Requests older than ten minutes are purged by the next one.
  auto old = create_oauth_request(tx, public_client_, "http://127.0.0.1/cb", "s", "c");
  // Sets the age to 601 seconds, one past the lifetime of 600. The row has to be backdated, since
  // now() stands still within a PostgreSQL transaction and waiting would not age it.
  ASSERT_TRUE(tx.execute("UPDATE oauth_request SET created_at = now() - interval '601 seconds' "
                         "WHERE id = $1",
                         *old));
  // The lookup only hides the stale request; the row stays until the next create_oauth_request
  // deletes it, which the count below confirms.
  auto stale = find_pending_oauth_request(tx, *old);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale);
  ASSERT_TRUE(create_oauth_request(tx, public_client_, "http://127.0.0.1/cb", "", "c"));
  EXPECT_EQ(tx.query_value<std::int64_t>("SELECT count(*) FROM oauth_request WHERE id = $1", *old),
            0);
}

TEST_F(OAuthStore, ARefreshTokenRotatesOnce) {
  auto tx = platform();
  auto grant = find_oauth_grant_by_refresh_hash(tx, digest("tdr_a"));
  ASSERT_TRUE(grant && *grant);
  EXPECT_EQ((*grant)->id, grant_a_);
  const auto now = core::now();
  // Two refreshes that both read the grant: only the first rotates it.
  EXPECT_EQ(rotate_oauth_grant_tokens(tx, grant_a_, digest("tdr_a"), digest("tdo_a2"), now,
                                      digest("tdr_a2"), now + std::chrono::hours(1)),
            1);
  // Presents "tdr_a" again, but the row now holds the digest of "tdr_a2", so no row matches and
  // the first rotation's tokens stay.
  EXPECT_EQ(rotate_oauth_grant_tokens(tx, grant_a_, digest("tdr_a"), digest("tdo_a3"), now,
                                      digest("tdr_a3"), now + std::chrono::hours(1)),
            0);
  auto old = find_oauth_grant_by_refresh_hash(tx, digest("tdr_a"));
  ASSERT_TRUE(old);
  EXPECT_FALSE(*old);
  // The new access token expires at `now`, yet it is found, because this lookup ignores expiry.
  auto by_access = find_oauth_grant_by_token_hash(tx, digest("tdo_a2"));
  ASSERT_TRUE(by_access && *by_access);
  EXPECT_EQ((*by_access)->id, grant_a_);
  // A platform transaction can reach the grants of both tenants, so it is the tenant_id argument
  // that excludes this one.
  auto in_other = find_oauth_grant_in_tenant(tx, tenant_b, grant_a_);
  ASSERT_TRUE(in_other);
  EXPECT_FALSE(*in_other);
}

TEST_F(OAuthStore, InsertedClientsAndGrantsReadBack) {
  auto tx = platform();
  const Uuid id = Uuid::v7();
  // The same redirect URI is given twice, and both entries are expected back.
  auto client = insert_oauth_client(tx, id, "Desk", std::nullopt,
                                    {"https://a.example/cb", "https://a.example/cb"}, digest("tds_x"));
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ(client->id, id);
  EXPECT_EQ(client->redirect_uris.size(), 2u);
  EXPECT_TRUE(oauth_client_secret_matches(*client, "tds_x"));
  ASSERT_TRUE(touch_oauth_client(tx, id));
  const Uuid user = *tx.query_value<Uuid>(
      "SELECT user_id FROM tenant_member WHERE tenant_id = $1", tenant_b);
  const Uuid grant = Uuid::v7();
  // A minute in the past, so both tokens are expired from the start even if the database clock is
  // slightly behind this process.
  const auto now = core::now() - std::chrono::minutes(1);
  ASSERT_TRUE(insert_oauth_grant(tx, NewOAuthGrant{.id = grant,
                                                   .tenant_id = tenant_b,
                                                   .client_id = id,
                                                   .user_id = user,
                                                   .roles = std::nullopt,
                                                   .access_hash = digest("tdo_n"),
                                                   .access_expires_at = now,
                                                   .refresh_hash = digest("tdr_n"),
                                                   .refresh_expires_at = now}));
  auto found = find_oauth_grant_in_tenant(tx, tenant_b, grant);
  ASSERT_TRUE(found && *found);
  // NewOAuthGrant carries no client name; the read takes it from the client the grant refers to.
  EXPECT_EQ((*found)->client_name, "Desk");
  EXPECT_FALSE((*found)->roles);
  // Expired tokens still name their grant for revocation, not for refresh.
  auto expired = find_oauth_grant_by_refresh_hash(tx, digest("tdr_n"));
  ASSERT_TRUE(expired);
  EXPECT_FALSE(*expired);
  auto revocable = find_oauth_grant_by_token_hash(tx, digest("tdr_n"));
  ASSERT_TRUE(revocable && *revocable);
}

}  // namespace
}  // namespace td::store
