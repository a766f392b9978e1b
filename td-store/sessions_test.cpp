/*
 * Takes one session through saving, expiry, renewal and deletion in a single platform transaction
 * on a migrated database.
 */
#include "td-store/sessions.hpp"

#include <gtest/gtest.h>

#include "td-core/time.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/store_pool.hpp"

namespace td::store {
namespace {

using namespace std::chrono_literals;

TEST(WebSessions, StoredUnderTheDigestAndReadableUntilExpiry) {
  auto db = testing::migrated_database();
  auto pool = testing::open_store_pool(db);
  auto tx = begin_platform_tx(pool);
  ASSERT_TRUE(tx);
  const std::string id = "cookie-value-1";
  const Bytes data = {'{', '}'};
  EXPECT_FALSE(*load_web_session(*tx, id));
  // The hour of margin keeps the result independent of small differences between the test's clock
  // and the database's.
  EXPECT_EQ(*save_web_session(*tx, id, data, core::now() + 1h), 1);
  auto loaded = load_web_session(*tx, id);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, data);

  // Only the SHA-256 digest of the cookie's value is stored.
  auto stored = tx->query_value<std::string>("SELECT id FROM web_session");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "dc2e66665bdbb204f8b978432ca29192edcbf9e5b94b5c2c8683ec753695206f");
  // The stored key is hashed again when passed as a session id, so it does not open the session it
  // belongs to.
  EXPECT_FALSE(*load_web_session(*tx, *stored));

  // Saving again replaces data and expiry; an expired row no longer loads.
  const Bytes other = {'x'};
  ASSERT_TRUE(save_web_session(*tx, id, other, core::now() - 1h));
  EXPECT_FALSE(*load_web_session(*tx, id));
  // The expired row is only hidden, not removed, so the next save updates that same row.
  EXPECT_EQ(*tx->query_value<std::int64_t>("SELECT count(*) FROM web_session"), 1);
  ASSERT_TRUE(save_web_session(*tx, id, other, core::now() + 1h));
  EXPECT_EQ(**load_web_session(*tx, id), other);

  EXPECT_EQ(*delete_web_session(*tx, id), 1);
  // The second delete matches nothing and reports 0 rows, not an error.
  EXPECT_EQ(*delete_web_session(*tx, id), 0);
  EXPECT_FALSE(*load_web_session(*tx, id));
}

}  // namespace
}  // namespace td::store
