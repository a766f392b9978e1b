// Platform audit rows as the platform audit log reads them: the display
// name is that of an existing user actor only.

#include <gtest/gtest.h>

#include "td-core/uuid.hpp"
#include "td-store/audit.hpp"
#include "testing/store_fixture.hpp"

namespace td::api::mgmt::published {
namespace {

class PlatformAuditRows : public td::testing::StoreTest {
 protected:
  void SetUp() override { open_store(); }
};

TEST_F(PlatformAuditRows, OnlyAnExistingUserActorHasAName) {
  const auto user = core::Uuid::v7();
  sql("INSERT INTO app_user (id, issuer, subject, display_name) VALUES ($1, 'local', 'ann', 'Ann')",
      user);
  const auto gone = core::Uuid::v7();
  // A system actor whose id happens to be a user's id, a user that exists
  // and one that does not.
  sql("INSERT INTO platform_audit_event (actor_kind, actor_id, action, object_kind, object_id, "
      "details, hash, source_ip) VALUES "
      "('system', $1, 'a.system', 'x', '1', '{}', '\\x00', NULL), "
      "('user', $1, 'a.user', 'x', '2', '{\"k\":1}', '\\x01', '10.0.0.1'), "
      "('user', $2, 'a.gone', 'x', '3', '{}', '\\x02', NULL)",
      user.to_string(), gone.to_string());

  auto tx = platform();
  auto rows = td::testing::ok(store::list_platform_audit_events(tx, {}));
  ASSERT_EQ(rows.size(), 3u);
  // Newest first.
  EXPECT_EQ(rows[0].action, "a.gone");
  EXPECT_EQ(rows[0].actor_name, std::nullopt);
  EXPECT_EQ(rows[1].action, "a.user");
  EXPECT_EQ(rows[1].actor_name, "Ann");
  EXPECT_TRUE(rows[1].source_ip.has_value());
  EXPECT_EQ(rows[1].hash, (store::Bytes{0x01}));
  EXPECT_EQ(rows[2].action, "a.system");
  EXPECT_EQ(rows[2].actor_id, user.to_string());
  EXPECT_EQ(rows[2].actor_name, std::nullopt);
  EXPECT_EQ(rows[2].tenant_id, std::nullopt);
}

}  // namespace
}  // namespace td::api::mgmt::published
